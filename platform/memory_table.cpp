/*
 * Implements the in-memory table. Fields are defined while the table is closed. Records are owned
 * TRecord objects, sorted by the active index, or by their posting Id when no index is active.
 * Browse, edit and insert states keep pending values in FBuffer until Post stores them. Moves and
 * most changes call CheckBrowseMode first, so a pending change is posted or cancelled before the
 * position shifts. Most operations raise their paired Before/After slots and tell attached
 * TDataLink objects through ForEachLink, which tolerates links detaching mid-loop. Errors are
 * thrown by Fail as EDatabaseError, prefixed with the table name.
 */
#include "platform/memory_table.h"

#include <algorithm>
#include <cmath>

namespace platform {

// Gives each enumerator its own spelling; a value outside the four yields an empty view.
std::string_view ToString(TDataSetState Value) {
  switch (Value) {
    case TDataSetState::dsInactive: return "dsInactive";
    case TDataSetState::dsBrowse: return "dsBrowse";
    case TDataSetState::dsEdit: return "dsEdit";
    case TDataSetState::dsInsert: return "dsInsert";
  }
  return "";
}

namespace {

// Lowers only 'A'..'Z'; other bytes, including those of multibyte UTF-8 characters, pass
// unchanged, so case-insensitive matching covers ASCII letters only.
char LowerAscii(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

// Always returns exactly -1, 0 or 1. The case-insensitive path compares lowered bytes as unsigned,
// so bytes above 127 sort after ASCII. When one text is a prefix of the other, the shorter sorts
// first: "ab" against "ABC" gives -1.
int CompareText(const std::string& A, const std::string& B, bool CaseInsensitive) {
  if (!CaseInsensitive) return A.compare(B) < 0 ? -1 : (A == B ? 0 : 1);
  std::size_t Count = std::min(A.size(), B.size());
  for (std::size_t I = 0; I < Count; ++I) {
    auto X = static_cast<unsigned char>(LowerAscii(A[I]));
    auto Y = static_cast<unsigned char>(LowerAscii(B[I]));
    if (X != Y) return X < Y ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

// Built from operator< alone, so any type with a strict weak order gives a three-way result.
template <typename T>
int Compare3(const T& A, const T& B) {
  return A < B ? -1 : (B < A ? 1 : 0);
}

int CompareFloat(double A, double B) {
  // NaN sorts before every number so that the order stays strict.
  bool NanA = std::isnan(A), NanB = std::isnan(B);
  // Example: (NaN, 1.0) gives -1, (1.0, NaN) gives 1 and (NaN, NaN) gives 0. Plain operator< would
  // call NaN equal to every number, and the sorts and binary searches would get an inconsistent
  // order.
  if (NanA || NanB) return NanA == NanB ? 0 : (NanA ? -1 : 1);
  return Compare3(A, B);
}

// Values of one field are held in the field's own stored form, so both sides
// hold the same alternative (or null, which sorts first).
int CompareValues(const TValue& A, const TValue& B, bool CaseInsensitive) {
  // A null on either side decides first; any other mix falls back to the alternative position, so
  // the order stays total.
  if (A.index() != B.index()) {
    if (VarIsNull(A)) return -1;
    if (VarIsNull(B)) return 1;
    return Compare3(A.index(), B.index());
  }
  // Each case reads the alternative its index selects. Case 0 holds no value, so two nulls are
  // equal.
  switch (A.index()) {
    case 0: return 0;
    case 1: return Compare3(std::get<bool>(A), std::get<bool>(B));
    case 2: return Compare3(std::get<std::int64_t>(A), std::get<std::int64_t>(B));
    case 3: return CompareFloat(std::get<double>(A), std::get<double>(B));
    case 4: return CompareText(std::get<std::string>(A), std::get<std::string>(B), CaseInsensitive);
    // Dates compare through their double Value, with the same NaN rule as floats.
    case 5: return CompareFloat(std::get<TVarDate>(A).Value, std::get<TVarDate>(B).Value);
  }
  return 0;
}

// CurrentValue returns this by reference when no record is current, so the caller never gets a
// reference to a temporary.
const TValue GNull;

}  // namespace

// ---- TFields ----

TField* TFields::operator[](int Index) const {
  // A negative index or one at Count throws instead of reading outside the vector.
  if (Index < 0 || Index >= Count())
    throw EDatabaseError("Field index " + std::to_string(Index) + " out of range (" + std::to_string(Count()) +
                         " fields)");
  return FItems[static_cast<std::size_t>(Index)].get();
}

// ---- TDataLink ----

TDataLink::~TDataLink() { SetDataSet(nullptr); }

// Assigning the same table does nothing, so the link is never listed twice. Otherwise it leaves
// the old table before joining the new one, keeping each link in at most one table's list.
void TDataLink::SetDataSet(TMemoryTable* Value) {
  if (Value == FDataSet) return;
  if (FDataSet) FDataSet->DetachLink(this);
  FDataSet = Value;
  if (FDataSet) FDataSet->AttachLink(this);
}

// ---- TMemoryTable ----

TMemoryTable::TMemoryTable(std::string Name) : FName(std::move(Name)) {}

// Clears the back pointers of links still attached, so their later destructors do not call
// DetachLink on this table. Null slots are links already detached during a notification.
TMemoryTable::~TMemoryTable() {
  for (TDataLink* Link : FLinks)
    if (Link) Link->FDataSet = nullptr;
}

// Example: a table named Orders turns "Field 'X' not found" into "Orders: Field 'X' not found".
void TMemoryTable::Fail(const std::string& Message) const {
  throw EDatabaseError(FName.empty() ? Message : FName + ": " + Message);
}

void TMemoryTable::CheckActive() const {
  if (!Active()) Fail("Cannot perform this operation on a closed dataset");
}

void TMemoryTable::CheckDefinable() const {
  if (Active()) Fail("Cannot perform this operation on an open dataset");
}

void TMemoryTable::CheckNotEmpty() const {
  if (FRecords.empty()) Fail("Cannot perform this operation on an empty dataset");
}

void TMemoryTable::CheckEditing() const {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) Fail("Dataset not in edit or insert mode");
}

// An empty slot is skipped. A throwing handler propagates to the caller, which is how a Before
// handler stops an operation before any state changes.
void TMemoryTable::Raise(const TDataSetNotifyEvent& Event) {
  if (Event) Event(this);
}

// ---- Definition ----

TField& TMemoryTable::AddField(const std::string& FieldName, TFieldType DataType, int Size, bool Required) {
  // The open-table check comes first, so it is reported before any problem with the name.
  CheckDefinable();
  if (FieldName.empty()) Fail("A field needs a name");
  if (FindField(FieldName)) Fail("Duplicate field name '" + FieldName + "'");
  if (DataType == TFieldType::ftUnknown) Fail("Field '" + FieldName + "' is of unknown type");
  if (Size < 0) Fail("Field '" + FieldName + "' has a negative size");
  if (DataType == TFieldType::ftGuid && Size == 0) Size = 38;  // {8-4-4-4-12}
  // Non-text and blob types store size 0, so an ftInteger added with Size 10 keeps 0. The new
  // field's index is its position, the count before the push.
  if (!IsTextType(DataType) || IsBlobType(DataType)) Size = 0;
  auto Field = std::make_unique<TField>(TFieldKey{}, this, FieldName, DataType, Size, FFields.Count());
  Field->Required = Required;
  FFields.FItems.push_back(std::move(Field));
  return *FFields.FItems.back();
}

// Splits on ';' and trims spaces at both ends. Empty pieces are skipped, so "A; ;B;" yields the
// indexes of A and B. The loop runs while Start <= size so the piece after the last ';' is read.
// Example: "A;B" reads A, then B, then stops when Start reaches 4. Unknown names throw through
// FieldByName.
std::vector<int> TMemoryTable::ParseFieldList(const std::string& Fields) const {
  std::vector<int> Result;
  std::size_t Start = 0;
  while (Start <= Fields.size()) {
    std::size_t End = Fields.find(';', Start);
    if (End == std::string::npos) End = Fields.size();
    std::string Name = Fields.substr(Start, End - Start);
    auto First = Name.find_first_not_of(' ');
    Name = First == std::string::npos ? std::string() : Name.substr(First, Name.find_last_not_of(' ') - First + 1);
    if (!Name.empty()) Result.push_back(FieldByName(Name).Index());
    Start = End + 1;
  }
  if (Result.empty()) Fail("No field names given");
  return Result;
}

// Allowed open or closed; the new index orders nothing until SetIndexName selects it.
void TMemoryTable::AddIndex(const std::string& IndexName, const std::string& Fields, TIndexOptions Options) {
  if (IndexName.empty()) Fail("An index needs a name");
  for (const TIndexDef& Index : FIndexes)
    if (Index.Name == IndexName) Fail("Duplicate index name '" + IndexName + "'");
  FIndexes.push_back(TIndexDef{IndexName, ParseFieldList(Fields), Options});
}

const TMemoryTable::TIndexDef* TMemoryTable::ActiveIndex() const {
  // An empty FIndexName means no index, and records follow posting order.
  if (FIndexName.empty()) return nullptr;
  for (const TIndexDef& Index : FIndexes)
    if (Index.Name == FIndexName) return &Index;
  return nullptr;
}

void TMemoryTable::SetIndexName(const std::string& Value) {
  if (Value == FIndexName) return;
  // The name is validated before CheckBrowseMode, so an unknown name leaves a pending change
  // untouched. The pending change must then be stored before the records are resorted. Reorder
  // also runs while closed, when FRecords is empty.
  if (!Value.empty() && std::none_of(FIndexes.begin(), FIndexes.end(), [&](const TIndexDef& I) { return I.Name == Value; }))
    Fail("Index '" + Value + "' not found");
  if (Active()) CheckBrowseMode();
  FIndexName = Value;
  Reorder();
}

// Joins names in key order; an index on Name then Id gives "Name;Id".
std::string TMemoryTable::IndexFieldNames() const {
  std::string Result;
  if (const TIndexDef* Index = ActiveIndex())
    for (int Field : Index->Fields) {
      if (!Result.empty()) Result += ';';
      Result += FFields[Field]->FieldName();
    }
  return Result;
}

int TMemoryTable::IndexFieldCount() const {
  const TIndexDef* Index = ActiveIndex();
  return Index ? static_cast<int>(Index->Fields.size()) : 0;
}

TField* TMemoryTable::IndexFields(int Index) const {
  // Checking against IndexFieldCount also guarantees that ActiveIndex is non-null below, since the
  // count is 0 without an index.
  if (Index < 0 || Index >= IndexFieldCount()) Fail("Index field " + std::to_string(Index) + " out of range");
  return FFields[ActiveIndex()->Fields[static_cast<std::size_t>(Index)]];
}

// Compares in key order and stops at the first differing field. Descending flips only that result,
// so nulls sort last in a descending index. Without an active index every pair is equal.
int TMemoryTable::CompareKeys(const TRecordValues& Left, const TRecordValues& Right) const {
  const TIndexDef* Index = ActiveIndex();
  if (!Index) return 0;
  for (int Field : Index->Fields) {
    auto I = static_cast<std::size_t>(Field);
    int Result = CompareValues(Left[I], Right[I], Index->Options.CaseInsensitive);
    if (Result != 0) return Index->Options.Descending ? -Result : Result;
  }
  return 0;
}

std::size_t TMemoryTable::InsertPosition(const TRecordValues& Values) const {
  // After every record with an equal key: equal keys stay in the order posted.
  auto It = std::upper_bound(FRecords.begin(), FRecords.end(), Values,
                             [this](const TRecordValues& V, const std::unique_ptr<TRecord>& R) {
                               // upper_bound calls with the value first: true when the new key
                               // sorts strictly before record R.
                               return CompareKeys(V, R->Values) < 0;
                             });
  return static_cast<std::size_t>(It - FRecords.begin());
}

// Remembers the current record by pointer, because sorting moves it; the loop after the sort finds
// its new position. Without an index records are sorted by Id, which is the order they were posted
// in, so positions chosen by Insert are not kept.
void TMemoryTable::Reorder() {
  TRecord* Current = FCurrent >= 0 ? FRecords[static_cast<std::size_t>(FCurrent)].get() : nullptr;
  if (ActiveIndex())
    std::stable_sort(FRecords.begin(), FRecords.end(),
                     [this](const std::unique_ptr<TRecord>& A, const std::unique_ptr<TRecord>& B) {
                       return CompareKeys(A->Values, B->Values) < 0;
                     });
  else
    std::stable_sort(FRecords.begin(), FRecords.end(),
                     [](const std::unique_ptr<TRecord>& A, const std::unique_ptr<TRecord>& B) { return A->Id < B->Id; });
  for (std::size_t I = 0; I < FRecords.size(); ++I)
    if (FRecords[I].get() == Current) FCurrent = static_cast<int>(I);
  if (Active()) NotifyChanged();
}

// ---- Fields ----

TField* TMemoryTable::FindField(const std::string& FieldName) const {
  // Exact, case-sensitive name match.
  for (const auto& Field : FFields.FItems)
    if (Field->FieldName() == FieldName) return Field.get();
  return nullptr;
}

TField& TMemoryTable::FieldByName(const std::string& FieldName) const {
  TField* Field = FindField(FieldName);
  if (!Field) Fail("Field '" + FieldName + "' not found");
  return *Field;
}

const TValue& TMemoryTable::CurrentValue(int FieldIndex) const {
  auto I = static_cast<std::size_t>(FieldIndex);
  // Edit and insert states read the buffer, so fields show pending values. Browse state reads the
  // stored record; otherwise the shared null is returned.
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return FBuffer[I];
  if (FState == TDataSetState::dsBrowse && FCurrent >= 0) return FRecords[static_cast<std::size_t>(FCurrent)]->Values[I];
  return GNull;
}

void TMemoryTable::SetBufferValue(int FieldIndex, TValue Value) {
  // Throws in browse state, so field writes never reach a stored record directly; only Post copies
  // the buffer in.
  CheckEditing();
  FBuffer[static_cast<std::size_t>(FieldIndex)] = std::move(Value);
  FModified = true;
}

// ---- Opening ----

void TMemoryTable::SetActive(bool Value) {
  if (Value)
    Open();
  else
    Close();
}

void TMemoryTable::Open() {
  // A BeforeOpen that throws leaves the table closed. The state becomes browse before
  // NotifyChanged, so links see an active, empty table.
  if (Active()) return;
  if (FFields.Count() == 0) Fail("Cannot open a dataset without fields");
  Raise(BeforeOpen);
  FRecords.clear();
  FCurrent = -1;
  FEof = FBof = true;
  FModified = false;
  FState = TDataSetState::dsBrowse;
  NotifyChanged();
  Raise(AfterOpen);
}

void TMemoryTable::Close() {
  if (!Active()) return;
  // Any pending buffer is dropped without BeforeCancel or AfterCancel. The state is inactive
  // before links are told, so they see a closed table.
  Raise(BeforeClose);
  FBuffer.clear();
  FRecords.clear();
  FCurrent = -1;
  FEof = FBof = true;
  FModified = false;
  FState = TDataSetState::dsInactive;
  NotifyChanged();
  Raise(AfterClose);
}

// ---- Changes ----

void TMemoryTable::CheckBrowseMode() {
  CheckActive();
  // Throws when closed; it does nothing in browse state, so callers can call it unconditionally
  // before moving.
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  if (FModified)
    Post();
  else
    Cancel();
}

void TMemoryTable::EmptyDataSet() {
  // Raises no delete events; links get one DataSetChanged. FNextId keeps counting, so an old
  // bookmark never names a later record.
  CheckBrowseMode();
  FRecords.clear();
  FCurrent = -1;
  FEof = FBof = true;
  NotifyChanged();
}

void TMemoryTable::StartInsert(bool AtEnd) {
  CheckBrowseMode();
  Raise(BeforeInsert);
  // Append, or Insert with no current record, stores -1, meaning the end. Links are not told here,
  // so a view shows the new record only after Post.
  FInsertBefore = AtEnd || FCurrent < 0 ? -1 : FCurrent;
  FBuffer.assign(static_cast<std::size_t>(FFields.Count()), TValue{});
  FModified = false;
  FState = TDataSetState::dsInsert;
  Raise(AfterInsert);
}

void TMemoryTable::Append() { StartInsert(true); }

void TMemoryTable::Insert() { StartInsert(false); }

void TMemoryTable::Edit() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return;
  CheckNotEmpty();
  Raise(BeforeEdit);
  // The buffer starts as a copy of the stored values, so Cancel only has to drop it.
  FBuffer = FRecords[static_cast<std::size_t>(FCurrent)]->Values;
  FModified = false;
  FState = TDataSetState::dsEdit;
  Raise(AfterEdit);
}

void TMemoryTable::Post() {
  CheckActive();
  CheckEditing();
  Raise(BeforePost);
  // BeforePost may itself have posted or cancelled.
  CheckEditing();
  bool Inserting = FState == TDataSetState::dsInsert;
  TRecord* Editing = Inserting ? nullptr : FRecords[static_cast<std::size_t>(FCurrent)].get();

  for (const auto& Field : FFields.FItems) {
    auto I = static_cast<std::size_t>(Field->Index());
    // An AutoInc field left null gets one more than the largest integer stored in that field.
    // Example: stored 3, 7 and null give 8; an empty table gives 1.
    if (Field->DataType() == TFieldType::ftAutoInc && VarIsNull(FBuffer[I])) {
      std::int64_t Max = 0;
      for (const auto& Record : FRecords)
        if (const auto* V = std::get_if<std::int64_t>(&Record->Values[I])) Max = std::max(Max, *V);
      FBuffer[I] = Max + 1;
    }
    if (Field->Required && VarIsNull(FBuffer[I])) Fail("Field '" + Field->FieldName() + "' must have a value");
  }
  const TIndexDef* Index = ActiveIndex();
  // The record being edited is skipped, so posting it again with its own key passes. An insert is
  // compared with every record.
  if (Index && Index->Options.Unique)
    for (const auto& Record : FRecords)
      if (Record.get() != Editing && CompareKeys(FBuffer, Record->Values) == 0)
        Fail("Key violation: index '" + Index->Name + "' already holds this key");

  int OldPosition = FCurrent;
  std::unique_ptr<TRecord> Record;
  if (Inserting) {
    Record = std::make_unique<TRecord>(TRecord{FNextId++, std::move(FBuffer)});
  } else {
    // An edited record is removed before it is placed, so InsertPosition never compares it with
    // its old copy. It keeps its Id, so bookmarks to it still work.
    Record = std::move(FRecords[static_cast<std::size_t>(FCurrent)]);
    FRecords.erase(FRecords.begin() + FCurrent);
    Record->Values = std::move(FBuffer);
  }
  std::size_t Position;
  // With an index the key decides the position. Example without an index: three records, Insert
  // while on the second, gives FInsertBefore 1, so the new record becomes the second and the old
  // second becomes the third.
  if (Index)
    Position = InsertPosition(Record->Values);
  else if (Inserting && FInsertBefore >= 0)
    Position = static_cast<std::size_t>(FInsertBefore);
  else if (Inserting)
    Position = FRecords.size();
  else
    Position = static_cast<std::size_t>(OldPosition);
  FRecords.insert(FRecords.begin() + static_cast<std::ptrdiff_t>(Position), std::move(Record));
  FBuffer.clear();
  FCurrent = static_cast<int>(Position);
  FEof = FBof = false;
  FModified = false;
  FState = TDataSetState::dsBrowse;

  // An edit that kept its slot needs only that row redrawn. An insert or a moved edit shifts rows,
  // so links reread everything and then learn the current row. AfterScroll is not raised.
  if (!Inserting && FCurrent == OldPosition) {
    NotifyRecordChanged(FCurrent);
  } else {
    NotifyChanged();
    NotifyScrolled();
  }
  Raise(AfterPost);
}

void TMemoryTable::Cancel() {
  CheckActive();
  // Nothing needs restoring: the stored record was never touched, and an insert never entered
  // FRecords.
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  Raise(BeforeCancel);
  FBuffer.clear();
  FModified = false;
  FState = TDataSetState::dsBrowse;
  Raise(AfterCancel);
}

void TMemoryTable::Delete() {
  CheckActive();
  // Returns before CheckNotEmpty, so dropping an unposted record works even on an empty table.
  if (FState == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  CheckNotEmpty();
  if (FState == TDataSetState::dsEdit) {
    // The pending edit goes with its record.
    FBuffer.clear();
    FModified = false;
    FState = TDataSetState::dsBrowse;
  }
  Raise(BeforeDelete);
  CheckNotEmpty();  // BeforeDelete may have emptied the table
  FRecords.erase(FRecords.begin() + FCurrent);
  if (FRecords.empty()) {
    FCurrent = -1;
    FEof = FBof = true;
  } else {
    // The following record slides into FCurrent. Clamping covers deleting the last: removing row 4
    // of 5 leaves FCurrent 4, clamped to 3.
    FCurrent = std::min(FCurrent, RecordCount() - 1);
    FEof = FBof = false;
  }
  NotifyChanged();
  NotifyScrolled();
  Raise(AfterDelete);
}

// ---- Finding and moving ----

void TMemoryTable::SetCurrent(int Position, bool Notify) {
  // Both flags become whether the table is empty; First and Last set one again afterwards. Scroll
  // notifications and AfterScroll go out only on an actual move.
  bool Moved = Position != FCurrent;
  FCurrent = Position;
  FEof = FBof = FRecords.empty();
  if (Notify && Moved) {
    NotifyScrolled();
    Raise(AfterScroll);
  }
}

bool TMemoryTable::FindKey(const std::vector<TValue>& KeyValues) {
  // CheckBrowseMode runs first, so a pending change is stored and sorted before the search. Each
  // key value passes through its field's Convert, so CompareValues sees the same alternatives.
  // Records sorted by the full key keep prefix matches together, so partition_point lands on the
  // first match. Example: with an index on (City, Name), FindKey({"Oslo"}) finds the first Oslo
  // row.
  CheckBrowseMode();
  const TIndexDef* Index = ActiveIndex();
  if (!Index) Fail("No index currently active");
  if (KeyValues.empty() || KeyValues.size() > Index->Fields.size())
    Fail("FindKey takes 1 to " + std::to_string(Index->Fields.size()) + " key values, not " +
         std::to_string(KeyValues.size()));
  std::vector<std::pair<std::size_t, TValue>> Key;
  for (std::size_t I = 0; I < KeyValues.size(); ++I) {
    auto Field = static_cast<std::size_t>(Index->Fields[I]);
    Key.emplace_back(Field, FFields[Index->Fields[I]]->Convert(KeyValues[I]));
  }
  auto CompareToKey = [&](const TRecordValues& Values) {
    for (const auto& [Field, Value] : Key) {
      int Result = CompareValues(Values[Field], Value, Index->Options.CaseInsensitive);
      if (Result != 0) return Index->Options.Descending ? -Result : Result;
    }
    return 0;
  };
  auto It = std::partition_point(FRecords.begin(), FRecords.end(),
                                 [&](const std::unique_ptr<TRecord>& R) { return CompareToKey(R->Values) < 0; });
  if (It == FRecords.end() || CompareToKey((*It)->Values) != 0) return false;
  SetCurrent(static_cast<int>(It - FRecords.begin()));
  return true;
}

bool TMemoryTable::Locate(const std::string& KeyFields, const std::vector<TValue>& KeyValues, TLocateOptions Options) {
  // A linear scan in index order, so any fields work, with or without an active index.
  CheckBrowseMode();
  std::vector<int> Fields = ParseFieldList(KeyFields);
  if (Fields.size() != KeyValues.size())
    Fail("Locate got " + std::to_string(Fields.size()) + " fields and " + std::to_string(KeyValues.size()) +
         " values");
  std::vector<TValue> Wanted;
  for (std::size_t I = 0; I < Fields.size(); ++I) {
    TField* Field = FFields[Fields[I]];
    // A partial text key is matched as text: converting it could cut or reject it.
    if (Options.PartialKey && IsTextType(Field->DataType()) && !VarIsNull(KeyValues[I]))
      Wanted.push_back(VarToStr(KeyValues[I]));
    else
      Wanted.push_back(Field->Convert(KeyValues[I]));
  }
  auto Matches = [&](const TRecordValues& Values) {
    for (std::size_t I = 0; I < Fields.size(); ++I) {
      const TValue& Have = Values[static_cast<std::size_t>(Fields[I])];
      const TValue& Want = Wanted[I];
      const auto* HaveText = std::get_if<std::string>(&Have);
      const auto* WantText = std::get_if<std::string>(&Want);
      // A prefix test applies only when both values are text and the stored text is at least as
      // long. With PartialKey, "Sm" matches "Smith", but a stored "S" falls to the full comparison
      // and fails.
      if (HaveText && WantText && Options.PartialKey && HaveText->size() >= WantText->size()) {
        if (CompareText(HaveText->substr(0, WantText->size()), *WantText, Options.CaseInsensitive) != 0) return false;
        continue;
      }
      if (CompareValues(Have, Want, Options.CaseInsensitive) != 0) return false;
    }
    return true;
  };
  for (std::size_t I = 0; I < FRecords.size(); ++I)
    if (Matches(FRecords[I]->Values)) {
      SetCurrent(static_cast<int>(I));
      return true;
    }
  return false;
}

void TMemoryTable::First() {
  CheckBrowseMode();
  if (FRecords.empty()) {
    FEof = FBof = true;
    return;
  }
  SetCurrent(0);
  // Set after SetCurrent, which clears Bof for a non-empty table.
  FBof = true;
}

void TMemoryTable::Last() {
  CheckBrowseMode();
  if (FRecords.empty()) {
    FEof = FBof = true;
    return;
  }
  SetCurrent(RecordCount() - 1);
  FEof = true;
}

void TMemoryTable::Next() {
  CheckBrowseMode();
  // On the last record or an empty table, only Eof is set; nothing moves or is notified.
  if (FCurrent < 0 || FCurrent >= RecordCount() - 1) {
    FEof = true;
    return;
  }
  SetCurrent(FCurrent + 1);
}

void TMemoryTable::Prior() {
  CheckBrowseMode();
  // On the first record or an empty table, only Bof is set.
  if (FCurrent <= 0) {
    FBof = true;
    return;
  }
  SetCurrent(FCurrent - 1);
}

int TMemoryTable::RecNo() const {
  if (FState == TDataSetState::dsInsert || FState == TDataSetState::dsInactive) return 0;
  // An empty browsing table gives 0, because FCurrent is -1.
  return FCurrent + 1;
}

void TMemoryTable::SetRecNo(int Value) {
  CheckBrowseMode();
  if (Value < 1 || Value > RecordCount())
    Fail("Record number " + std::to_string(Value) + " out of range (" + std::to_string(RecordCount()) + " records)");
  SetCurrent(Value - 1);
}

const TValue& TMemoryTable::RecordValue(int Row, int FieldIndex) const {
  if (Row < 0 || Row >= RecordCount())
    Fail("Record " + std::to_string(Row) + " out of range (" + std::to_string(RecordCount()) + " records)");
  if (FieldIndex < 0 || FieldIndex >= FFields.Count()) Fail("Field index " + std::to_string(FieldIndex) + " out of range");
  // Reads stored values only, ignoring FBuffer, so a pending edit stays invisible here.
  return FRecords[static_cast<std::size_t>(Row)]->Values[static_cast<std::size_t>(FieldIndex)];
}

std::string TMemoryTable::RecordText(int Row, int FieldIndex) const {
  const TValue& Value = RecordValue(Row, FieldIndex);  // checks both first
  return FFields[FieldIndex]->ValueText(Value);
}

TBookmark TMemoryTable::GetBookmark() const {
  // Ids start at 1, so 0 can mean no record. A record being inserted has no Id yet.
  if (FState == TDataSetState::dsInsert || FCurrent < 0) return 0;
  return FRecords[static_cast<std::size_t>(FCurrent)]->Id;
}

bool TMemoryTable::BookmarkValid(TBookmark Bookmark) const {
  // Ids are never reused, so a deleted record's bookmark stays invalid.
  return Bookmark != 0 &&
         std::any_of(FRecords.begin(), FRecords.end(), [&](const auto& R) { return R->Id == Bookmark; });
}

void TMemoryTable::GotoBookmark(TBookmark Bookmark) {
  CheckBrowseMode();
  // Searches by Id, not position, so a bookmark finds its record after any reordering.
  for (std::size_t I = 0; I < FRecords.size(); ++I)
    if (FRecords[I]->Id == Bookmark) {
      SetCurrent(static_cast<int>(I));
      return;
    }
  Fail("Record not found (bookmark " + std::to_string(Bookmark) + ")");
}

void TMemoryTable::Refresh() {
  CheckBrowseMode();
  Raise(BeforeRefresh);
  NotifyChanged();
  Raise(AfterRefresh);
}

// ---- Data links ----

void TMemoryTable::DisableControls() { ++FDisableCount; }

void TMemoryTable::EnableControls() {
  // An unbalanced EnableControls is ignored instead of going negative. Only the call that reaches
  // zero notifies, once, however much changed meanwhile.
  if (FDisableCount == 0) return;
  if (--FDisableCount > 0) return;
  ForEachLink([](TDataLink* Link) { Link->DataSetChanged(); });
}

void TMemoryTable::NotifyChanged() {
  if (FDisableCount == 0) ForEachLink([](TDataLink* Link) { Link->DataSetChanged(); });
}

void TMemoryTable::NotifyRecordChanged(int Row) {
  if (FDisableCount == 0) ForEachLink([Row](TDataLink* Link) { Link->RecordChanged(Row); });
}

void TMemoryTable::NotifyScrolled() {
  // FCurrent is read at call time, so links learn the position after the move.
  int Row = FCurrent;
  if (FDisableCount == 0) ForEachLink([Row](TDataLink* Link) { Link->DataSetScrolled(Row); });
}

void TMemoryTable::ForEachLink(const std::function<void(TDataLink*)>& Call) {
  ++FNotifying;
  try {
    for (std::size_t I = 0; I < FLinks.size(); ++I)
      if (FLinks[I]) Call(FLinks[I]);
  } catch (...) {
    if (--FNotifying == 0) std::erase(FLinks, nullptr);
    throw;
  }
  if (--FNotifying == 0) std::erase(FLinks, nullptr);
}

void TMemoryTable::AttachLink(TDataLink* Link) { FLinks.push_back(Link); }

void TMemoryTable::DetachLink(TDataLink* Link) {
  auto It = std::find(FLinks.begin(), FLinks.end(), Link);
  // A link that is not attached is ignored.
  if (It == FLinks.end()) return;
  if (FNotifying > 0)
    *It = nullptr;  // the loop in progress skips it; erased when it ends
  else
    FLinks.erase(It);
}

}  // namespace platform
