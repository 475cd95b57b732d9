#include "platform/shell.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

namespace {

// The programs that stand for a registered name, in order of preference.
const std::map<std::string, std::vector<std::string>, std::less<>>& RegisteredPrograms() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> Programs = {
      {"chrome", {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}},
      {"firefox", {"firefox", "firefox-esr"}},
      {"safari", {}},
      {"explorer", {}},
  };
  return Programs;
}

bool IsExecutableFile(const std::string& Path) {
  struct stat Info {};
  return stat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode) && access(Path.c_str(), X_OK) == 0;
}

std::string SearchPath(const std::string& Program) {
  if (Program.find('/') != std::string::npos) return IsExecutableFile(Program) ? Program : std::string();
  const char* Path = std::getenv("PATH");
  if (!Path) return {};
  std::string_view Rest = Path;
  while (true) {
    std::size_t Colon = Rest.find(':');
    std::string_view Folder = Rest.substr(0, Colon);
    // An empty entry would mean the working folder: not a place to start browsers from.
    if (!Folder.empty()) {
      std::string Candidate(Folder);
      if (Candidate.back() != '/') Candidate += '/';
      Candidate += Program;
      if (IsExecutableFile(Candidate)) return Candidate;
    }
    if (Colon == std::string_view::npos) break;
    Rest.remove_prefix(Colon + 1);
  }
  return {};
}

// posix_spawn's attribute and file-action objects, released on every path.
struct TSpawnSetup {
  posix_spawnattr_t Attributes;
  posix_spawn_file_actions_t Actions;
  TSpawnSetup() {
    posix_spawnattr_init(&Attributes);
    posix_spawn_file_actions_init(&Actions);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attributes);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

}  // namespace

std::string ResolveProgram(const std::string& Name) {
  if (Name.empty()) return {};
  const auto& Programs = RegisteredPrograms();
  auto It = Programs.find(Name);
  if (It == Programs.end()) return SearchPath(Name);
  for (const std::string& Program : It->second)
    if (std::string Found = SearchPath(Program); !Found.empty()) return Found;
  return {};
}

bool ShellExecute(const std::string& Name, const std::string& Document) {
  std::string Program = ResolveProgram(Name);
  if (Program.empty()) return false;

  TSpawnSetup Setup;
  // The program is independent of us: its own session (a Ctrl+C for this program
  // does not reach it), no signals blocked or ignored because we block or ignore
  // them, and none of our sockets (a browser holding the listening socket would
  // keep the port busy after we exit).
  sigset_t Empty, Defaults;
  sigemptyset(&Empty);
  sigemptyset(&Defaults);
  for (int Signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&Defaults, Signal);
  posix_spawnattr_setsigmask(&Setup.Attributes, &Empty);
  posix_spawnattr_setsigdefault(&Setup.Attributes, &Defaults);
  posix_spawnattr_setflags(&Setup.Attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addclosefrom_np(&Setup.Actions, 3);

  std::vector<char*> Arguments{Program.data(), const_cast<char*>(Document.c_str()), nullptr};
  pid_t Child = 0;
  if (posix_spawn(&Child, Program.c_str(), &Setup.Actions, &Setup.Attributes, Arguments.data(), environ) != 0)
    return false;
  // Reaped when it ends, so no zombie stays behind; nobody waits for it.
  std::thread([Child] {
    while (waitpid(Child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

std::string ExecutableFolder() {
  std::vector<char> Buffer(4096);
  while (true) {
    ssize_t Length = readlink("/proc/self/exe", Buffer.data(), Buffer.size());
    if (Length < 0) return {};
    if (static_cast<std::size_t>(Length) < Buffer.size()) {
      std::string Path(Buffer.data(), static_cast<std::size_t>(Length));
      std::size_t Slash = Path.rfind('/');
      return Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
    }
    Buffer.resize(Buffer.size() * 2);
  }
}

}  // namespace platform
