// Broadcast to many connections: a 330-byte text broadcast by the server to
// 1,000 connected WebSocket clients on loopback.
//
//   broadcast_bench [--clients N] [--rounds R] [--burst B]
//
// Rounds: one broadcast at a time, waiting until every client has it; reports the
// spread between the first and the last client's arrival and the time until the
// last arrival. Burst: B broadcasts back to back; reports broadcasts per second
// until every client has received all of them, and the time spent in Broadcast.
// The clients are read by one epoll thread in this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/ws_server.h"

namespace {

using TClock = std::chrono::steady_clock;

// The client sockets and the server's accepted sockets share this process, so 1,000 clients need
// about 2,000 descriptors. The soft limit is raised to the hard limit, and a failure is ignored.
void RaiseDescriptorLimit() {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
  }
}

// Opens one loopback client and completes the WebSocket upgrade. Any failure ends the program
// rather than running with fewer clients.
int OpenClient(int Port) {
  int Socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<std::uint16_t>(Port));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const std::string Request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(Socket, Request.data(), Request.size(), 0) != static_cast<ssize_t>(Request.size())) std::exit(1);
  std::string Head;
  char C;
  // The response is read one byte at a time up to the blank line. That way no byte after the head
  // is taken from the socket, and the first frame stays whole for the reader thread.
  while (Head.size() < 4 || Head.compare(Head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(Socket, &C, 1, 0) != 1) std::exit(1);
    Head += C;
  }
  if (Head.compare(0, 12, "HTTP/1.1 101") != 0) std::exit(1);
  return Socket;
}

// Reads every client's frames; notes when each client received each message.
class TReaders {
public:
  // Each client's arrival times get one slot per expected message. epoll's data carries the
  // client's index, so an event maps back to its buffer and counters.
  TReaders(const std::vector<int>& Sockets, int Messages)
      : FSockets(Sockets), FBuffers(Sockets.size()), FCount(Sockets.size(), 0),
        FArrival(static_cast<std::size_t>(Messages), std::vector<TClock::time_point>(Sockets.size())),
        FReceived(static_cast<std::size_t>(Messages), 0) {
    FEpoll = epoll_create1(0);
    for (std::size_t I = 0; I < Sockets.size(); ++I) {
      epoll_event Event{};
      Event.events = EPOLLIN;
      Event.data.u64 = I;
      epoll_ctl(FEpoll, EPOLL_CTL_ADD, Sockets[I], &Event);
    }
    FThread = std::thread([this] { Run(); });
  }
  ~TReaders() {
    FStop = true;
    FThread.join();
    ::close(FEpoll);
  }
  // Waits until every client has message Index.
  void WaitFor(int Index) {
    std::unique_lock Guard(FLock);
    // The reader thread raises FReceived under FLock and notifies once the count reaches the
    // number of clients.
    FDone.wait(Guard, [&] { return FReceived[static_cast<std::size_t>(Index)] == FSockets.size(); });
  }
  const std::vector<TClock::time_point>& Arrivals(int Index) const { return FArrival[static_cast<std::size_t>(Index)]; }

private:
  void Run() {
    std::vector<epoll_event> Events(256);
    char Chunk[65536];
    // The 50 ms wait bounds how long the destructor's join waits after FStop is set.
    while (!FStop) {
      int Ready = epoll_wait(FEpoll, Events.data(), static_cast<int>(Events.size()), 50);
      for (int E = 0; E < Ready; ++E) {
        std::size_t Client = Events[static_cast<std::size_t>(E)].data.u64;
        // One recv of up to 64 KiB runs per ready event. With level-triggered EPOLLIN, data left
        // behind makes the socket report ready again on the next wait.
        ssize_t Got = ::recv(FSockets[Client], Chunk, sizeof Chunk, MSG_DONTWAIT);
        if (Got <= 0) continue;
        // One timestamp per chunk: every frame completed by this read gets the same arrival time.
        TClock::time_point Now = TClock::now();
        std::string& Buffer = FBuffers[Client];
        Buffer.append(Chunk, static_cast<std::size_t>(Got));
        std::size_t At = 0;
        for (;;) {  // unmasked server frames: 7-bit or 16-bit lengths here
          if (Buffer.size() - At < 2) break;
          std::size_t Length = static_cast<unsigned char>(Buffer[At + 1]) & 0x7F;
          std::size_t Head = 2;
          // The 330-byte text is over 125, so the length byte holds 126 and the real length
          // follows in two bytes. That gives Head 4 and a frame of 334 bytes.
          if (Length == 126) {
            if (Buffer.size() - At < 4) break;
            Length = (static_cast<unsigned char>(Buffer[At + 2]) << 8) | static_cast<unsigned char>(Buffer[At + 3]);
            Head = 4;
          }
          // A partial frame stays in the buffer until a later read completes it.
          if (Buffer.size() - At < Head + Length) break;
          At += Head + Length;
          // Frames are numbered per client in arrival order, which TCP keeps in send order, so the
          // Nth frame a client reads counts as message N.
          int Index = FCount[Client]++;
          FArrival[static_cast<std::size_t>(Index)][Client] = Now;
          std::lock_guard Guard(FLock);
          if (++FReceived[static_cast<std::size_t>(Index)] == FSockets.size()) FDone.notify_all();
        }
        Buffer.erase(0, At);
      }
    }
  }

  std::vector<int> FSockets;
  std::vector<std::string> FBuffers;
  std::vector<int> FCount;
  std::vector<std::vector<TClock::time_point>> FArrival;
  std::vector<std::size_t> FReceived;
  std::mutex FLock;
  std::condition_variable FDone;
  std::atomic<bool> FStop{false};
  int FEpoll = -1;
  std::thread FThread;
};

double Ms(TClock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

// Takes the sorted value at index P times (size - 1), truncated. With 200 rounds, p99 is index 197
// and the median is index 99.
double Percentile(std::vector<double> Values, double P) {
  std::sort(Values.begin(), Values.end());
  return Values[static_cast<std::size_t>(P * static_cast<double>(Values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int Clients = 1000, Rounds = 200, Burst = 2000;
  // Arguments come in name/value pairs. Unknown names are ignored, and a non-numeric value reads
  // as 0.
  for (int I = 1; I + 1 < argc; I += 2) {
    std::string Name = argv[I];
    int Value = std::atoi(argv[I + 1]);
    if (Name == "--clients") Clients = Value;
    if (Name == "--rounds") Rounds = Value;
    if (Name == "--burst") Burst = Value;
  }
  RaiseDescriptorLimit();

  TqvrWebSocketServer Server;
  // Port 0 lets the system choose, and BoundPorts reports the port actually bound.
  Server.Bindings = {{"127.0.0.1", 0, 4}};
  Server.SetNotifyEvents(TwsNotifyEvent::neNoSync);  // no main loop here
  std::atomic<int> Connected{0};
  Server.OnConnect = [&](TqvrWSConnection*) { ++Connected; };
  Server.SetActive(true);
  const int Port = Server.BoundPorts().front();

  std::vector<int> Sockets;
  for (int I = 0; I < Clients; ++I) Sockets.push_back(OpenClient(Port));
  while (Connected < Clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Built after every handshake, so the reader thread sees only frames. It expects Rounds + Burst
  // messages per client.
  TReaders Readers(Sockets, Rounds + Burst);
  std::string Text(330, 'q');

  // Rounds: one broadcast at a time.
  std::vector<double> Spread, Last;
  for (int R = 0; R < Rounds; ++R) {
    // Sent is taken before Broadcast, so Last includes the call itself. Spread compares only the
    // clients' arrival times.
    TClock::time_point Sent = TClock::now();
    Server.Broadcast(Text);
    Readers.WaitFor(R);
    const auto& Arrivals = Readers.Arrivals(R);
    auto [First, Final] = std::minmax_element(Arrivals.begin(), Arrivals.end());
    Spread.push_back(Ms(*Final - *First));
    Last.push_back(Ms(*Final - Sent));
  }

  // Burst: back to back.
  TClock::time_point Start = TClock::now();
  for (int B = 0; B < Burst; ++B) Server.Broadcast(Text);
  TClock::time_point Issued = TClock::now();
  // Each connection delivers in order, so once every client has the last burst message it has all
  // earlier ones too.
  Readers.WaitFor(Rounds + Burst - 1);
  TClock::time_point Delivered = TClock::now();

  std::printf("clients %d, text %zu bytes\n", Clients, Text.size());
  std::printf("one at a time (%d rounds): spread first-last arrival median %.2f ms, p99 %.2f ms; "
              "last arrival after send median %.2f ms, p99 %.2f ms\n",
              Rounds, Percentile(Spread, 0.5), Percentile(Spread, 0.99), Percentile(Last, 0.5),
              Percentile(Last, 0.99));
  // The rate is Burst over the time from the first call to the last delivery, and frames per
  // second multiplies that by Clients. The per-call figure uses only the time spent issuing.
  std::printf("burst of %d: %.0f broadcasts/s delivered to every client (%.0f frames/s); "
              "Broadcast calls alone %.1f us each\n",
              Burst, Burst / std::chrono::duration<double>(Delivered - Start).count(),
              static_cast<double>(Burst) * Clients / std::chrono::duration<double>(Delivered - Start).count(),
              std::chrono::duration<double, std::micro>(Issued - Start).count() / Burst);

  Server.SetActive(false);
  for (int Socket : Sockets) ::close(Socket);
  return 0;
}
