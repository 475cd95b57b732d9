/*
 * Checks TDataSetModel, a Qt item model that shows the quotes table of a TfrmServer. The fixture
 * fills the form's table and binds the model to it with SetDataSet. From then on the table's
 * posts, deletes, empties, refills and DisableControls/EnableControls pairs must reach views only
 * as dataChanged, modelReset, currentRowChanged and headerDataChanged signals. Edits made through
 * setData go back into the table, run its before-post and after-post handlers, and are cancelled
 * and reported through editFailed when the table refuses them. The last test runs the form's
 * timer-driven simulator under a fatal QAbstractItemModelTester, so any inconsistent signal
 * sequence ends the test.
 */
#include "app/qt/dataset_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include <string>
#include <vector>

#include "app/frm_server.h"
#include "tests/qt/installed_loop.h"

using platform::TMemoryTable;

namespace {

// The quotes table of a TfrmServer, filled, with the model over it.
class DataSetModelTest : public ::testing::Test {
protected:
  void SetUp() override {
    Form.Port = 0;  // a free port whenever the server starts
    // The table is filled before the model is bound, so the model starts with all 20 rows.
    Form.FillQuotes();
    Model.SetDataSet(&Table());
  }

  TMemoryTable& Table() { return Form.DMQuotes().cdsQuotes; }
  QString Text(int Row, int Column) { return Model.data(Model.index(Row, Column)).toString(); }
  // FindKey moves the table's current record, so call this only where the position does not
  // matter. Comparing against the table's own AsString checks that the model shows each field
  // exactly as the table formats it.
  std::string Stored(int Id, const char* Field) {
    EXPECT_TRUE(Table().FindKey({Id}));
    return Table().FieldByName(Field).AsString();
  }
  // Counts the table's after-post notifications, as the dataset protocol hooks them.
  void CountPosts() {
    // The earlier AfterPost is chained rather than replaced, so the form's own handler still runs
    // for each counted post.
    auto Saved = Table().AfterPost;
    Table().AfterPost = [this, Saved](TMemoryTable* DataSet) {
      if (Saved) Saved(DataSet);
      ++Posts;
    };
  }

  // Members are destroyed in reverse order, so the model goes before the form whose table it
  // watches.
  TInstalledLoop Installed;
  TfrmServer Form;
  TDataSetModel Model;
  int Posts = 0;
};

// Columns follow the table's field order, and rows follow the index order by ID, so row 0 is ID 1.
// Only NAME and EXCHANGE are aligned left.
TEST_F(DataSetModelTest, ShowsEveryFieldInTableOrderAndEveryRecordInIndexOrder) {
  const char* const Names[] = {"ID", "NAME", "EXCHANGE", "OPEN", "HIGH", "LOW", "LAST", "CHANGE"};
  ASSERT_EQ(Model.columnCount(), 8);
  ASSERT_EQ(Model.rowCount(), 20);
  for (int Column = 0; Column < 8; ++Column) {
    EXPECT_EQ(Model.headerData(Column, Qt::Horizontal).toString(), Names[Column]);
    // Numbers on the right, texts on the left.
    auto Alignment = Model.data(Model.index(0, Column), Qt::TextAlignmentRole).value<Qt::Alignment>();
    EXPECT_EQ(Alignment & Qt::AlignHorizontal_Mask, Column == 1 || Column == 2 ? Qt::AlignLeft : Qt::AlignRight)
        << Names[Column];
  }
  for (int Row = 0; Row < 20; ++Row) {
    int Id = Row + 1;
    EXPECT_EQ(Text(Row, 0), QString::number(Id));
    EXPECT_EQ(Text(Row, 1), QString("Symbol %1").arg(Id));
    EXPECT_EQ(Text(Row, 2), "Exchange");
    for (int Column = 3; Column < 8; ++Column)
      EXPECT_EQ(Text(Row, Column).toStdString(), Stored(Id, Names[Column])) << Names[Column];
  }
  // Reading rows never moves the table.
  ASSERT_TRUE(Table().FindKey({7}));
  for (int Row = 0; Row < 20; ++Row) Text(Row, 6);
  EXPECT_EQ(Table().RecNo(), 7);
}

TEST_F(DataSetModelTest, AChangedQuoteIsOneDataChangedForItsRowAndTheCurrentRowFollows) {
  QSignalSpy Changed(&Model, &QAbstractItemModel::dataChanged);
  QSignalSpy Reset(&Model, &QAbstractItemModel::modelReset);
  QSignalSpy Current(&Model, &TDataSetModel::currentRowChanged);
  QSignalSpy Header(&Model, &QAbstractItemModel::headerDataChanged);
  ASSERT_TRUE(Table().FindKey({1}));
  // Moving to record 1 may itself emit signals, so the spies are cleared to count only the
  // change's effects.
  Current.clear();
  Header.clear();

  // One posted quote gives exactly one dataChanged, covering columns 0 to 7 of its row, and no
  // reset. The current row follows RecNo - 1.
  Form.ChangeRandomQuote();
  int Row = Table().RecNo() - 1;
  ASSERT_EQ(Changed.count(), 1);
  auto TopLeft = Changed[0][0].value<QModelIndex>();
  auto BottomRight = Changed[0][1].value<QModelIndex>();
  EXPECT_EQ(TopLeft, Model.index(Row, 0));
  EXPECT_EQ(BottomRight, Model.index(Row, 7));
  EXPECT_EQ(Reset.count(), 0);
  EXPECT_EQ(Text(Row, 6).toStdString(), Table().FieldByName("LAST").AsString());

  EXPECT_EQ(Model.CurrentRow(), Row);
  // When the cursor really moved away from row 0, the header changes twice: once for the row that
  // loses the indicator and once for the row that gains it.
  if (Row != 0) {
    ASSERT_EQ(Current.count(), 1);
    EXPECT_EQ(Current[0][0].toInt(), Row);
    // The indicator moves from the old row to the new one.
    EXPECT_EQ(Header.count(), 2);
  }
  // Only the current row's vertical header carries text.
  for (int Other = 0; Other < 20; ++Other)
    EXPECT_EQ(Model.headerData(Other, Qt::Vertical).toString().isEmpty(), Other != Row) << Other;
}

// While controls are disabled, the model emits nothing and keeps reporting 20 rows. EnableControls
// then sends one reset, which brings in the deletion, leaving 19 rows, and one current-row change.
TEST_F(DataSetModelTest, DisabledControlsHoldTheViewUntilOneResetOnEnable) {
  QSignalSpy Changed(&Model, &QAbstractItemModel::dataChanged);
  QSignalSpy Reset(&Model, &QAbstractItemModel::modelReset);
  QSignalSpy Current(&Model, &TDataSetModel::currentRowChanged);
  Table().DisableControls();
  for (int I = 0; I < 10; ++I) Form.ChangeRandomQuote();
  ASSERT_TRUE(Table().FindKey({20}));
  Table().Delete();
  EXPECT_EQ(Changed.count() + Reset.count() + Current.count(), 0);
  EXPECT_EQ(Model.rowCount(), 20);  // what the view was last told

  Table().EnableControls();
  EXPECT_EQ(Reset.count(), 1);
  EXPECT_EQ(Model.rowCount(), 19);
  EXPECT_EQ(Model.CurrentRow(), Table().RecNo() - 1);
  EXPECT_EQ(Current.count(), 1);
}

// An empty table gives 0 rows, a current row of -1 and invalid data. The refill leaves the cursor
// on the last record appended, which is row 19, and emits at least two resets in all.
TEST_F(DataSetModelTest, RefillAndEmptyTableReset) {
  QSignalSpy Reset(&Model, &QAbstractItemModel::modelReset);
  Table().EmptyDataSet();
  EXPECT_EQ(Model.rowCount(), 0);
  EXPECT_EQ(Model.CurrentRow(), -1);
  EXPECT_FALSE(Model.data(Model.index(0, 0)).isValid());
  Form.FillQuotes();
  EXPECT_EQ(Model.rowCount(), 20);
  EXPECT_EQ(Model.CurrentRow(), 19);  // the last quote appended
  EXPECT_GE(Reset.count(), 2);
}

// Row 4 column 6 is LAST of ID 5. A successful edit posts once and returns the table to browse.
TEST_F(DataSetModelTest, AnEditGoesThroughTheTableAndItsHandlers) {
  CountPosts();
  QModelIndex Last = Model.index(4, 6);
  ASSERT_TRUE(Model.setData(Last, "9000"));
  EXPECT_EQ(Posts, 1);
  EXPECT_EQ(Table().State(), platform::TDataSetState::dsBrowse);
  ASSERT_TRUE(Table().FindKey({5}));
  EXPECT_EQ(Table().FieldByName("LAST").AsFloat(), 9000);
  // The before-post handler keeps CHANGE = LAST - OPEN.
  EXPECT_EQ(Table().FieldByName("CHANGE").AsFloat(), 9000 - Table().FieldByName("OPEN").AsFloat());
  // The recomputed CHANGE also shows up in the model.
  EXPECT_EQ(Text(4, 7).toStdString(), Table().FieldByName("CHANGE").AsString());

  // Leaving a cell as it was posts nothing.
  ASSERT_TRUE(Model.setData(Last, "9000"));
  EXPECT_EQ(Posts, 1);
}

// A value the table cannot take makes setData return false and emits editFailed with a non-empty
// message. The edit is cancelled back to browse, with LAST unchanged and no post. The next valid
// edit still goes through.
TEST_F(DataSetModelTest, ARefusedEditIsCancelledAndReported) {
  CountPosts();
  QSignalSpy Failed(&Model, &TDataSetModel::editFailed);
  std::string Before = Stored(3, "LAST");
  EXPECT_FALSE(Model.setData(Model.index(2, 6), "not a number"));
  ASSERT_EQ(Failed.count(), 1);
  EXPECT_FALSE(Failed[0][0].toString().isEmpty());
  EXPECT_EQ(Table().State(), platform::TDataSetState::dsBrowse);
  EXPECT_EQ(Stored(3, "LAST"), Before);
  EXPECT_EQ(Posts, 0);
  // The table still takes the next edit.
  EXPECT_TRUE(Model.setData(Model.index(2, 6), "100"));
  EXPECT_EQ(Posts, 1);
}

TEST_F(DataSetModelTest, AnEditedKeyMovesTheRecordAndTheCurrentRowWithIt) {
  // ID 3 becomes 30: the record moves to the end of the index order.
  ASSERT_TRUE(Model.setData(Model.index(2, 0), "30"));
  EXPECT_EQ(Text(19, 0), "30");
  EXPECT_EQ(Text(19, 1), "Symbol 3");
  EXPECT_EQ(Text(2, 0), "4");
  EXPECT_EQ(Model.CurrentRow(), 19);
}

TEST_F(DataSetModelTest, StaysConsistentForAModelTesterWhileTheSimulatorRuns) {
  // In fatal mode, the first inconsistent signal or answer from the model ends the test.
  QAbstractItemModelTester Tester(&Model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  CountPosts();
  // A 1 ms timer step produces many posts quickly, and each run waits for a count of posts rather
  // than for a time.
  Form.Timer1.SetInterval(1);
  Form.btnStartClick();  // a refill (resets), then the timer's steps
  ASSERT_TRUE(QTest::qWaitFor([&] { return Posts >= 60; }, 20000));
  // A pause with changes behind disabled controls, a browser's delete, a restart.
  Table().DisableControls();
  Form.ChangeRandomQuote();
  ASSERT_TRUE(Table().FindKey({1}));
  Table().Delete();
  Table().EnableControls();
  int Mark = Posts;
  ASSERT_TRUE(QTest::qWaitFor([&] { return Posts >= Mark + 20; }, 20000));
  Form.btnStopClick();
  Form.btnStartClick();
  Mark = Posts;
  ASSERT_TRUE(QTest::qWaitFor([&] { return Posts >= Mark + 20; }, 20000));
  Form.btnStopClick();
  // Each start refills the table, so the row deleted during the pause is back after the restart.
  EXPECT_EQ(Model.rowCount(), 20);
}

}  // namespace

