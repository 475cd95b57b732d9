/*
 * Exercises TMemoryTable as an in-memory dataset. Each test covers one area: state changes and
 * their Before/After notifications, index order, searching with FindKey and Locate, navigation,
 * misuse errors and data links. The fixture defines ID, NAME and LAST, makes the non-unique Index1
 * on ID active and opens the table. Add appends a whole record through Append, field writes and
 * Post. Most assertions read records back through Names(), so records are checked in index order.
 */
#include "platform/memory_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace platform;

namespace {

// A small quotes-like table: ID (indexed, not unique), NAME, LAST.
class MemoryTableTest : public ::testing::Test {
protected:
  void SetUp() override {
    Table.AddField("ID", TFieldType::ftInteger);
    Table.AddField("NAME", TFieldType::ftString, 30);
    Table.AddField("LAST", TFieldType::ftFloat);
    Table.AddIndex("Index1", "ID");
    Table.SetIndexName("Index1");
    Table.Open();
  }

  // Passing LAST explicitly matters for tests where a BeforePost handler overwrites it.
  void Add(int Id, const std::string& Name, double Last = 0) {
    Table.Append();
    Table.FieldByName("ID").SetAsInteger(Id);
    Table.FieldByName("NAME").SetAsString(Name);
    Table.FieldByName("LAST").SetAsFloat(Last);
    Table.Post();
  }

  // The NAME of every record in table order; leaves the table on its last record.
  std::vector<std::string> Names() {
    std::vector<std::string> Result;
    for (Table.First(); !Table.Eof(); Table.Next()) Result.push_back(Table.FieldByName("NAME").AsString());
    return Result;
  }

  // Hooks every notification slot with a logger.
  void LogEvents() {
    // Name is captured by value so each stored handler keeps its own label after Hook returns.
    auto Hook = [this](TDataSetNotifyEvent& Slot, std::string Name) {
      Slot = [this, Name](TMemoryTable* DataSet) {
        EXPECT_EQ(DataSet, &Table);
        Log.push_back(Name);
      };
    };
    Hook(Table.BeforeOpen, "BeforeOpen");
    Hook(Table.AfterOpen, "AfterOpen");
    Hook(Table.BeforeClose, "BeforeClose");
    Hook(Table.AfterClose, "AfterClose");
    Hook(Table.BeforeInsert, "BeforeInsert");
    Hook(Table.AfterInsert, "AfterInsert");
    Hook(Table.BeforeEdit, "BeforeEdit");
    Hook(Table.AfterEdit, "AfterEdit");
    Hook(Table.BeforePost, "BeforePost");
    Hook(Table.AfterPost, "AfterPost");
    Hook(Table.BeforeCancel, "BeforeCancel");
    Hook(Table.AfterCancel, "AfterCancel");
    Hook(Table.BeforeDelete, "BeforeDelete");
    Hook(Table.AfterDelete, "AfterDelete");
    Hook(Table.BeforeRefresh, "BeforeRefresh");
    Hook(Table.AfterRefresh, "AfterRefresh");
  }

  TMemoryTable Table{"cdsQuotes"};
  std::vector<std::string> Log;
};

using Strings = std::vector<std::string>;

TEST_F(MemoryTableTest, NotificationsComeInOrderAroundEachOperation) {
  LogEvents();
  Table.Append();
  EXPECT_EQ(Table.State(), TDataSetState::dsInsert);
  Table.FieldByName("ID").SetAsInteger(1);
  Table.Post();
  // Append raises the insert pair. Post raises the post pair and returns the table to browse
  // state.
  EXPECT_EQ(Log, (Strings{"BeforeInsert", "AfterInsert", "BeforePost", "AfterPost"}));

  Log.clear();
  Table.Edit();
  EXPECT_EQ(Table.State(), TDataSetState::dsEdit);
  Table.Cancel();
  Table.Edit();
  Table.Post();
  // Refresh and Delete each raise their own Before/After pair. Each of those operations starts in
  // browse state, because the Post before them ended the edit.
  Table.Refresh();
  Table.Delete();
  EXPECT_EQ(Log, (Strings{"BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel", "BeforeEdit", "AfterEdit",
                          "BeforePost", "AfterPost", "BeforeRefresh", "AfterRefresh", "BeforeDelete", "AfterDelete"}));

  Log.clear();
  Table.Close();
  Table.Open();
  EXPECT_EQ(Log, (Strings{"BeforeClose", "AfterClose", "BeforeOpen", "AfterOpen"}));
}

TEST_F(MemoryTableTest, HandlersSeeTheRecordTheyConcern) {
  Add(1, "one");
  Add(3, "three");
  int PostedId = 0, PostedRecNo = 0;
  TDataSetState PostedState = TDataSetState::dsInactive;
  Table.AfterPost = [&](TMemoryTable* DataSet) {
    PostedId = DataSet->FieldByName("ID").AsInteger();
    PostedRecNo = DataSet->RecNo();
    PostedState = DataSet->State();
  };
  // A record inserted in the middle is current, at its index position, after the post.
  Add(2, "two");
  // Records are ordered by ID 1, 2, 3, so ID 2 sits at the 1-based record number 2. The handler
  // already sees that position and browse state.
  EXPECT_EQ(PostedId, 2);
  EXPECT_EQ(PostedRecNo, 2);
  EXPECT_EQ(PostedState, TDataSetState::dsBrowse);

  std::string Deleting;
  Table.BeforeDelete = [&](TMemoryTable* DataSet) { Deleting = DataSet->FieldByName("NAME").AsString(); };
  ASSERT_TRUE(Table.FindKey({3}));
  Table.Delete();
  EXPECT_EQ(Deleting, "three");
  EXPECT_EQ(Table.RecordCount(), 2);
  // The last record went: the new last one is current.
  EXPECT_EQ(Table.FieldByName("ID").AsInteger(), 2);
}

// The handler overwrites LAST with ID times 10 during the post. The 1 passed to Add is therefore
// replaced, and 4 gives 40.
TEST_F(MemoryTableTest, ValuesSetInBeforePostAreStored) {
  Table.BeforePost = [](TMemoryTable* DataSet) {
    DataSet->FieldByName("LAST").SetAsFloat(DataSet->FieldByName("ID").AsFloat() * 10);
  };
  Add(4, "four", 1);
  ASSERT_TRUE(Table.FindKey({4}));
  EXPECT_EQ(Table.FieldByName("LAST").AsFloat(), 40);
}

TEST_F(MemoryTableTest, SavedHandlerIsCalledFirstWhenChained) {
  std::vector<std::string> Calls;
  Table.AfterPost = [&](TMemoryTable*) { Calls.push_back("original"); };
  for (std::string Name : {"first hook", "second hook"}) {
    auto Saved = Table.AfterPost;
    // Each new handler calls the one it replaced before doing its own work. The calls therefore
    // run from the oldest handler to the newest, whatever order the hooks were added in.
    Table.AfterPost = [&Calls, Saved, Name](TMemoryTable* DataSet) {
      if (Saved) Saved(DataSet);
      Calls.push_back(Name);
    };
  }
  Add(1, "one");
  EXPECT_EQ(Calls, (Strings{"original", "first hook", "second hook"}));
}

TEST_F(MemoryTableTest, BeforeHandlerThatThrowsChangesNothing) {
  Add(1, "one");
  Table.BeforePost = [](TMemoryTable*) { throw std::runtime_error("vetoed"); };
  Table.Edit();
  Table.FieldByName("NAME").SetAsString("changed");
  // A throwing BeforePost stops the post before anything is stored. The table stays in edit state
  // with the change still pending, so Cancel can restore "one".
  EXPECT_THROW(Table.Post(), std::runtime_error);
  EXPECT_EQ(Table.State(), TDataSetState::dsEdit);
  Table.Cancel();
  EXPECT_EQ(Table.FieldByName("NAME").AsString(), "one");

  Table.BeforeDelete = [](TMemoryTable*) { throw std::runtime_error("vetoed"); };
  // A throwing BeforeDelete leaves the record in place.
  EXPECT_THROW(Table.Delete(), std::runtime_error);
  EXPECT_EQ(Table.RecordCount(), 1);
}

// Each misuse raises an error naming the table and what was wrong, and leaves
// the records and the state as they were.
TEST_F(MemoryTableTest, MisuseRaisesClearErrorsAndChangesNothing) {
  struct Case {
    const char* Name;
    std::function<void(TMemoryTable&)> Act;
    const char* Message;
  };
  // The table holds two records with the current record on ID 2. SetRecNo(3) is therefore out of
  // range, and 12345 is a bookmark that no record has.
  const std::vector<Case> Cases = {
      {"post in browse state", [](TMemoryTable& T) { T.Post(); }, "not in edit or insert mode"},
      {"write in browse state", [](TMemoryTable& T) { T.FieldByName("NAME").SetAsString("x"); },
       "not in edit or insert mode"},
      {"clear in browse state", [](TMemoryTable& T) { T.FieldByName("NAME").Clear(); },
       "not in edit or insert mode"},
      {"unknown field", [](TMemoryTable& T) { T.FieldByName("PRICE"); }, "Field 'PRICE' not found"},
      {"field list with an unknown field", [](TMemoryTable& T) { T.Locate("ID;PRICE", {1, 2}); },
       "Field 'PRICE' not found"},
      {"locate with too few values", [](TMemoryTable& T) { T.Locate("ID;NAME", {1}); }, "2 fields and 1"},
      {"find key with too many values", [](TMemoryTable& T) { T.FindKey({1, 2}); }, "1 to 1 key values"},
      {"add a field while open", [](TMemoryTable& T) { T.AddField("X", TFieldType::ftInteger); },
       "open dataset"},
      {"unknown index", [](TMemoryTable& T) { T.SetIndexName("Index9"); }, "Index 'Index9' not found"},
      {"record number out of range", [](TMemoryTable& T) { T.SetRecNo(3); }, "out of range"},
      {"bookmark of a deleted record", [](TMemoryTable& T) { T.GotoBookmark(12345); }, "Record not found"},
  };
  Add(1, "one");
  Add(2, "two");
  ASSERT_TRUE(Table.FindKey({2}));
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    try {
      C.Act(Table);
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& E) {
      // Every message must contain the table name prefix as well as the case's specific text.
      EXPECT_NE(std::string(E.what()).find("cdsQuotes: "), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << E.what();
    }
    EXPECT_EQ(Table.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(Table.RecNo(), 2);
    EXPECT_EQ(Names(), (Strings{"one", "two"}));
    // FindKey puts the cursor back on ID 2 for the next case. The earlier Names() call moved the
    // cursor through the records.
    ASSERT_TRUE(Table.FindKey({2}));
  }
}

TEST_F(MemoryTableTest, EditAndDeleteOnAnEmptyTableFail) {
  // Both members are called through pointers to members so that one loop can check them with the
  // same message.
  for (auto Act : {&TMemoryTable::Edit, &TMemoryTable::Delete}) {
    try {
      (Table.*Act)();
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& E) {
      EXPECT_STREQ(E.what(), "cdsQuotes: Cannot perform this operation on an empty dataset");
    }
    EXPECT_EQ(Table.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(Table.RecordCount(), 0);
  }
}

TEST(MemoryTableSetup, ClosedOrFieldlessTableRefusesWork) {
  TMemoryTable Table("T");
  // A table with no fields cannot open. Once a field exists, a duplicate name and ftUnknown are
  // both refused.
  EXPECT_THROW(Table.Open(), EDatabaseError);  // no fields
  Table.AddField("A", TFieldType::ftInteger);
  EXPECT_THROW(Table.AddField("A", TFieldType::ftString), EDatabaseError);
  EXPECT_THROW(Table.AddField("B", TFieldType::ftUnknown), EDatabaseError);
  EXPECT_THROW(Table.Append(), EDatabaseError);  // closed
  EXPECT_THROW(Table.First(), EDatabaseError);
  // FieldByName works on a closed table, and with no current record the field reads as null.
  EXPECT_TRUE(Table.FieldByName("A").IsNull());  // no current record: null
  Table.SetActive(true);
  EXPECT_TRUE(Table.Active());
  EXPECT_EQ(Table.State(), TDataSetState::dsBrowse);
  // An open empty table is at Eof with record number 0.
  EXPECT_TRUE(Table.Eof());
  EXPECT_EQ(Table.RecNo(), 0);
}

TEST_F(MemoryTableTest, RecordsFollowTheActiveIndex) {
  // Equal keys keep the order they were posted in.
  Add(5, "five");
  Add(3, "three a");
  Add(9, "nine");
  Add(1, "one");
  Add(3, "three b");
  // The two records with ID 3 stay in the order they were posted: "three a" first, then "three b".
  EXPECT_EQ(Names(), (Strings{"one", "three a", "three b", "five", "nine"}));

  // An edit that changes the key moves the record; it stays current.
  ASSERT_TRUE(Table.FindKey({9}));
  Table.Edit();
  Table.FieldByName("ID").SetAsInteger(2);
  Table.Post();
  EXPECT_EQ(Table.FieldByName("NAME").AsString(), "nine");
  // Changing the key from 9 to 2 moves the record to position 2 in ID order, and it stays the
  // current record.
  EXPECT_EQ(Table.RecNo(), 2);
  EXPECT_EQ(Names(), (Strings{"one", "nine", "three a", "three b", "five"}));

  // Without an index the records are in the order they were added.
  Table.SetIndexName("");
  // With no active index the records are in insertion order. The edit did not move the record out
  // of its original third slot.
  EXPECT_EQ(Names(), (Strings{"five", "three a", "nine", "one", "three b"}));
  Table.SetIndexName("Index1");
  // IndexFieldNames reports the fields of the index that has just been made active again.
  EXPECT_EQ(Table.IndexFieldNames(), "ID");
  EXPECT_EQ(Names(), (Strings{"one", "nine", "three a", "three b", "five"}));
}

TEST_F(MemoryTableTest, NullKeysSortFirstAndIndexOptionsApply) {
  Add(2, "b");
  Table.Append();
  Table.FieldByName("NAME").SetAsString("null id");
  Table.Post();
  // The record with a null ID sorts before ID 2.
  EXPECT_EQ(Names(), (Strings{"null id", "b"}));

  Table.AddIndex("ByName", "NAME", {.CaseInsensitive = true, .Descending = true});
  Add(3, "C");
  Add(4, "a");
  Table.SetIndexName("ByName");
  // Under the case-insensitive descending index the names run C, b, a, and the null name still
  // comes first.
  EXPECT_EQ(Names(), (Strings{"null id", "C", "b", "a"}));
  // Because the index ignores case, the key "c" finds "C", which has ID 3.
  ASSERT_TRUE(Table.FindKey({"c"}));
  EXPECT_EQ(Table.FieldByName("ID").AsInteger(), 3);
}

TEST_F(MemoryTableTest, UniqueIndexRefusesADuplicateKeyAndKeepsTheInsert) {
  Table.AddIndex("Unique", "ID", {.Unique = true});
  Table.SetIndexName("Unique");
  Add(1, "one");
  Table.Append();
  Table.FieldByName("ID").SetAsInteger(1);
  // The duplicate is refused before it is stored. The table stays in insert state, so the key can
  // be corrected and posted again.
  EXPECT_THROW(Table.Post(), EDatabaseError);
  EXPECT_EQ(Table.State(), TDataSetState::dsInsert);
  EXPECT_EQ(Table.RecordCount(), 1);
  Table.FieldByName("ID").SetAsInteger(2);
  Table.Post();
  EXPECT_EQ(Table.RecordCount(), 2);
  // Editing a record without changing its key is no violation.
  Table.Edit();
  Table.FieldByName("NAME").SetAsString("two");
  Table.Post();
}

TEST_F(MemoryTableTest, FindKeyMatchesExactlyAndKeepsThePlaceOtherwise) {
  // The IDs are 1, 2, 4, 4 and 5, so the two records with ID 4 are at record numbers 3 and 4.
  for (int Id : {1, 2, 4, 4, 5}) Add(Id, "q" + std::to_string(Id));
  ASSERT_TRUE(Table.FindKey({5}));
  // A missing key returns false, and the table stays on the record that FindKey({5}) reached.
  EXPECT_FALSE(Table.FindKey({3}));
  EXPECT_EQ(Table.RecNo(), 5);
  // A null key matches nothing, because none of the IDs is null.
  EXPECT_FALSE(Table.FindKey({TValue{}}));
  // The first of equal keys; key values convert to the field's type.
  ASSERT_TRUE(Table.FindKey({std::string("4")}));
  EXPECT_EQ(Table.RecNo(), 3);
  ASSERT_TRUE(Table.FindKey({1.0}));
  EXPECT_EQ(Table.RecNo(), 1);
  // A key that cannot convert to the field type throws, and the position stays on record 1.
  EXPECT_THROW(Table.FindKey({std::string("four")}), EConvertError);
  EXPECT_EQ(Table.RecNo(), 1);

  Table.SetIndexName("");
  // FindKey needs an active index, so with none it throws.
  EXPECT_THROW(Table.FindKey({1}), EDatabaseError);
}

TEST_F(MemoryTableTest, LocateMatchesNamedFields) {
  Add(1, "Alpha", 10);
  Add(2, "Beta", 20);
  Add(3, "alpha", 30);
  Table.Append();
  Table.FieldByName("ID").SetAsInteger(4);
  Table.Post();  // NAME null

  struct Case {
    const char* Name;
    std::string Fields;
    std::vector<TValue> Values;
    TLocateOptions Options;
    int RecNo;  // 0: not found
  };
  // The records are 1 "Alpha", 2 "Beta", 3 "alpha" and 4 with a null NAME. Values are converted to
  // each field's type, so the integer 20 matches the float 20 in LAST.
  const std::vector<Case> Cases = {
      {"exact text is case sensitive", "NAME", {"alpha"}, {}, 3},
      {"case insensitive takes the first", "NAME", {"ALPHA"}, {.CaseInsensitive = true}, 1},
      {"two fields", "ID;NAME", {3, "alpha"}, {}, 3},
      {"two fields, no record has both", "ID;NAME", {1, "Beta"}, {}, 0},
      {"partial key", "NAME", {"Be"}, {.PartialKey = true}, 2},
      {"partial key is no match without the option", "NAME", {"Be"}, {}, 0},
      {"null matches null", "NAME", {TValue{}}, {}, 4},
      {"float field", "LAST", {20}, {}, 2},
      {"no record", "ID", {99}, {}, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ASSERT_TRUE(Table.FindKey({2}));  // a known place to stay at when nothing is found
    EXPECT_EQ(Table.Locate(C.Fields, C.Values, C.Options), C.RecNo != 0);
    // A failed Locate must leave the table on record 2, where FindKey placed it.
    EXPECT_EQ(Table.RecNo(), C.RecNo ? C.RecNo : 2);
  }
}

TEST_F(MemoryTableTest, WalkingAndMoving) {
  // On an empty table, Names() returns nothing.
  EXPECT_EQ(Names(), Strings{});
  for (int Id = 1; Id <= 3; ++Id) Add(Id, std::to_string(Id));
  Table.First();
  EXPECT_TRUE(Table.Bof());
  EXPECT_FALSE(Table.Eof());
  Table.Next();
  Table.Next();
  EXPECT_FALSE(Table.Eof());
  EXPECT_EQ(Table.RecNo(), 3);
  Table.Next();  // past the last: Eof, still on the last
  EXPECT_TRUE(Table.Eof());
  EXPECT_EQ(Table.RecNo(), 3);
  Table.Prior();
  EXPECT_EQ(Table.RecNo(), 2);
  Table.Last();
  // Last also sets Eof, unlike First, which set Bof.
  EXPECT_TRUE(Table.Eof());
  Table.SetRecNo(1);
  TBookmark Mark = Table.GetBookmark();
  Table.Last();
  Table.GotoBookmark(Mark);
  EXPECT_EQ(Table.FieldByName("ID").AsInteger(), 1);
  Table.Delete();
  // Deleting a record makes its bookmark invalid.
  EXPECT_FALSE(Table.BookmarkValid(Mark));
  EXPECT_EQ(Table.FieldByName("ID").AsInteger(), 2);  // the next record became current
}

TEST_F(MemoryTableTest, AnyRecordCanBeReadWithoutMovingToIt) {
  Add(2, "two", 2.5);
  Add(1, "one", 1);
  ASSERT_TRUE(Table.FindKey({2}));
  Table.Edit();  // reading other rows leaves a pending edit alone
  Table.FieldByName("NAME").SetAsString("pending");
  // RecordText and RecordValue take a zero-based row in index order and a zero-based field index.
  // Row 1 shows the stored "two", not the pending text.
  EXPECT_EQ(Table.RecordText(0, 1), "one");
  EXPECT_EQ(Table.RecordText(1, 1), "two");
  EXPECT_EQ(Table.RecordText(1, 2), "2.5");
  EXPECT_EQ(Table.RecordValue(0, 0), TValue{std::int64_t{1}});
  // Row 2 is past the two records, and field 3 is past the three fields.
  EXPECT_THROW(Table.RecordValue(2, 0), EDatabaseError);
  EXPECT_THROW(Table.RecordValue(0, 3), EDatabaseError);
  EXPECT_EQ(Table.State(), TDataSetState::dsEdit);
  EXPECT_EQ(Table.RecNo(), 2);
}

TEST_F(MemoryTableTest, MovingPostsAModifiedChangeAndCancelsAnUnmodifiedOne) {
  Add(1, "one");
  int Posts = 0;
  Table.AfterPost = [&](TMemoryTable*) { ++Posts; };
  Table.Edit();
  Table.FieldByName("NAME").SetAsString("uno");
  // Moving while an edit has a written change posts it, so AfterPost fires and the new value
  // stays.
  Table.First();
  EXPECT_EQ(Posts, 1);
  EXPECT_EQ(Table.FieldByName("NAME").AsString(), "uno");
  // An Append with no field written is cancelled on the move, so no post happens and no record is
  // added.
  Table.Append();  // nothing written: cancelled, not posted
  Table.First();
  EXPECT_EQ(Posts, 1);
  EXPECT_EQ(Table.RecordCount(), 1);
}

TEST_F(MemoryTableTest, EmptyDataSetPostsThePendingChangeThenRemovesQuietly) {
  Add(1, "one");
  Add(2, "two");
  LogEvents();
  Table.Append();
  Table.FieldByName("ID").SetAsInteger(3);
  Log.clear();
  Table.EmptyDataSet();
  // The pending insert is posted first. The records are then removed without any delete
  // notifications.
  EXPECT_EQ(Log, (Strings{"BeforePost", "AfterPost"}));  // no delete notifications
  EXPECT_EQ(Table.RecordCount(), 0);
  EXPECT_TRUE(Table.Eof());
  EXPECT_TRUE(Table.FieldByName("ID").IsNull());
}

TEST_F(MemoryTableTest, DeleteInInsertStateCancelsTheInsert) {
  Add(1, "one");
  Table.Append();
  // Delete during an insert only drops the pending record, so the count stays at 1.
  Table.Delete();
  EXPECT_EQ(Table.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Table.RecordCount(), 1);
}

TEST(MemoryTableFields, RequiredAndAutoIncFieldsArePostedSoundly) {
  TMemoryTable Table("T");
  Table.AddField("N", TFieldType::ftAutoInc);
  // The fourth argument of AddField marks TEXT as required.
  Table.AddField("TEXT", TFieldType::ftString, 10, /*Required=*/true);
  Table.Open();
  Table.Append();
  try {
    Table.Post();
    ADD_FAILURE() << "no error";
  } catch (const EDatabaseError& E) {
    // The post is refused because TEXT is null, and the table stays in insert state with the
    // record unposted.
    EXPECT_STREQ(E.what(), "T: Field 'TEXT' must have a value");
  }
  EXPECT_EQ(Table.State(), TDataSetState::dsInsert);
  Table.FieldByName("TEXT").SetAsString("a");
  Table.Post();
  Table.Append();
  Table.FieldByName("TEXT").SetAsString("b");
  Table.Post();
  // The auto-increment field numbers posted records from 1, so the second record gets 2.
  EXPECT_EQ(Table.FieldByName("N").AsInteger(), 2);
}

// ---- Data links ----

struct RecordingLink : TDataLink {
  void DataSetChanged() override { Events.push_back("reset"); }
  void RecordChanged(int Row) override { Events.push_back("row " + std::to_string(Row)); }
  void DataSetScrolled(int Row) override { Events.push_back("at " + std::to_string(Row)); }
  Strings Events;
};

TEST_F(MemoryTableTest, DataLinksFollowChanges) {
  Add(1, "one");
  Add(2, "two");
  RecordingLink Link;
  Link.SetDataSet(&Table);

  ASSERT_TRUE(Table.FindKey({1}));
  Table.Edit();
  Table.FieldByName("NAME").SetAsString("uno");
  Table.Post();  // same place: one row changed
  // The move is reported as a scroll to row 0. A post that keeps the record in place is reported
  // as a change to that one row.
  EXPECT_EQ(Link.Events, (Strings{"at 0", "row 0"}));

  Link.Events.clear();
  Add(0, "zero");  // a new row: the view reads again
  // An inserted row shifts positions, so the link gets a full reset and then the scroll to the new
  // row 0.
  EXPECT_EQ(Link.Events, (Strings{"reset", "at 0"}));

  Link.Events.clear();
  // DisableControls is counted, so it takes two EnableControls calls to turn notifications back
  // on.
  Table.DisableControls();
  Table.DisableControls();
  EXPECT_TRUE(Table.ControlsDisabled());
  Add(5, "five");
  Table.First();
  Table.Delete();
  Table.EnableControls();
  EXPECT_TRUE(Link.Events.empty());
  Table.EnableControls();  // the last one: a single reset
  EXPECT_FALSE(Table.ControlsDisabled());
  // The changes made while controls were disabled are summed up in one reset when the count
  // reaches zero.
  EXPECT_EQ(Link.Events, Strings{"reset"});

  Link.Events.clear();
  // EmptyDataSet also reaches links as a single reset.
  Table.EmptyDataSet();
  EXPECT_EQ(Link.Events, Strings{"reset"});
}

TEST(MemoryTableLinks, LinksAndTablesMayGoInAnyOrder) {
  auto Table = std::make_unique<TMemoryTable>("T");
  Table->AddField("A", TFieldType::ftInteger);
  Table->Open();
  {
    RecordingLink Early;
    Early.SetDataSet(Table.get());
  }  // destroyed first: detached
  RecordingLink Late;
  Late.SetDataSet(Table.get());

  // A link that detaches another one (and itself) from inside a callback.
  struct DetachingLink : TDataLink {
    TDataLink* Other = nullptr;
    int Calls = 0;
    void DataSetChanged() override {
      ++Calls;
      Other->SetDataSet(nullptr);
      SetDataSet(nullptr);
    }
  };
  DetachingLink First;
  RecordingLink Second;
  First.Other = &Second;
  First.SetDataSet(Table.get());
  // First is attached before Second, so First receives DataSetChanged first and detaches Second
  // before Second's turn comes.
  Second.SetDataSet(Table.get());
  Table->Refresh();
  // Detaching during the callback ends delivery to both links. First is called once and Second
  // never.
  EXPECT_EQ(First.Calls, 1);
  EXPECT_TRUE(Second.Events.empty());
  EXPECT_EQ(First.DataSet(), nullptr);

  // Destroying the table detaches every link still attached to it, so Late's DataSet becomes null.
  Table.reset();  // the table goes first: the remaining link is detached
  EXPECT_EQ(Late.DataSet(), nullptr);
}

}  // namespace
