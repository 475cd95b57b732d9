#include "platform/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every fake program records, once it has run, its argument count, its arguments
// (one a line), its blocked signals and whether descriptor $LEAK_FD reached it.
// It writes the record beside itself and renames it into place, so a reader
// never sees half of it.
const char* const RecordingScript =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"  // the test's PATH holds only fake programs
    "out=\"$0.args\"\n"
    "{\n"
    "  echo \"$#\"\n"
    "  for a in \"$@\"; do echo \"$a\"; done\n"
    "  grep '^SigBlk:' /proc/$$/status\n"
    "  if [ -n \"$LEAK_FD\" ] && [ -e /proc/$$/fd/$LEAK_FD ]; then echo leaked; else echo closed; fi\n"
    "} > \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

class ShellTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Blanks in every folder name: paths must travel as single arguments.
    std::string Template = (fs::temp_directory_path() / "shell test XXXXXX").string();
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    FRoot = Template;
    FFirst = FRoot / "first bin";
    FSecond = FRoot / "second bin";
    fs::create_directories(FFirst);
    fs::create_directories(FSecond);
    if (const char* Path = std::getenv("PATH")) FSavedPath = Path;
  }
  void TearDown() override {
    if (FSavedPath)
      setenv("PATH", FSavedPath->c_str(), 1);
    else
      unsetenv("PATH");
    unsetenv("LEAK_FD");
    std::error_code Ignored;
    fs::remove_all(FRoot, Ignored);
  }

  static void SetPath(const std::vector<fs::path>& Folders) {
    std::string Path;
    for (const auto& Folder : Folders) Path += (Path.empty() ? "" : ":") + Folder.string();
    setenv("PATH", Path.c_str(), 1);
  }
  static fs::path MakeProgram(const fs::path& Folder, const std::string& Name, bool Executable = true) {
    fs::path File = Folder / Name;
    std::ofstream(File) << RecordingScript;
    fs::permissions(File, Executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return File;
  }
  // The fake program's record, once it exists; nothing after a bounded wait.
  static std::optional<std::vector<std::string>> WaitForRecord(const fs::path& Program) {
    fs::path Record = Program.string() + ".args";
    for (int Attempt = 0; Attempt < 1000; ++Attempt) {
      if (fs::exists(Record)) {
        std::ifstream In(Record);
        std::vector<std::string> Lines;
        for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
        return Lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // Children of this process, running or dead and not yet reaped.
  static int ChildCount() {
    int Count = 0;
    std::string Parent = std::to_string(getpid());
    for (const auto& Entry : fs::directory_iterator("/proc")) {
      std::ifstream Stat(Entry.path() / "stat");
      std::string Line;
      if (!std::getline(Stat, Line)) continue;
      // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
      std::size_t Close = Line.rfind(')');
      if (Close == std::string::npos) continue;
      std::istringstream Fields(Line.substr(Close + 1));
      std::string State, ParentPid;
      Fields >> State >> ParentPid;
      if (ParentPid == Parent) ++Count;
    }
    return Count;
  }

  fs::path FRoot, FFirst, FSecond;
  std::optional<std::string> FSavedPath;
};

TEST_F(ShellTest, ResolvesRegisteredNamesAndPlainProgramsThroughPath) {
  MakeProgram(FFirst, "chromium");
  MakeProgram(FFirst, "google-chrome", false);  // not executable: skipped
  MakeProgram(FSecond, "google-chrome");
  MakeProgram(FFirst, "firefox-esr");
  MakeProgram(FFirst, "safari");    // exists, yet the name is not this program's
  MakeProgram(FFirst, "explorer");
  MakeProgram(FSecond, "mytool");
  fs::create_directory(FFirst / "folderprog");  // a folder is never a program
  SetPath({FFirst, FSecond});

  struct TCase {
    const char* Name;
    std::string Expected;
  };
  const TCase Cases[] = {
      {"chrome", (FSecond / "google-chrome").string()},  // preferred over chromium anywhere on PATH
      {"firefox", (FFirst / "firefox-esr").string()},
      {"safari", ""},
      {"explorer", ""},
      {"mytool", (FSecond / "mytool").string()},
      {"folderprog", ""},
      {"nothing-here", ""},
      {"", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(platform::ResolveProgram(Case.Name), Case.Expected);
  }

  // Without google-chrome anywhere, chrome falls back to chromium.
  SetPath({FFirst});
  EXPECT_EQ(platform::ResolveProgram("chrome"), (FFirst / "chromium").string());
  // A path names the program itself.
  EXPECT_EQ(platform::ResolveProgram((FSecond / "mytool").string()), (FSecond / "mytool").string());
}

TEST_F(ShellTest, StartsTheProgramWithTheDocumentAsOneArgumentAndReapsIt) {
  fs::path Chromium = MakeProgram(FFirst, "chromium");
  SetPath({FFirst});
  // A descriptor without close-on-exec, as a listening socket might be, and
  // blocked signals, as the program blocks SIGINT and SIGTERM: neither may reach the child.
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  setenv("LEAK_FD", std::to_string(Pipe[1]).c_str(), 1);
  sigset_t Block, Saved;
  sigemptyset(&Block);
  sigaddset(&Block, SIGTERM);
  sigaddset(&Block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &Block, &Saved);

  std::string Document = (FRoot / "program folder" / "index.html").string();
  bool Started = platform::ShellExecute("chrome", Document);
  pthread_sigmask(SIG_SETMASK, &Saved, nullptr);
  close(Pipe[0]);
  close(Pipe[1]);
  ASSERT_TRUE(Started);

  auto Record = WaitForRecord(Chromium);
  ASSERT_TRUE(Record.has_value());
  ASSERT_EQ(Record->size(), 4u);
  EXPECT_EQ((*Record)[0], "1");
  EXPECT_EQ((*Record)[1], Document);
  EXPECT_EQ((*Record)[2], "SigBlk:\t0000000000000000");
  EXPECT_EQ((*Record)[3], "closed");

  // The child ends right after its record; it must not linger as a zombie.
  int Children = ChildCount();
  for (int Attempt = 0; Attempt < 1000 && Children > 0; ++Attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Children = ChildCount();
  }
  EXPECT_EQ(Children, 0);
}

TEST_F(ShellTest, NamesThatResolveToNothingStartNothing) {
  fs::path Safari = MakeProgram(FFirst, "safari");
  SetPath({FFirst});
  EXPECT_FALSE(platform::ShellExecute("safari", "/tmp/index.html"));
  EXPECT_FALSE(platform::ShellExecute("explorer", "/tmp/index.html"));
  EXPECT_FALSE(platform::ShellExecute("chrome", "/tmp/index.html"));
  EXPECT_EQ(ChildCount(), 0);
  EXPECT_FALSE(fs::exists(Safari.string() + ".args"));
}

TEST(ExecutableFolderTest, IsTheFolderOfThisProgramWithItsSeparator) {
  std::string Folder = platform::ExecutableFolder();
  ASSERT_FALSE(Folder.empty());
  EXPECT_EQ(Folder.back(), '/');
  EXPECT_TRUE(fs::exists(Folder + fs::path(program_invocation_name).filename().string()));
}

}  // namespace
