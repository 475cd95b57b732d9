// Cost of idle connections: opens many connections that send nothing to a
// transport server whose execute handler waits for data the way the WebSocket
// server does, then measures the server process's CPU time over a quiet period
// and its resident memory per connection.
//
//   idle_connections_bench [--connections N] [--wait-ms MS] [--seconds S]
//
// --wait-ms is the time-out each execute pass gives WaitForData: 10 is the
// server's ReadTimeOut; -1 waits until something happens (data, Wake, close).
// The clients live in a child process so that only the server is measured.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/transport.h"

namespace {

long ResidentBytes() {
  long Pages = 0, Resident = 0;
  if (FILE* Statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(Statm, "%ld %ld", &Pages, &Resident) != 2) Resident = 0;
    std::fclose(Statm);
  }
  return Resident * sysconf(_SC_PAGESIZE);
}

double CpuSeconds() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
         static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

void RaiseDescriptorLimit() {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
  }
}

bool ReadAll(int Fd, void* Data, std::size_t Size) {
  auto* Bytes = static_cast<char*>(Data);
  while (Size > 0) {
    ssize_t Done = read(Fd, Bytes, Size);
    if (Done <= 0) return false;
    Bytes += Done;
    Size -= static_cast<std::size_t>(Done);
  }
  return true;
}

// Child: connects Count clients to the port it is given, reports, then holds
// them until the parent closes the control pipe.
[[noreturn]] void RunClients(int Count, int PortPipe, int ReadyPipe) {
  int Port = 0;
  if (!ReadAll(PortPipe, &Port, sizeof Port)) _exit(1);
  std::vector<int> Sockets;
  for (int I = 0; I < Count; ++I) {
    int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<uint16_t>(Port));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Socket < 0 || connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
      std::fprintf(stderr, "client %d: %s\n", I, std::strerror(errno));
      _exit(1);
    }
    Sockets.push_back(Socket);
  }
  char Ready = 1;
  if (write(ReadyPipe, &Ready, 1) != 1) _exit(1);
  char Byte;
  while (read(PortPipe, &Byte, 1) > 0) {
  }
  _exit(0);
}

}  // namespace

int main(int Argc, char** Argv) {
  int Connections = 2000, WaitMs = 10, Seconds = 10;
  for (int I = 1; I + 1 < Argc; I += 2) {
    std::string Name = Argv[I];
    int Value = std::atoi(Argv[I + 1]);
    if (Name == "--connections") Connections = Value;
    else if (Name == "--wait-ms") WaitMs = Value;
    else if (Name == "--seconds") Seconds = Value;
  }
  RaiseDescriptorLimit();

  // Fork before any thread exists.
  int PortPipe[2], ReadyPipe[2];
  if (pipe(PortPipe) != 0 || pipe(ReadyPipe) != 0) return 1;
  pid_t Child = fork();
  if (Child == 0) {
    close(PortPipe[1]);
    close(ReadyPipe[0]);
    RunClients(Connections, PortPipe[0], ReadyPipe[1]);
  }
  close(PortPipe[0]);
  close(ReadyPipe[1]);

  std::atomic<int> Connected{0};
  std::atomic<long> Passes{0};
  TqvrTCPServer Server;
  Server.Bindings = {{"127.0.0.1", 0, 4}};
  Server.OnConnect = [&](TqvrTCPConnection&) { ++Connected; };
  Server.OnExecute = [&](TqvrTCPConnection& Connection) {
    ++Passes;
    if (Connection.InputEmpty()) Connection.WaitForData(WaitMs);
    Connection.InputClear();
  };
  Server.SetActive(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long RssBefore = ResidentBytes();

  const int Port = Server.BoundPorts().at(0);
  if (write(PortPipe[1], &Port, sizeof Port) != sizeof Port) return 1;
  char Ready;
  if (!ReadAll(ReadyPipe[0], &Ready, 1)) {
    std::fprintf(stderr, "the clients failed to connect\n");
    return 1;
  }
  while (Connected < Connections) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let every thread reach its wait
  const long RssAfter = ResidentBytes();

  const long PassesBefore = Passes;
  const double CpuBefore = CpuSeconds();
  const auto Start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(Seconds));
  const double Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  const double Cpu = CpuSeconds() - CpuBefore;
  const long PassCount = Passes - PassesBefore;

  const auto StopStart = std::chrono::steady_clock::now();
  Server.SetActive(false);
  const double StopSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - StopStart).count();
  close(PortPipe[1]);
  waitpid(Child, nullptr, 0);

  std::printf("connections            %d\n", Connections);
  std::printf("WaitForData time-out   %d ms\n", WaitMs);
  std::printf("measured over          %.1f s\n", Elapsed);
  std::printf("server CPU             %.3f s = %.2f %% of one core\n", Cpu, 100.0 * Cpu / Elapsed);
  std::printf("execute passes         %.0f per second (%.1f per connection)\n", PassCount / Elapsed,
              PassCount / Elapsed / Connections);
  std::printf("resident memory        %.1f MiB before, %.1f MiB with the connections\n",
              RssBefore / 1048576.0, RssAfter / 1048576.0);
  std::printf("per idle connection    %.1f KiB\n", (RssAfter - RssBefore) / 1024.0 / Connections);
  std::printf("deactivation           %.3f s\n", StopSeconds);
  return 0;
}
