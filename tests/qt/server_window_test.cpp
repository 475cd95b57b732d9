/*
 * Tests the Qt window that is built over a TfrmServer form: placement and captions, tab order,
 * resizing, the grid's binding to the quotes table, edits made through the grid, error boxes, the
 * log memo and the browser buttons. The fixture installs a Qt main loop first, then builds a
 * recording form, and each test calls Open to make and show the window over that form. Members are
 * destroyed in reverse order, so the window goes first, then the form, and the loop is uninstalled
 * last. Tests that count posts chain their own AfterPost hook onto the one already on the table.
 */
#include "app/qt/server_window.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QFontInfo>
#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTextBlock>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/frm_server.h"
#include "tests/qt/installed_loop.h"
#include "platform/shell.h"

namespace fs = std::filesystem;
using platform::TMemoryTable;

namespace {

// Records the browsers the buttons ask for; starts them only when told to.
class TRecordingForm : public TfrmServer {
public:
  // Every program name asked for, in click order; a name is recorded even when Fail or Launch is
  // set.
  std::vector<std::string> Opened;
  // When true the base OpenBrowser also runs, so a real program is looked up and started.
  bool Launch = false;
  // When true OpenBrowser throws after recording, so tests can see how the window reports an
  // exception from a button handler.
  bool Fail = false;
  // Records first, then throws or delegates, so a failing or launching call still shows in Opened.
  void OpenBrowser(const std::string& ProgramName) override {
    Opened.push_back(ProgramName);
    if (Fail) throw std::runtime_error("cannot open " + ProgramName);
    if (Launch) TfrmServer::OpenBrowser(ProgramName);
  }
};

class ServerWindowTest : public ::testing::Test {
protected:
  void SetUp() override { Form.Port = 0; }  // a free port whenever the server starts

  // The interval is set before the window exists because the timer is already enabled once the
  // window is made; most tests keep 250 ms, and those that wait for many posts pass 5 ms.
  void Open(int Interval = 250) {
    Form.Timer1.SetInterval(Interval);
    Window = std::make_unique<TServerWindow>(Form);
    Window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window.get()));
  }
  template <class T>
  T* Part(const char* Name) {
    // findChild searches the whole tree under the window by object name. EXPECT rather than ASSERT
    // lets the helper return null, so callers that go on to dereference guard it themselves.
    T* Found = Window->findChild<T*>(Name);
    EXPECT_NE(Found, nullptr) << Name;
    return Found;
  }
  QTableView* Grid() { return Part<QTableView>("DBGrid1"); }
  QAbstractItemModel* Quotes() { return Grid()->model(); }
  // The memory table behind the grid; tests move its cursor and post to it directly.
  TMemoryTable& Table() { return Form.DMQuotes().cdsQuotes; }
  // Counts the table's after-post notifications, as the dataset protocol hooks them.
  void CountPosts() {
    // The hook already on the table is copied and called first, so whatever it does still happens
    // before Posts rises.
    auto Saved = Table().AfterPost;
    Table().AfterPost = [this, Saved](TMemoryTable* DataSet) {
      if (Saved) Saved(DataSet);
      ++Posts;
    };
  }
  // Bounded at 20 s, so a stalled simulator shows as false rather than a hang.
  bool WaitForPosts(int Count) {
    return QTest::qWaitFor([&] { return Posts >= Count; }, 20000);
  }
  // Walks the table from First to Eof, which leaves the cursor past the last record rather than
  // where it was.
  std::vector<double> Column(const char* Field) {
    std::vector<double> Values;
    for (Table().First(); !Table().Eof(); Table().Next()) Values.push_back(Table().FieldByName(Field).AsFloat());
    return Values;
  }

  // Declared first so the loop is installed before the form is constructed and removed only after
  // the form and window are gone.
  TInstalledLoop Installed;
  TRecordingForm Form;
  std::unique_ptr<TServerWindow> Window;  // goes before the form
  // AfterPost notifications seen since CountPosts or a hook installed by the test; tests also
  // reset it by hand.
  int Posts = 0;
};

TEST_F(ServerWindowTest, PartsSitAtTheirPlacesWithTheirCaptions) {
  Open();
  EXPECT_EQ(Window->objectName(), "frmServer");
  EXPECT_EQ(Window->windowTitle(), "Brevane Grid - qvrWebSockets");
  // The design size; the two panels below split its 448-pixel height as 233 and 215.
  EXPECT_EQ(Window->size(), QSize(805, 448));
  EXPECT_EQ(Window->font().pixelSize(), 11);
  QString Family = QFontInfo(Window->font()).family();
  // The family is whatever the 11-pixel font resolves to on this machine, so any of several
  // fallbacks is accepted.
  EXPECT_TRUE(QStringList({"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans"}).contains(Family)) << Family.toStdString();

  struct TCase {
    const char* Name;
    const char* Parent;
    QRect Geometry;
    const char* Caption;  // buttons only
  };
  // Geometries are relative to the parent named in each case; pnlQuotes starts at y 233, right
  // below pnlServer.
  const TCase Cases[] = {
      {"pnlServer", "frmServer", {0, 0, 805, 233}, nullptr},
      {"btnStop", "pnlServer", {16, 37, 75, 25}, "Stop"},
      {"btnStart", "pnlServer", {16, 6, 75, 25}, "Start"},
      {"memoLog", "pnlServer", {104, 8, 689, 219}, nullptr},
      {"btnFirefox", "pnlServer", {16, 138, 75, 25}, "Firefox"},
      {"btnChrome", "pnlServer", {16, 107, 75, 25}, "Chrome"},
      {"btnSafari", "pnlServer", {16, 169, 75, 25}, "Safari"},
      {"btnExplorer", "pnlServer", {16, 200, 75, 25}, "Explorer"},
      {"pnlQuotes", "frmServer", {0, 233, 805, 215}, nullptr},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    QWidget* Widget = Part<QWidget>(Case.Name);
    // Part only expects the widget, so this stops the case before a null widget is dereferenced.
    ASSERT_NE(Widget, nullptr);
    EXPECT_EQ(Widget->parentWidget()->objectName(), Case.Parent);
    EXPECT_EQ(Widget->geometry(), Case.Geometry);
    EXPECT_TRUE(Widget->isVisible());
    // Only button cases carry a caption, so the cast is applied only to widgets expected to be
    // QPushButton.
    if (Case.Caption) {
      EXPECT_EQ(qobject_cast<QPushButton*>(Widget)->text(), Case.Caption);
    }
  }
  auto* Memo = Part<QPlainTextEdit>("memoLog");
  EXPECT_TRUE(Memo->isReadOnly());
  EXPECT_EQ(Memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // The grid fills its panel, shows dsQuotes with every field and the twenty
  // quotes that the create handler filled in.
  auto* Panel = Part<QFrame>("pnlQuotes");
  EXPECT_EQ(Grid()->parentWidget(), Panel);
  // contentsRect leaves out the panel's frame, so the grid must sit inside the border, not over
  // it.
  EXPECT_EQ(Grid()->geometry(), Panel->contentsRect());
  EXPECT_EQ(Quotes()->objectName(), "dsQuotes");
  // Asserted so that column index 7, the eighth and last, is valid for the header check below.
  ASSERT_EQ(Quotes()->columnCount(), 8);
  EXPECT_EQ(Quotes()->rowCount(), 20);
  EXPECT_EQ(Quotes()->headerData(7, Qt::Horizontal).toString(), "CHANGE");
  EXPECT_TRUE(Form.Timer1.Enabled());
}

TEST_F(ServerWindowTest, TabFollowsTheTabOrderOfEachPanel) {
  Open();
  Window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Window.get()));
  Part<QPushButton>("btnStop")->setFocus();
  // Focus arrives through events, so the test waits until some widget has it.
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; }));
  // Eight widgets in a cycle: Tab goes from the upper panel's controls to the grid in the lower
  // panel and then wraps back to btnStop.
  const char* const Order[] = {"btnStop",  "btnStart",  "memoLog",     "btnFirefox", "btnChrome",
                               "btnSafari", "btnExplorer", "DBGrid1", "btnStop"};
  EXPECT_EQ(QApplication::focusWidget()->objectName(), Order[0]);
  for (std::size_t I = 1; I < std::size(Order); ++I) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // If focus is lost the loop stops here instead of dereferencing null on the next key click.
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), Order[I]) << "after " << Order[I - 1];
  }
}

TEST_F(ServerWindowTest, ResizingGrowsTheGridPanel) {
  Open();
  Window->resize(1000, 600);
  // Layout is applied through events; 600 minus the fixed 233 of pnlServer leaves 367 for
  // pnlQuotes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Part<QWidget>("pnlQuotes")->height() == 367; }));
  EXPECT_EQ(Part<QWidget>("pnlServer")->geometry(), QRect(0, 0, 1000, 233));
  EXPECT_EQ(Part<QWidget>("pnlQuotes")->geometry(), QRect(0, 233, 1000, 367));
  EXPECT_EQ(Grid()->geometry(), Part<QFrame>("pnlQuotes")->contentsRect());
  // The memo and buttons keep their design rectangles, so only the lower panel and the grid take
  // up the extra space.
  EXPECT_EQ(Part<QWidget>("memoLog")->geometry(), QRect(104, 8, 689, 219));
  EXPECT_EQ(Part<QWidget>("btnExplorer")->geometry(), QRect(16, 200, 75, 25));
}

TEST_F(ServerWindowTest, StopAndStartThroughTheButtonsGiveTwentyFreshQuotes) {
  Open(5);
  CountPosts();
  // The interval of 5 ms from Open makes three posts arrive quickly.
  ASSERT_TRUE(WaitForPosts(3));  // running since the window was made

  // The click runs its handler synchronously, so the timer is already off when the next line
  // checks it.
  QTest::mouseClick(Part<QPushButton>("btnStop"), Qt::LeftButton);
  EXPECT_FALSE(Form.Timer1.Enabled());
  // The OPEN prices of all twenty quotes while stopped, to compare with each refill.
  std::vector<double> Before = Column("OPEN");

  // Start is pressed twice; a second press while running still refills the table, since each pass
  // must see OPEN prices different from the previous pass.
  for (int Press = 0; Press < 2; ++Press) {
    SCOPED_TRACE(Press);
    QTest::mouseClick(Part<QPushButton>("btnStart"), Qt::LeftButton);
    EXPECT_TRUE(Form.Timer1.Enabled());
    ASSERT_EQ(Table().RecordCount(), 20);
    ASSERT_EQ(Quotes()->rowCount(), 20);
    for (int Row = 0; Row < 20; ++Row)
      EXPECT_EQ(Quotes()->data(Quotes()->index(Row, 0)).toInt(), Row + 1);
    std::vector<double> After = Column("OPEN");
    EXPECT_NE(After, Before);  // fresh prices, not the old ones
    Before = After;
  }
  // Three posts beyond this mark show the simulator changing quotes again after the restart.
  int Mark = Posts;
  ASSERT_TRUE(WaitForPosts(Mark + 3));  // and changing again
  QTest::mouseClick(Part<QPushButton>("btnStop"), Qt::LeftButton);
  EXPECT_FALSE(Form.Timer1.Enabled());
}

TEST_F(ServerWindowTest, TheGridFollowsEachQuoteTheSimulatorChanges) {
  Open(5);
  std::vector<int> Mismatches;
  // Checked right after every post, once the table has told its views.
  auto Saved = Table().AfterPost;
  Table().AfterPost = [&, Saved](TMemoryTable* DataSet) {
    if (Saved) Saved(DataSet);
    ++Posts;
    // RecNo counts from 1 and grid rows from 0, so record 5 maps to row 4.
    int Row = DataSet->RecNo() - 1;
    // The grid's current row is checked at the moment of each post, not only at the end.
    if (Grid()->currentIndex().row() != Row) Mismatches.push_back(Row);
    // A negated row tells an empty vertical header apart from a wrong current row in the failure
    // list.
    if (Quotes()->headerData(Row, Qt::Vertical).toString().isEmpty()) Mismatches.push_back(-Row);
  };
  // Forty posts at 5 ms cover at least two passes over the twenty quotes.
  ASSERT_TRUE(WaitForPosts(40));
  // The stop handler is called directly instead of through the button, so no click events run
  // here.
  Form.btnStopClick();
  EXPECT_TRUE(Mismatches.empty());
  int Row = Table().RecNo() - 1;
  EXPECT_EQ(Grid()->currentIndex().row(), Row);
  // Column 6 is LAST; the grid shows the same text the field gives as a string.
  EXPECT_EQ(Quotes()->data(Quotes()->index(Row, 6)).toString().toStdString(),
            Table().FieldByName("LAST").AsString());

  // A click in the grid moves the table, as in a data grid.
  Grid()->setCurrentIndex(Quotes()->index(11, 2));
  // Row 11 in the grid is record 12 in the table.
  EXPECT_EQ(Table().RecNo(), 12);
}

TEST_F(ServerWindowTest, AnEditInTheGridIsPostedThroughTheTable) {
  Open();
  // Stopped first so simulator posts neither reach the edited quote nor add to the count.
  Form.btnStopClick();
  CountPosts();
  QModelIndex Cell = Quotes()->index(4, 6);  // LAST of quote 5
  Grid()->setCurrentIndex(Cell);
  Grid()->edit(Cell);
  // A QPointer goes null when the delegate deletes the editor, which the wait further down relies
  // on.
  QPointer<QLineEdit> Editor = Grid()->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(Editor, nullptr);
  // Selecting all makes the typed text replace the cell's value rather than append to it.
  Editor->selectAll();
  QTest::keyClicks(Editor, "9000");

  // The quote changes meanwhile (as when a browser updates it): the typing stays.
  ASSERT_TRUE(Table().FindKey({5}));
  Table().Edit();
  Table().FieldByName("HIGH").SetAsFloat(99999);
  Table().Post();
  EXPECT_EQ(Editor->text(), "9000");
  // The table moves to another quote meanwhile: the grid stays on the edited cell.
  ASSERT_TRUE(Table().FindKey({10}));
  EXPECT_EQ(Grid()->currentIndex(), Cell);
  // Reset so that only the commit from the editor is counted, not the HIGH post above.
  Posts = 0;

  QTest::keyClick(Editor, Qt::Key_Return);  // the delegate commits on its next turn
  ASSERT_TRUE(QTest::qWaitFor([&] { return Posts > 0; }));
  // Exactly one post: the commit is not repeated after the earlier post to the same record.
  EXPECT_EQ(Posts, 1);
  ASSERT_TRUE(Table().FindKey({5}));
  EXPECT_EQ(Table().FieldByName("LAST").AsFloat(), 9000);
  // Posting LAST recomputes CHANGE as LAST minus OPEN, here 9000 minus the quote's OPEN.
  EXPECT_EQ(Table().FieldByName("CHANGE").AsFloat(), 9000 - Table().FieldByName("OPEN").AsFloat());
  // Column 7 shows the recomputed CHANGE, so the views were told of the committed post.
  EXPECT_EQ(Quotes()->data(Quotes()->index(4, 7)).toString().toStdString(), Table().FieldByName("CHANGE").AsString());

  // An edit given up with Escape posts nothing; the grid then catches up with the table.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Editor.isNull(); }));
  Grid()->setCurrentIndex(Cell);
  Grid()->edit(Cell);
  Editor = Grid()->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(Editor, nullptr);
  // The table moves to record 14 while the editor is open; the grid stays on row 4 until the edit
  // ends.
  ASSERT_TRUE(Table().FindKey({14}));
  EXPECT_EQ(Grid()->currentIndex().row(), 4);
  // Escape discards the typing: no post is made and the grid then jumps to row 13, which is record
  // 14.
  QTest::keyClick(Editor, Qt::Key_Escape);
  EXPECT_EQ(Posts, 1);
  EXPECT_EQ(Grid()->currentIndex().row(), 13);
}

TEST_F(ServerWindowTest, ARefusedEditIsReportedAndTheTableCancelled) {
  Open();
  Form.btnStopClick();
  // A value that is not a number cannot go into LAST, so setData reports failure.
  EXPECT_FALSE(Quotes()->setData(Quotes()->index(2, 6), "not a number"));
  // No nested loop: the report is a window-modal box over the console.
  auto* Box = Window->findChild<QMessageBox*>();
  ASSERT_NE(Box, nullptr);
  EXPECT_TRUE(Box->isVisible());
  EXPECT_FALSE(Box->text().isEmpty());
  // The refused edit was cancelled, so the table is back in browse state rather than left in edit.
  EXPECT_EQ(Table().State(), platform::TDataSetState::dsBrowse);
  // Closed so the box does not stay over the window after the test.
  Box->close();
}

TEST_F(ServerWindowTest, TheMemoShowsEveryLogLineInOrder) {
  // Added before the window exists, yet it must show as the first line once the window is made.
  Form.memoLog.Add("Connected: 0123456789ABCDEF0123456789ABCDEF");  // before the window exists
  Open();
  const std::vector<std::string> Lines = {
      "Subscribed: 0123456789ABCDEF0123456789ABCDEF:qvr@dataset@update",
      "Message Received (0123456789ABCDEF0123456789ABCDEF): hi",
      "Disconnected (1000): 0123456789ABCDEF0123456789ABCDEF",
  };
  for (const auto& Line : Lines) Form.memoLog.Add(Line);
  auto* Memo = Part<QPlainTextEdit>("memoLog");
  QStringList Shown = Memo->toPlainText().split('\n');
  // One early line plus the three added after the window opened.
  ASSERT_EQ(Shown.size(), 4);
  EXPECT_EQ(Shown[0], "Connected: 0123456789ABCDEF0123456789ABCDEF");
  for (std::size_t I = 0; I < Lines.size(); ++I) EXPECT_EQ(Shown[static_cast<int>(I) + 1].toStdString(), Lines[I]);
  // Never trimmed.
  for (int I = 0; I < 3000; ++I) Form.memoLog.Add("line " + std::to_string(I));
  // 4 earlier lines plus 3000 new ones gives 3004 blocks, and the last holds the last line added.
  EXPECT_EQ(Memo->blockCount(), 3004);
  EXPECT_EQ(Memo->document()->lastBlock().text(), "line 2999");
}

TEST_F(ServerWindowTest, EachBrowserButtonOpensItsBrowser) {
  Open();
  const std::pair<const char*, const char*> Buttons[] = {
      {"btnChrome", "chrome"}, {"btnFirefox", "firefox"}, {"btnSafari", "safari"}, {"btnExplorer", "explorer"}};
  for (const auto& [Button, Browser] : Buttons) {
    SCOPED_TRACE(Button);
    Form.Opened.clear();
    QTest::mouseClick(Part<QPushButton>(Button), Qt::LeftButton);
    // Launch is false, so nothing is started; only the recorded program name is compared.
    EXPECT_EQ(Form.Opened, std::vector<std::string>{Browser});
  }
}

TEST_F(ServerWindowTest, AnErrorInAButtonHandlerIsReportedAndTheWindowCarriesOn) {
  Open();
  // From here OpenBrowser throws after recording the name.
  Form.Fail = true;
  QTest::mouseClick(Part<QPushButton>("btnFirefox"), Qt::LeftButton);
  auto* Box = Window->findChild<QMessageBox*>();
  ASSERT_NE(Box, nullptr);
  // The exception's message text becomes the box text unchanged.
  EXPECT_EQ(Box->text(), "cannot open firefox");
  // Window-modal, so the box does not run a nested loop and the window's timer keeps ticking.
  EXPECT_EQ(Box->windowModality(), Qt::WindowModal);
  Box->close();
  // The simulator kept running throughout.
  EXPECT_TRUE(Form.Timer1.Enabled());
}

TEST_F(ServerWindowTest, ChromeStartsAFoundBrowserOnIndexHtmlBesideTheProgram) {
  // A fake chromium on a PATH with a blank in it records its arguments.
  std::string Template = (fs::temp_directory_path() / "fake browsers XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; the blank in the folder name checks that a PATH entry
  // with a space still resolves.
  ASSERT_NE(mkdtemp(Template.data()), nullptr);
  fs::path Folder = Template;
  fs::path Chromium = Folder / "chromium";
  // The script writes its argument count and each argument to a .tmp file and then renames it, so
  // the .args file only ever appears complete; it resets its own PATH so mv is found.
  std::ofstream(Chromium) << "#!/bin/sh\nPATH=/usr/bin:/bin\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.tmp\"\n"
                             "mv \"$0.tmp\" \"$0.args\"\n";
  // owner_all includes the execute bit, which the script needs to be run.
  fs::permissions(Chromium, fs::perms::owner_all);
  std::string SavedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH now names only the fake folder, so only the fake script can be found.
  setenv("PATH", Folder.c_str(), 1);

  Open();
  Form.Launch = true;
  QTest::mouseClick(Part<QPushButton>("btnSafari"), Qt::LeftButton);  // resolves to nothing here
  QTest::mouseClick(Part<QPushButton>("btnChrome"), Qt::LeftButton);
  // Restored right after the clicks, so the program lookup must take place while PATH names only
  // the fake folder.
  setenv("PATH", SavedPath.c_str(), 1);

  fs::path Record = Chromium.string() + ".args";
  bool Arrived = QTest::qWaitFor([&] { return fs::exists(Record); }, 10000);
  std::vector<std::string> Lines;
  std::ifstream In(Record);
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  // The folder is removed before the asserts so the temporary files go even when the wait failed.
  fs::remove_all(Folder);
  ASSERT_TRUE(Arrived);
  // One argument, the index.html path beside the running executable.
  EXPECT_EQ(Lines, (std::vector<std::string>{"1", platform::ExecutableFolder() + "index.html"}));
  // The name that resolved to nothing is recorded too, and no exception stops the second click.
  EXPECT_EQ(Form.Opened, (std::vector<std::string>{"safari", "chrome"}));
}

}  // namespace
