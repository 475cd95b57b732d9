#pragma once
// An in-memory table: typed fields, records kept in the order of an active
// index, one current record, browse/edit/insert states, one-slot notifications
// and data links that let a grid follow the data. Not thread-safe: every call
// and every notification belongs to the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db_error.h"
#include "platform/field.h"
#include "platform/field_value.h"

namespace platform {

class TMemoryTable;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

std::string_view ToString(TDataSetState Value);

struct TIndexOptions {
  bool Unique = false;           // Post refuses a second record with the same key
  bool CaseInsensitive = false;  // texts compare without regard to ASCII case
  bool Descending = false;
};

struct TLocateOptions {
  bool CaseInsensitive = false;  // texts compare without regard to ASCII case
  bool PartialKey = false;       // a text matches a field that starts with it
};

// Names one record for as long as it exists; 0 names none.
using TBookmark = std::uint64_t;

// The table's fields by position (zero-based).
class TFields {
public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TField* operator[](int Index) const;  // EDatabaseError outside 0 .. Count - 1
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

private:
  friend class TMemoryTable;
  std::vector<std::unique_ptr<TField>> FItems;
};

// Lets a view (a grid, a table model) follow a table. Attach with SetDataSet;
// the link detaches itself when destroyed and is detached when the table goes.
// While the table's controls are disabled no callback is made; EnableControls
// then signals DataSetChanged once.
class TDataLink {
public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TMemoryTable* DataSet() const { return FDataSet; }
  void SetDataSet(TMemoryTable* Value);

  // Records were added, removed, reordered or reloaded, or the table opened or
  // closed: read everything again.
  virtual void DataSetChanged() {}
  // The record at zero-based Row changed its values and kept its place.
  virtual void RecordChanged(int Row) { (void)Row; }
  // The current record is now the one at zero-based Row (-1: none).
  virtual void DataSetScrolled(int Row) { (void)Row; }

private:
  friend class TMemoryTable;
  TMemoryTable* FDataSet = nullptr;
};

using TDataSetNotifyEvent = std::function<void(TMemoryTable* DataSet)>;

class TMemoryTable {
public:
  explicit TMemoryTable(std::string Name = {});
  ~TMemoryTable();
  TMemoryTable(const TMemoryTable&) = delete;
  TMemoryTable& operator=(const TMemoryTable&) = delete;

  // The component name ("cdsQuotes"); it names the table in messages.
  const std::string& Name() const { return FName; }
  void SetName(std::string Value) { FName = std::move(Value); }

  // ---- Definition (while closed) ----
  // Size: characters of ftString, ftWideString, ftFixedChar (ftGuid: 38 when 0).
  // EDatabaseError when open, for an empty or duplicate name, or for ftUnknown.
  TField& AddField(const std::string& FieldName, TFieldType DataType, int Size = 0, bool Required = false);
  // Fields: names separated by ';'. Adding an index keeps the active one.
  // EDatabaseError for a duplicate index name or an unknown field.
  void AddIndex(const std::string& IndexName, const std::string& Fields, TIndexOptions Options = {});
  // The active index ("" = none: records stay in the order they were added).
  // Changing it reorders the records and keeps the current one current.
  const std::string& IndexName() const { return FIndexName; }
  void SetIndexName(const std::string& Value);
  std::string IndexFieldNames() const;  // fields of the active index, ';'-separated
  int IndexFieldCount() const;
  TField* IndexFields(int Index) const;

  // ---- Fields ----
  const TFields& Fields() const { return FFields; }
  int FieldCount() const { return FFields.Count(); }
  // EDatabaseError naming the field (and the table) when there is none.
  TField& FieldByName(const std::string& FieldName) const;
  TField* FindField(const std::string& FieldName) const;  // nullptr when none

  // ---- Opening ----
  bool Active() const { return FState != TDataSetState::dsInactive; }
  void SetActive(bool Value);
  // Opens the table empty (BeforeOpen, AfterOpen). EDatabaseError without fields.
  void Open();
  // Cancels a pending change and drops the records (BeforeClose, AfterClose).
  void Close();
  TDataSetState State() const { return FState; }
  // A field was written since Edit, Append or Insert.
  bool Modified() const { return FModified; }

  // ---- Changes ----
  // Posts a modified pending change (cancels an unmodified one), then removes
  // every record with no per-record notification.
  void EmptyDataSet();
  // New record (all null) in insert state; it takes its place on Post.
  // BeforeInsert, AfterInsert.
  void Append();
  void Insert();  // like Append; without an index the record goes before the current one
  // Edit state on the current record (BeforeEdit, AfterEdit); nothing in edit
  // or insert state already. EDatabaseError on an empty table.
  void Edit();
  // BeforePost (values set there are stored), store, browse state, AfterPost
  // with the stored record current. EDatabaseError in browse state, for a
  // required field left null or a duplicate key of a unique index; the table
  // then stays in its edit or insert state.
  void Post();
  // Drops a pending change (BeforeCancel, AfterCancel); nothing in browse state.
  void Cancel();
  // Removes the current record (BeforeDelete with it current, AfterDelete); the
  // next record becomes current (the last when it was the last). In insert
  // state cancels instead. EDatabaseError on an empty table.
  void Delete();
  // Posts a modified pending change, cancels an unmodified one.
  void CheckBrowseMode();

  // ---- Finding and moving ----
  // Exact match of the first KeyValues.size() fields of the active index; the
  // first matching record becomes current. False (current unchanged) if none.
  // EDatabaseError without an active index or with too many values;
  // EConvertError when a value does not convert to its field's type.
  bool FindKey(const std::vector<TValue>& KeyValues);
  // KeyFields: names separated by ';', one value each; a null value matches a
  // null field. The first match in index order becomes current; false (current
  // unchanged) if none.
  bool Locate(const std::string& KeyFields, const std::vector<TValue>& KeyValues, TLocateOptions Options = {});
  // Moving posts or cancels a pending change first (CheckBrowseMode).
  void First();
  void Last();
  void Next();   // past the last record sets Eof and stays on the last
  void Prior();  // before the first sets Bof and stays on the first
  bool Eof() const { return FEof; }
  bool Bof() const { return FBof; }
  bool IsEmpty() const { return FRecords.empty(); }
  // 1-based position of the current record in index order; 0 when there is no
  // current record or a new record is being inserted.
  int RecNo() const;
  void SetRecNo(int Value);  // EDatabaseError outside 1 .. RecordCount
  int RecordCount() const { return static_cast<int>(FRecords.size()); }
  // The stored value of a field in the record at zero-based Row (index order),
  // whatever the current record and state: a view reads any row without moving
  // the table. EDatabaseError outside the rows or fields.
  const TValue& RecordValue(int Row, int FieldIndex) const;
  // The text AsString would give for that value.
  std::string RecordText(int Row, int FieldIndex) const;
  TBookmark GetBookmark() const;  // the current record; 0 when none
  bool BookmarkValid(TBookmark Bookmark) const;
  void GotoBookmark(TBookmark Bookmark);  // EDatabaseError for a record that is gone

  // Reloads the records (BeforeRefresh, AfterRefresh). Kept in memory only, so
  // they stay as they are; views are told to read them again.
  void Refresh();

  // Suspends the data links; nestable. The last EnableControls signals
  // DataSetChanged to every link.
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount > 0; }

  // ---- One-slot notifications ----
  // Whoever hooks one saves the handler found there, puts its own in its place
  // and calls the saved one first. A handler that throws stops the operation
  // (a Before... handler: nothing changes).
  TDataSetNotifyEvent BeforeOpen, AfterOpen;
  TDataSetNotifyEvent BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert;
  TDataSetNotifyEvent BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost;
  TDataSetNotifyEvent BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
  TDataSetNotifyEvent AfterScroll;  // the current record moved

private:
  friend class TField;
  friend class TDataLink;

  using TRecordValues = std::vector<TValue>;
  struct TRecord {
    TBookmark Id;
    TRecordValues Values;
  };
  struct TIndexDef {
    std::string Name;
    std::vector<int> Fields;
    TIndexOptions Options;
  };

  // Field access for TField.
  const TValue& CurrentValue(int FieldIndex) const;
  void CheckEditing() const;
  void SetBufferValue(int FieldIndex, TValue Value);
  [[noreturn]] void Fail(const std::string& Message) const;

  void CheckActive() const;
  void CheckDefinable() const;
  void CheckNotEmpty() const;
  std::vector<int> ParseFieldList(const std::string& Fields) const;
  const TIndexDef* ActiveIndex() const;
  // <0, 0, >0 by the active index.
  int CompareKeys(const TRecordValues& Left, const TRecordValues& Right) const;
  std::size_t InsertPosition(const TRecordValues& Values) const;
  void Reorder();
  void Raise(const TDataSetNotifyEvent& Event);
  void SetCurrent(int Position, bool Notify = true);
  void StartInsert(bool AtEnd);

  void NotifyChanged();
  void NotifyRecordChanged(int Row);
  void NotifyScrolled();
  // Calls every attached link; links may detach (or be destroyed) meanwhile.
  void ForEachLink(const std::function<void(TDataLink*)>& Call);
  void AttachLink(TDataLink* Link);
  void DetachLink(TDataLink* Link);

  std::string FName;
  TFields FFields;
  std::vector<TIndexDef> FIndexes;
  std::string FIndexName;
  std::vector<std::unique_ptr<TRecord>> FRecords;  // in the active index's order
  TBookmark FNextId = 1;
  int FCurrent = -1;           // position in FRecords; -1 when empty
  TRecordValues FBuffer;       // the record being edited or inserted
  int FInsertBefore = -1;      // Insert without an index: position of the new record
  TDataSetState FState = TDataSetState::dsInactive;
  bool FModified = false;
  bool FEof = true;
  bool FBof = true;
  int FDisableCount = 0;
  std::vector<TDataLink*> FLinks;
  int FNotifying = 0;          // links may detach during a callback
};

// What a grid is bound to: the table it shows (none until assigned).
struct TDataSource {
  TMemoryTable* DataSet = nullptr;
};

}  // namespace platform
