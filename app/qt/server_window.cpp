/*
 * Builds the console window over a TfrmServer form and keeps the two in step. The window lays out
 * two raised panels at fixed pixel places and wires each button through Guarded to the form's
 * click handler. It also copies the form's log list into a read-only text box, and binds the
 * quotes grid to dsQuotes after the form's create handler has run. A clicked cell moves the
 * table's current record, and a new current record moves the grid's cell, except while an editor
 * is open. Errors from handlers and from the model's edits end in ShowError.
 */
#include "app/qt/server_window.h"

#include <QFrame>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "app/frm_server.h"
#include "app/qt/dataset_model.h"
#include "app/qt/db_grid.h"

namespace {

// Client area in pixels. The top panel keeps ServerPanelHeight of it, and the grid panel gets the
// remaining 215.
constexpr int ClientWidth = 805;
constexpr int ClientHeight = 448;
constexpr int ServerPanelHeight = 233;

// Tahoma 8 pt (11 pixels at 96 dpi); where Tahoma is missing, the nearest sans
// serif faces of similar width take its place.
QFont ConsoleFont() {
  QFont Font;
  Font.setFamilies({"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans"});
  Font.setStyleHint(QFont::SansSerif);
  Font.setPixelSize(11);
  return Font;
}

QPushButton* MakeButton(QWidget* Parent, const char* Name, const QString& Caption, int Left, int Top) {
  auto* Button = new QPushButton(Caption, Parent);
  Button->setObjectName(Name);
  Button->setGeometry(Left, Top, 75, 25);
  Button->setFocusPolicy(Qt::StrongFocus);
  Button->setAutoDefault(false);
  return Button;
}

QFrame* MakePanel(QWidget* Parent, const char* Name) {
  auto* Panel = new QFrame(Parent);
  Panel->setObjectName(Name);
  Panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel->setLineWidth(1);
  return Panel;
}

// Characters a grid gives a field's column by default. Long texts get no more
// than 20, so that all eight quote fields fit the window's width.
int DisplayWidth(const platform::TField& Field) {
  // Text fields use their size capped at 20: size 8 gives 8, size 50 gives 20. Integer and float
  // fields get 10, and text of size 0 and every other type get 20.
  if (platform::IsTextType(Field.DataType()) && Field.Size() > 0) return std::min(Field.Size(), 20);
  if (platform::IsIntegerType(Field.DataType()) || platform::IsFloatType(Field.DataType())) return 10;
  return 20;
}

}  // namespace

TServerWindow::TServerWindow(TfrmServer& Form, QWidget* Parent) : QWidget(Parent), FForm(Form) {
  setObjectName("frmServer");
  setWindowTitle("Brevane Grid - qvrWebSockets");
  setFont(ConsoleFont());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  CreateParts();
  CreateGrid();
  SetTabOrder();
  resize(ClientWidth, ClientHeight);
  if (QScreen* Screen = screen())
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), Screen->availableGeometry()));

  // Set before the first ShowNewLogLines, so lines logged from now on are appended. The direct
  // call copies what the form logged earlier.
  FForm.memoLog.OnChange = [this] { ShowNewLogLines(); };
  ShowNewLogLines();

  // The create handler binds dsQuotes and starts the server before the window
  // first shows; a failure is reported then and leaves the window usable.
  try {
    FForm.FormCreate();
  } catch (const std::exception& E) {
    QString Message = QString::fromStdString(E.what());
    QTimer::singleShot(0, this, [this, Message] { ShowError(Message); });
  }
  // Runs even when FormCreate threw, so the grid gets whatever dsQuotes holds at that point.
  FQuotes->SetDataSet(FForm.dsQuotes.DataSet);
  QList<int> Widths;
  // With no data set the list stays empty, and SizeColumns changes no width.
  if (const platform::TMemoryTable* Table = FForm.dsQuotes.DataSet)
    for (const auto& Field : Table->Fields()) Widths.append(DisplayWidth(*Field));
  DBGrid1->SizeColumns(Widths);
  btnStop->setFocus();
}

// Clears the form's callback, which captures this window, so later log lines do not reach a
// destroyed window.
TServerWindow::~TServerWindow() { FForm.memoLog.OnChange = nullptr; }

void TServerWindow::CreateParts() {
  pnlServer = MakePanel(this, "pnlServer");
  pnlServer->setGeometry(0, 0, ClientWidth, ServerPanelHeight);

  btnStop = MakeButton(pnlServer, "btnStop", "Stop", 16, 37);
  btnStart = MakeButton(pnlServer, "btnStart", "Start", 16, 6);
  memoLog = new QPlainTextEdit(pnlServer);
  memoLog->setObjectName("memoLog");
  memoLog->setGeometry(104, 8, 689, 219);
  memoLog->setReadOnly(true);
  memoLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  memoLog->setFocusPolicy(Qt::StrongFocus);
  memoLog->setTabChangesFocus(true);
  memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  btnFirefox = MakeButton(pnlServer, "btnFirefox", "Firefox", 16, 138);
  btnChrome = MakeButton(pnlServer, "btnChrome", "Chrome", 16, 107);
  btnSafari = MakeButton(pnlServer, "btnSafari", "Safari", 16, 169);
  btnExplorer = MakeButton(pnlServer, "btnExplorer", "Explorer", 16, 200);

  // Each handler goes through Guarded, so a throwing click shows a message box instead of the
  // exception leaving the slot.
  connect(btnStart, &QPushButton::clicked, this, [this] { Guarded([this] { FForm.btnStartClick(); }); });
  connect(btnStop, &QPushButton::clicked, this, [this] { Guarded([this] { FForm.btnStopClick(); }); });
  connect(btnChrome, &QPushButton::clicked, this, [this] { Guarded([this] { FForm.btnChromeClick(); }); });
  connect(btnFirefox, &QPushButton::clicked, this, [this] { Guarded([this] { FForm.btnFirefoxClick(); }); });
  connect(btnSafari, &QPushButton::clicked, this, [this] { Guarded([this] { FForm.btnSafariClick(); }); });
  connect(btnExplorer, &QPushButton::clicked, this, [this] { Guarded([this] { FForm.btnExplorerClick(); }); });
}

void TServerWindow::CreateGrid() {
  pnlQuotes = MakePanel(this, "pnlQuotes");
  pnlQuotes->setGeometry(0, ServerPanelHeight, ClientWidth, ClientHeight - ServerPanelHeight);
  auto* Layout = new QVBoxLayout(pnlQuotes);
  Layout->setContentsMargins(0, 0, 0, 0);

  DBGrid1 = new TDBGrid(pnlQuotes);
  DBGrid1->setObjectName("DBGrid1");
  Layout->addWidget(DBGrid1);
  FQuotes = new TDataSetModel(DBGrid1);
  FQuotes->setObjectName("dsQuotes");
  DBGrid1->setModel(FQuotes);

  // The grid follows the table's current record, and a click moves the table.
  connect(FQuotes, &TDataSetModel::currentRowChanged, this, &TServerWindow::FollowCurrentRecord);
  // Invalid indexes come when the selection is cleared. FColumn is remembered so that
  // FollowCurrentRecord puts the cell back in the same column.
  connect(DBGrid1->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& Current) {
    if (!Current.isValid()) return;
    FColumn = Current.column();
    FQuotes->MoveTo(Current.row());
  });
  // While a cell is being edited the grid stays on it; afterwards it catches up.
  connect(DBGrid1->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
          [this] { FollowCurrentRecord(FQuotes->CurrentRow()); });
  connect(FQuotes, &TDataSetModel::editFailed, this, &TServerWindow::ShowError);
}

void TServerWindow::SetTabOrder() {
  // Within pnlServer by the parts' tab orders, then pnlQuotes.
  QWidget* Order[] = {btnStop, btnStart, memoLog, btnFirefox, btnChrome, btnSafari, btnExplorer, DBGrid1};
  // Chains neighbours: eight widgets make seven setTabOrder calls, from btnStop through to
  // DBGrid1.
  for (std::size_t I = 0; I + 1 < std::size(Order); ++I) setTabOrder(Order[I], Order[I + 1]);
}

void TServerWindow::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  // pnlServer keeps its height along the top; pnlQuotes takes the rest.
  int Width = Event->size().width();
  pnlServer->setGeometry(0, 0, Width, ServerPanelHeight);
  // A window shorter than ServerPanelHeight gives the grid panel a height of 0 rather than a
  // negative one.
  pnlQuotes->setGeometry(0, ServerPanelHeight, Width, std::max(0, Event->size().height() - ServerPanelHeight));
}

void TServerWindow::Guarded(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const std::exception& E) {
    ShowError(QString::fromStdString(E.what()));
  } catch (...) {
    ShowError("Unknown error");
  }
}

void TServerWindow::ShowError(const QString& Message) {
  // Parented to the window and deleted when closed, so each error leaves no box behind.
  auto* Box = new QMessageBox(QMessageBox::Critical, "Brevane Grid", Message, QMessageBox::Ok, this);
  Box->setAttribute(Qt::WA_DeleteOnClose);
  Box->open();  // window-modal, without a nested loop: timers and posts keep running
}

void TServerWindow::ShowNewLogLines() {
  const auto& Lines = FForm.memoLog.Items();
  for (; FLogLinesShown < static_cast<int>(Lines.size()); ++FLogLinesShown)
    memoLog->appendPlainText(QString::fromStdString(Lines[static_cast<std::size_t>(FLogLinesShown)]));
}

void TServerWindow::FollowCurrentRecord(int Row) {
  // While an editor is open the cell stays put. The closeEditor connection calls this again with
  // the current row once editing ends.
  if (DBGrid1->Editing()) return;
  // A negative row means the table has no current record, so the grid shows no current cell.
  if (Row < 0) {
    DBGrid1->selectionModel()->clear();
    return;
  }
  // FColumn is clamped to the last column for a reload that brings fewer fields: column 7 with 5
  // columns becomes 4.
  DBGrid1->setCurrentIndex(FQuotes->index(Row, std::min(FColumn, FQuotes->columnCount() - 1)));
}
