#pragma once
// A Qt table model over an in-memory table, as a data grid sees it through its
// data source: one column per field in field order, one row per record in index
// order, the current record marked, and edits posted through the table. Main
// thread only, like the table.
#include <QAbstractTableModel>

#include "platform/memory_table.h"

class TDataSetModel : public QAbstractTableModel {
  Q_OBJECT

public:
  explicit TDataSetModel(QObject* Parent = nullptr);
  ~TDataSetModel() override;

  platform::TMemoryTable* DataSet() const { return FLink.DataSet(); }
  // Follows Value from now on (nullptr: shows nothing).
  void SetDataSet(platform::TMemoryTable* Value);
  // The row of the table's current record; -1 when there is none.
  int CurrentRow() const { return FCurrentRow; }
  // Makes the record at Row the table's current record, as a click in a grid
  // does. Returns false (and the table stays) when the table refuses.
  bool MoveTo(int Row);

  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
  // Horizontal: the field names. Vertical: the grid's indicator, a mark on the
  // current record's row.
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;
  // Edit, set the field from the text, Post, all on the table, so its handlers
  // run as for any other change. A refused value or post cancels the edit and
  // raises editFailed; an unchanged text posts nothing.
  bool setData(const QModelIndex& Index, const QVariant& Value, int Role = Qt::EditRole) override;

signals:
  // The table's current record moved to Row (-1: none).
  void currentRowChanged(int Row);
  // An edit from the view was refused; the table is back in browse state.
  void editFailed(const QString& Message);

private:
  class TLink : public platform::TDataLink {
  public:
    explicit TLink(TDataSetModel& Owner) : FOwner(Owner) {}
    void DataSetChanged() override { FOwner.Reload(); }
    void RecordChanged(int Row) override { FOwner.RowChanged(Row); }
    void DataSetScrolled(int Row) override { FOwner.SetCurrentRow(Row); }

  private:
    TDataSetModel& FOwner;
  };

  void Reload();
  void RowChanged(int Row);
  void SetCurrentRow(int Row);
  int TableCurrentRow() const;
  const platform::TField* Field(int Column) const;

  TLink FLink{*this};
  // What the view was last told; the table may differ while its controls are disabled.
  int FRows = 0;
  int FColumns = 0;
  int FCurrentRow = -1;
};
