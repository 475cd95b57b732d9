#pragma once
// The data grid: a table view set up as a desktop data grid shows a table
// (an indicator column marking the current record, left-aligned titles, Tab
// leaving the grid), whose cell editor keeps what the user typed when the
// record changes underneath it.
#include <QTableView>

class TDBGrid : public QTableView {
public:
  explicit TDBGrid(QWidget* Parent = nullptr);
  // A cell editor is open.
  bool Editing() const { return state() == QAbstractItemView::EditingState; }
  // Sizes the columns as a grid's default columns: wide enough for the field's
  // display width in digits, and for its title.
  void SizeColumns(const QList<int>& DisplayWidths);
};
