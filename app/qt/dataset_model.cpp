/*
 * Adapts a memory table to Qt's table model through a data link. The link's callbacks for
 * whole-table changes, record changes and scrolling call Reload, RowChanged and SetCurrentRow,
 * which compare against the cached FRows, FColumns and FCurrentRow and emit the matching Qt
 * signals. Reads in data and headerData go straight to the table, guarded by those cached counts.
 * Edits from the view go through MoveTo and setData, which drive the table's own Edit and Post and
 * undo a change the table refuses.
 */
#include "app/qt/dataset_model.h"

#include <exception>
#include <string>

using platform::TDataSetState;
using platform::TMemoryTable;

TDataSetModel::TDataSetModel(QObject* Parent) : QAbstractTableModel(Parent) {}

TDataSetModel::~TDataSetModel() = default;

void TDataSetModel::SetDataSet(TMemoryTable* Value) {
  // Setting the table already followed returns without a reload.
  if (Value == DataSet()) return;
  FLink.SetDataSet(Value);
  Reload();
}

int TDataSetModel::TableCurrentRow() const {
  const TMemoryTable* Table = DataSet();
  // RecNo counts from 1 and rows from 0, so RecNo 1 is row 0.
  return Table && Table->Active() ? Table->RecNo() - 1 : -1;
}

const platform::TField* TDataSetModel::Field(int Column) const {
  const TMemoryTable* Table = DataSet();
  if (!Table || Column < 0 || Column >= Table->FieldCount()) return nullptr;
  return Table->Fields()[Column];
}

void TDataSetModel::Reload() {
  const TMemoryTable* Table = DataSet();
  beginResetModel();
  bool Open = Table && Table->Active();
  // The counts change only between beginResetModel and endResetModel, so the view reads none of
  // them halfway.
  FRows = Open ? Table->RecordCount() : 0;
  FColumns = Open ? Table->FieldCount() : 0;
  FCurrentRow = TableCurrentRow();
  endResetModel();
  // A reset drops the view's current index: it is told where the record is.
  emit currentRowChanged(FCurrentRow);
}

void TDataSetModel::RowChanged(int Row) {
  // With no columns, index(Row, FColumns - 1) would name column -1, and an unknown row has no
  // range to report, so both cases fall back to a full reload.
  if (Row < 0 || Row >= FRows || FColumns == 0) {
    Reload();  // not a row the view knows: read everything
    return;
  }
  emit dataChanged(index(Row, 0), index(Row, FColumns - 1), {Qt::DisplayRole, Qt::EditRole});
}

void TDataSetModel::SetCurrentRow(int Row) {
  // A row past the known rows cannot be marked, so the model resets and reads the current row
  // afresh.
  if (Row >= FRows) {
    Reload();
    return;
  }
  if (Row == FCurrentRow) return;
  int Old = FCurrentRow;
  FCurrentRow = Row;
  // The old and new rows' vertical headers are both refreshed so the mark moves. A -1 on either
  // side is skipped.
  if (Old >= 0 && Old < FRows) emit headerDataChanged(Qt::Vertical, Old, Old);
  if (Row >= 0) emit headerDataChanged(Qt::Vertical, Row, Row);
  emit currentRowChanged(Row);
}

bool TDataSetModel::MoveTo(int Row) {
  TMemoryTable* Table = DataSet();
  if (!Table || !Table->Active() || Row < 0 || Row >= Table->RecordCount()) return false;
  // Example: Row 2 is RecNo 3. When the table is already there, nothing is moved.
  if (Table->RecNo() == Row + 1) return true;
  try {
    Table->SetRecNo(Row + 1);
    return true;
  } catch (const std::exception&) {
    return false;  // a pending change the table would not post; it stays where it is
  }
}

int TDataSetModel::rowCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : FRows; }

int TDataSetModel::columnCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : FColumns; }

QVariant TDataSetModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || Index.row() >= FRows || Index.column() >= FColumns) return {};
  const TMemoryTable* Table = DataSet();
  const platform::TField* Column = Field(Index.column());
  // The table's own record count is checked as well, since it can be lower than FRows.
  if (!Table || !Column || Index.row() >= Table->RecordCount()) return {};
  switch (Role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      try {
        // A field whose text cannot be formed shows as an empty cell instead of throwing into Qt.
        return QString::fromStdString(Table->RecordText(Index.row(), Index.column()));
      } catch (const std::exception&) {
        return {};
      }
    case Qt::TextAlignmentRole:
      // Numbers line up on the right, as a grid shows numeric fields.
      if (platform::IsIntegerType(Column->DataType()) || platform::IsFloatType(Column->DataType()))
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
      return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    default:
      return {};
  }
}

QVariant TDataSetModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation == Qt::Horizontal) {
    const platform::TField* Column = Section < FColumns ? Field(Section) : nullptr;
    if (!Column) return {};
    if (Role == Qt::DisplayRole) return QString::fromStdString(Column->FieldName());
    if (Role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
  }
  if (Section < 0 || Section >= FRows) return {};
  // Only the current row's header carries the mark character; every other row's header is empty.
  if (Role == Qt::DisplayRole) return Section == FCurrentRow ? QString(QChar(0x25B8)) : QString();
  if (Role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
  return {};
}

Qt::ItemFlags TDataSetModel::flags(const QModelIndex& Index) const {
  if (!Index.isValid()) return Qt::NoItemFlags;
  // Every valid cell is offered for editing; the refusal, if any, comes from the table inside
  // setData.
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

bool TDataSetModel::setData(const QModelIndex& Index, const QVariant& Value, int Role) {
  if (!Index.isValid() || Role != Qt::EditRole || Index.row() >= FRows || Index.column() >= FColumns) return false;
  TMemoryTable* Table = DataSet();
  if (!Table || !Table->Active() || Index.row() >= Table->RecordCount()) return false;
  std::string Text = Value.toString().toStdString();
  try {
    platform::TField* Column = Table->Fields()[Index.column()];
    // Leaving a cell without changing it posts nothing, as in a grid.
    if (Text == Table->RecordText(Index.row(), Index.column())) return true;
    // The table moves to the edited row first so that Edit and Post apply to that row's record.
    if (Table->RecNo() != Index.row() + 1) Table->SetRecNo(Index.row() + 1);
    Table->Edit();
    Column->SetAsString(Text);
    Table->Post();
    return true;
  } catch (const std::exception& E) {
    try {
      // Only an edit or insert in progress is cancelled, so a failure while the table is still
      // browsing cancels nothing.
      if (Table->State() == TDataSetState::dsEdit || Table->State() == TDataSetState::dsInsert) Table->Cancel();
    } catch (const std::exception&) {
      // A cancel handler that fails leaves nothing more to undo here.
    }
    emit editFailed(QString::fromStdString(E.what()));
    return false;
  }
}
