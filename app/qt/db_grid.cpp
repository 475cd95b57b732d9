/*
 * Sets up a QTableView as a record grid: a delegate keeps a line editor the user has typed into
 * from being overwritten when its row refreshes, and selection is a single cell. Rows and the
 * header take a fixed height from the font. SizeColumns later widens each column from the field's
 * display width and its title.
 */
#include "app/qt/db_grid.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {

class TGridDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void setEditorData(QWidget* Editor, const QModelIndex& Index) const override {
    // The view refreshes open editors whenever their row changes, as a quote's
    // row does four times a second: text the user has typed stays.
    if (auto* Line = qobject_cast<QLineEdit*>(Editor); Line && Line->isModified()) return;
    QStyledItemDelegate::setEditorData(Editor, Index);
  }
};

}  // namespace

TDBGrid::TDBGrid(QWidget* Parent) : QTableView(Parent) {
  setItemDelegate(new TGridDelegate(this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::AnyKeyPressed);
  setTabKeyNavigation(false);  // Tab moves on to the next control
  setWordWrap(false);
  setCornerButtonEnabled(false);
  // Font height plus 4 pixels of padding. The same value fixes the rows' height and the header's,
  // so rows and titles line up.
  int RowHeight = QFontMetrics(font()).height() + 4;
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setMinimumSectionSize(RowHeight);
  verticalHeader()->setDefaultSectionSize(RowHeight);
  verticalHeader()->setHighlightSections(false);
  verticalHeader()->setFixedWidth(12);  // the indicator column
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setFixedHeight(RowHeight);
}

void TDBGrid::SizeColumns(const QList<int>& DisplayWidths) {
  QFontMetrics Metrics(font());
  int Digit = Metrics.horizontalAdvance(QLatin1Char('0'));
  for (int Column = 0; Column < DisplayWidths.size(); ++Column) {
    QString Title = model() ? model()->headerData(Column, Qt::Horizontal).toString() : QString();
    // The width is the larger of digit advance times display width and the title's advance, plus 8
    // pixels. With a 7-pixel digit, width 10 and a 60-pixel title that is max(70, 60) + 8 = 78.
    // Columns past the list's end keep their width.
    setColumnWidth(Column, std::max(Digit * DisplayWidths[Column], Metrics.horizontalAdvance(Title)) + 8);
  }
}
