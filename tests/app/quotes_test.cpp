/*
 * Tests the quote simulator of TfrmServer: the table's fields and index, FillQuotes,
 * ChangeRandomQuote, the CHANGE value written on every post, Start and Stop, and Timer1 ticks on
 * the main loop. TScriptedServer wraps Random and Randomize to log each re-seed and each draw
 * range as a half-open interval. It can also replace the drawn values from a script, so tests can
 * force which quote moves and where it goes. Random draws always run through the base, and the
 * script only overrides the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "app/dm_quotes.h"
#include "app/frm_server.h"
#include "platform/event_loop.h"

using platform::TFieldType;
using platform::TMemoryTable;
using platform::TValue;

namespace {

using Strings = std::vector<std::string>;

// Records every re-seed and every draw range; answers draws from a script while
// it lasts, then from the real generator.
class TScriptedServer : public TfrmServer {
public:
  Strings Calls;
  std::deque<std::int64_t> Script;

protected:
  std::int64_t Random(std::int64_t From, std::int64_t To) override {
    Calls.push_back("[" + std::to_string(From) + "," + std::to_string(To) + ")");
    // The real draw runs even when a scripted value replaces it, so the generator advances as it
    // would without the script.
    std::int64_t Value = TfrmServer::Random(From, To);
    if (!Script.empty()) {
      Value = Script.front();
      Script.pop_front();
    }
    return Value;
  }
  void Randomize() override {
    Calls.push_back("seed");
    TfrmServer::Randomize();
  }
};

// Timer1 and the server need a main loop; each test gets its own. Start binds
// any free port.
class QuotesTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform::SetMainLoop(&Loop);
    // Any free port, for the tests that call btnStartClick or FormCreate.
    Server.Port = 0;
  }
  void TearDown() override { platform::SetMainLoop(nullptr); }

  TMemoryTable& Table() { return Server.DMQuotes().cdsQuotes; }
  double Value(const char* Field) { return Table().FieldByName(Field).AsFloat(); }
  // Finds the record by ID and edits it through a full post, so the table's post hooks, including
  // the CHANGE recalculation, run as they would for a browser's edit.
  void SetValue(int Id, const char* Field, const TValue& V) {
    ASSERT_TRUE(Table().FindKey({Id}));
    Table().Edit();
    Table().FieldByName(Field).SetAsVariant(V);
    Table().Post();
  }

  platform::TEventLoop Loop;
  TScriptedServer Server;
};

TEST_F(QuotesTest, TableIsOpenEmptyAndDescribed) {
  TMemoryTable& T = Table();
  EXPECT_EQ(T.Name(), "cdsQuotes");
  EXPECT_TRUE(T.Active());
  EXPECT_EQ(T.RecordCount(), 0);
  EXPECT_EQ(T.IndexName(), "cdsQuotesIndex1");
  EXPECT_EQ(T.IndexFieldNames(), "ID");
  struct Def {
    const char* Name;
    TFieldType Type;
    int DataSize;
    bool Key;
  };
  const std::vector<Def> Defs = {
      {"ID", TFieldType::ftInteger, 4, true},     {"NAME", TFieldType::ftString, 31, false},
      {"EXCHANGE", TFieldType::ftString, 31, false}, {"OPEN", TFieldType::ftFloat, 8, false},
      {"HIGH", TFieldType::ftFloat, 8, false},    {"LOW", TFieldType::ftFloat, 8, false},
      {"LAST", TFieldType::ftFloat, 8, false},    {"CHANGE", TFieldType::ftFloat, 8, false},
  };
  ASSERT_EQ(T.FieldCount(), 8);
  for (int I = 0; I < 8; ++I) {
    const Def& D = Defs[static_cast<std::size_t>(I)];
    SCOPED_TRACE(D.Name);
    platform::TField* Field = T.Fields()[I];
    EXPECT_EQ(Field->FieldName(), D.Name);
    EXPECT_EQ(Field->DataType(), D.Type);
    EXPECT_EQ(Field->DataSize(), D.DataSize);
    // Only ID carries pfInKey, which tells updates how to find the record.
    EXPECT_EQ(Field->ProviderFlags.Contains(platform::TProviderFlag::pfInKey), D.Key);
  }
}

TEST_F(QuotesTest, FillMakesTwentyQuotesInIdOrder) {
  // Twenty rounds, because every fill draws new random prices.
  for (int Round = 0; Round < 20; ++Round) {
    Server.FillQuotes();
    ASSERT_EQ(Table().RecordCount(), 20);
    int Id = 0;
    for (Table().First(); !Table().Eof(); Table().Next()) {
      ++Id;
      SCOPED_TRACE(Id);
      EXPECT_EQ(Table().RecNo(), Id);
      EXPECT_EQ(Table().FieldByName("ID").AsInteger(), Id);
      EXPECT_EQ(Table().FieldByName("NAME").AsString(), "Symbol " + std::to_string(Id));
      EXPECT_EQ(Table().FieldByName("EXCHANGE").AsString(), "Exchange");
      double Open = Value("OPEN"), High = Value("HIGH"), Low = Value("LOW"), Last = Value("LAST");
      // Every price is drawn from integer ranges, so it has no fraction.
      for (double Price : {Open, High, Low, Last}) EXPECT_EQ(Price, std::floor(Price));
      EXPECT_LT(Low, Open);
      EXPECT_LT(Open, High);
      // OPEN is a draw from [8300,8320) plus a base from [-5000,5000): at least 8300 - 5000 =
      // 3300, at most 8319 + 4999 = 13318. HIGH draws from [8320,8400) and LOW from [8200,8300)
      // with the same base, so LOW < OPEN < HIGH always holds.
      EXPECT_GE(Open, 3300);
      EXPECT_LE(Open, 13319);
      EXPECT_LE(High, 13399);
      EXPECT_GE(Low, 3200);
      EXPECT_GE(Last, 3200);
      EXPECT_LE(Last, 13399);
      EXPECT_EQ(Value("CHANGE"), Last - Open);
    }
    EXPECT_EQ(Id, 20);
  }
}

TEST_F(QuotesTest, FillReseedsThenDrawsBaseOpenHighLowLastPerQuote) {
  Server.Script = {-5000, 8300, 8399, 8200, 8399};  // quote 1 at the edges of every range
  Server.FillQuotes();
  // One re-seed, then five draws per quote in this order: base, OPEN, HIGH, LOW and LAST. The
  // script covers quote 1 only, and the other quotes use real draws.
  Strings Expected = {"seed"};
  for (int I = 1; I <= 20; ++I)
    for (const char* Range : {"[-5000,5000)", "[8300,8320)", "[8320,8400)", "[8200,8300)", "[8200,8400)"})
      Expected.push_back(Range);
  EXPECT_EQ(Server.Calls, Expected);
  ASSERT_TRUE(Table().FindKey({1}));
  // OPEN = 8300 - 5000 = 3300, HIGH = 8399 - 5000 = 3399, LOW = 8200 - 5000 = 3200, LAST = 3399,
  // CHANGE = 3399 - 3300 = 99.
  EXPECT_EQ(Value("OPEN"), 3300);
  EXPECT_EQ(Value("HIGH"), 3399);
  EXPECT_EQ(Value("LOW"), 3200);
  EXPECT_EQ(Value("LAST"), 3399);
  EXPECT_EQ(Value("CHANGE"), 99);
}

// A step re-seeds, draws the ID from [1,21), then draws the new LAST from [L-20, L+20), where L is
// the current LAST rounded half to even. For example, 8300.5 gives L = 8300 and the range
// [8280,8320).
TEST_F(QuotesTest, StepMovesFromTheRoundedLast) {
  struct Case {
    const char* Name;
    TValue Last;
    const char* Range;
  };
  const std::vector<Case> Cases = {
      {"whole", 8312.0, "[8292,8332)"},
      {"half rounds down to even", 8300.5, "[8280,8320)"},
      {"half rounds up to even", 8301.5, "[8282,8322)"},
      {"fraction rounds to nearest", 8301.7, "[8282,8322)"},
      {"null reads 0", TValue{}, "[-20,20)"},
  };
  Server.FillQuotes();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetValue(7, "LAST", C.Last);
    Server.Calls.clear();
    // The script picks quote 7. The second draw is real, because only its range is checked.
    Server.Script = {7};
    Server.ChangeRandomQuote();
    EXPECT_EQ(Server.Calls, (Strings{"seed", "[1,21)", C.Range}));
  }
}

// Starting from OPEN 8300, HIGH 8310 and LOW 8290, the cases run in order on the same quote, so
// each one starts from the HIGH and LOW that the case before it left.
TEST_F(QuotesTest, StepWidensHighAndLowAndSetsChange) {
  Server.FillQuotes();
  SetValue(4, "OPEN", 8300.0);
  SetValue(4, "HIGH", 8310.0);
  SetValue(4, "LOW", 8290.0);

  struct Case {
    const char* Name;
    std::int64_t Drawn;
    double High, Low;
  };
  const std::vector<Case> Cases = {
      {"inside keeps both", 8295, 8310, 8290},
      {"above raises HIGH", 8314, 8314, 8290},
      {"below lowers LOW", 8280, 8314, 8280},
      {"equal to LOW keeps it", 8280, 8314, 8280},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The first value picks quote 4, the second becomes its new LAST.
    Server.Script = {4, C.Drawn};
    Server.ChangeRandomQuote();
    ASSERT_TRUE(Table().FindKey({4}));
    EXPECT_EQ(Value("LAST"), C.Drawn);
    EXPECT_EQ(Value("HIGH"), C.High);
    EXPECT_EQ(Value("LOW"), C.Low);
    // CHANGE is LAST minus the unchanged OPEN of 8300: 8314 gives 14.
    EXPECT_EQ(Value("CHANGE"), C.Drawn - 8300);
  }

  // Null HIGH and LOW (a browser stored them) compare undefined: both widen.
  SetValue(4, "HIGH", TValue{});
  SetValue(4, "LOW", TValue{});
  Server.Script = {4, 8301};
  Server.ChangeRandomQuote();
  ASSERT_TRUE(Table().FindKey({4}));
  EXPECT_EQ(Value("HIGH"), 8301);
  EXPECT_EQ(Value("LOW"), 8301);
}

// When the drawn ID has no record, the step stops after the ID draw. It makes no LAST draw, no
// post, and leaves the table in browse state.
TEST_F(QuotesTest, StepOnADeletedQuotePostsNothing) {
  Server.FillQuotes();
  ASSERT_TRUE(Table().FindKey({5}));
  Table().Delete();
  int Posts = 0;
  Table().AfterPost = [&](TMemoryTable*) { ++Posts; };
  Server.Calls.clear();
  Server.Script = {5};
  Server.ChangeRandomQuote();
  EXPECT_EQ(Posts, 0);
  EXPECT_EQ(Server.Calls, (Strings{"seed", "[1,21)"}));
  EXPECT_EQ(Table().State(), platform::TDataSetState::dsBrowse);
  EXPECT_EQ(Table().RecordCount(), 19);
}

TEST_F(QuotesTest, EveryQuoteIsEventuallyChangedAndKeepsItsInvariants) {
  Server.FillQuotes();
  // Indexed by ID (1 to 20); entry 0 goes unused.
  std::vector<double> Open(21), Before(21);
  for (Table().First(); !Table().Eof(); Table().Next()) {
    int Id = Table().FieldByName("ID").AsInteger();
    Open[static_cast<std::size_t>(Id)] = Value("OPEN");
    Before[static_cast<std::size_t>(Id)] = Value("LAST");
  }
  std::set<int> Changed;
  Table().AfterPost = [&](TMemoryTable* T) {
    int Id = T->FieldByName("ID").AsInteger();
    auto I = static_cast<std::size_t>(Id);
    Changed.insert(Id);
    double Last = Value("LAST");
    // From the draw range [L-20, L+20) on whole prices, one step moves LAST by at least -20 and at
    // most +19.
    EXPECT_GE(Last, Before[I] - 20);
    EXPECT_LE(Last, Before[I] + 19);
    Before[I] = Last;
    EXPECT_LE(Value("LOW"), Last);
    EXPECT_GE(Value("HIGH"), Last);
    EXPECT_EQ(Value("OPEN"), Open[I]);
    EXPECT_EQ(T->FieldByName("NAME").AsString(), "Symbol " + std::to_string(Id));
    EXPECT_EQ(Value("CHANGE"), Last - Open[I]);
  };
  // 20 quotes drawn uniformly: missing one in 5000 steps has odds near 1e-110.
  for (int Step = 0; Step < 5000 && Changed.size() < 20; ++Step) Server.ChangeRandomQuote();
  EXPECT_EQ(Changed.size(), 20u);
  // Checks quote 20 explicitly, since the ID range [1,21) must reach the top ID.
  EXPECT_TRUE(Changed.count(20));
}

// Posting recomputes CHANGE as LAST - OPEN and overwrites any CHANGE a client wrote: 9030.5 -
// OPEN, not 999.
TEST_F(QuotesTest, ChangeSentByABrowserIsOverwritten) {
  Server.FillQuotes();
  ASSERT_TRUE(Table().FindKey({3}));
  Table().Edit();
  Table().FieldByName("CHANGE").SetAsFloat(999);
  Table().FieldByName("LAST").SetAsFloat(9030.5);
  Table().Post();
  EXPECT_EQ(Value("CHANGE"), 9030.5 - Value("OPEN"));

  // A new record without OPEN: the null reads 0.
  Table().Append();
  Table().FieldByName("ID").SetAsInteger(99);
  Table().FieldByName("LAST").SetAsFloat(12);
  Table().FieldByName("CHANGE").SetAsFloat(-1);
  Table().Post();
  // 12 - 0 = 12: the missing OPEN counts as 0.
  EXPECT_EQ(Value("CHANGE"), 12);
}

TEST_F(QuotesTest, StepThatCannotPostLeavesTheQuoteAsItWas) {
  Server.FillQuotes();
  ASSERT_TRUE(Table().FindKey({2}));
  double Last = Value("LAST");
  auto Saved = Table().BeforePost;
  // Runs the table's own hook first, then refuses every post.
  Table().BeforePost = [Saved](TMemoryTable* T) {
    if (Saved) Saved(T);
    throw std::runtime_error("refused");
  };
  Server.Script = {2};
  EXPECT_THROW(Server.ChangeRandomQuote(), std::runtime_error);
  // A failed post leaves the table in browse with the old LAST, so the step's edit is undone and
  // the exception still reaches the caller.
  EXPECT_EQ(Table().State(), platform::TDataSetState::dsBrowse);
  EXPECT_EQ(Value("LAST"), Last);
  Table().BeforePost = Saved;

  // A LAST too large to read as an integer fails before the quote is edited.
  SetValue(2, "LAST", 1e12);
  Server.Script = {2};
  // The rounding of LAST to an integer throws EConvertError, so the quote is never put into edit.
  EXPECT_THROW(Server.ChangeRandomQuote(), platform::EConvertError);
  EXPECT_EQ(Table().State(), platform::TDataSetState::dsBrowse);
  EXPECT_EQ(Value("LAST"), 1e12);
}

// A second start re-fills the table rather than appending to it: 20 records with IDs 1 to 20, not
// 40.
TEST_F(QuotesTest, StartTwiceLeavesTwentyFreshQuotes) {
  Server.btnStartClick();
  Server.btnStartClick();
  EXPECT_EQ(Table().RecordCount(), 20);
  std::vector<int> Ids;
  for (Table().First(); !Table().Eof(); Table().Next()) Ids.push_back(Table().FieldByName("ID").AsInteger());
  EXPECT_EQ(Ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_TRUE(Server.Timer1.Enabled());
  EXPECT_EQ(Server.Timer1.Interval(), 250);
  Server.btnStopClick();
  EXPECT_FALSE(Server.Timer1.Enabled());
  EXPECT_EQ(Table().RecordCount(), 20);  // kept until the next start
}

TEST_F(QuotesTest, Timer1RunsTheSimulatorOnTheMainLoop) {
  Server.Timer1.SetInterval(1);  // quick ticks; the interval is not what is tested
  EXPECT_FALSE(Server.Timer1.Enabled());
  // FormCreate attaches the table, fills it and starts Timer1.
  Server.FormCreate();
  EXPECT_EQ(Server.dsQuotes.DataSet, &Table());
  EXPECT_EQ(Table().RecordCount(), 20);

  int Posts = 0;
  bool OnMainThread = true;
  // Checks that every tick's post runs on the main loop's thread. The third post stops the server
  // from inside the tick and ends Run.
  Table().AfterPost = [&](TMemoryTable*) {
    OnMainThread = OnMainThread && Loop.IsMainThread();
    if (++Posts == 3) {
      Server.btnStopClick();  // stopping from inside a tick
      Loop.Quit();
    }
  };
  // A bound, not a timing assertion: a broken timer ends the test instead of hanging it.
  bool TimedOut = false;
  Loop.StartTimer(std::chrono::seconds(30), false, [&] {
    TimedOut = true;
    Loop.Quit();
  });
  // Blocks until the third post or the 30-second bound calls Quit.
  Loop.Run();
  EXPECT_FALSE(TimedOut);
  EXPECT_EQ(Posts, 3);
  EXPECT_TRUE(OnMainThread);
  // The btnStopClick made inside the tick switched the timer off.
  EXPECT_FALSE(Server.Timer1.Enabled());
}

}  // namespace
