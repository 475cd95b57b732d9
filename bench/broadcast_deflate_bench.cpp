// Broadcast with and without permessage-deflate: a quotes record text (the
// program's update message, prices changing from one broadcast to the next)
// broadcast by the server to 1,000 WebSocket clients on loopback that offer
// "permessage-deflate; client_max_window_bits", once with the extension enabled
// on the server and once without.
//
//   broadcast_deflate_bench [--clients N] [--burst B] [--deflate-burst D]
//
// For each mode: B (uncompressed) or D (compressed; each message costs a deflate
// stream per connection, so fewer) broadcasts back to back; reports the bytes on the wire per
// broadcast and client (frame head included), their total over all clients, and
// broadcasts per second until every client has received all of them. One
// client's frames are inflated here and compared with the texts sent, so the
// figures are for a stream that decodes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/ws_server.h"

namespace {

using TClock = std::chrono::steady_clock;

void RaiseDescriptorLimit() {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
  }
}

// Connects and completes the handshake; returns the socket and the response head.
int OpenClient(int Port, std::string& Head) {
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
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n";
  if (::send(Socket, Request.data(), Request.size(), 0) != static_cast<ssize_t>(Request.size())) std::exit(1);
  Head.clear();
  char C;
  while (Head.size() < 4 || Head.compare(Head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(Socket, &C, 1, 0) != 1) std::exit(1);
    Head += C;
  }
  if (Head.compare(0, 12, "HTTP/1.1 101") != 0) std::exit(1);
  return Socket;
}

// Reads every client's frames with one epoll thread: counts frames and bytes;
// client 0's payloads are kept for the check.
class TReaders {
public:
  explicit TReaders(const std::vector<int>& Sockets)
      : FSockets(Sockets), FBuffers(Sockets.size()), FCount(Sockets.size(), 0) {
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
  // Waits until every client has Messages frames, at most Limit; false on time-out.
  bool WaitFor(int Messages, std::chrono::seconds Limit) {
    std::unique_lock Guard(FLock);
    return FDone.wait_for(Guard, Limit, [&] { return FComplete == FSockets.size() && FTarget == Messages; }) ||
           FTarget != Messages;
  }
  void Expect(int Messages) {
    std::lock_guard Guard(FLock);
    FTarget = Messages;
  }
  std::uint64_t Bytes() const { return FBytes; }
  // Client 0's frames: the first head byte and the payload.
  std::vector<std::pair<unsigned char, std::string>> FirstClientFrames() {
    std::lock_guard Guard(FLock);
    return FFirst;
  }

private:
  void Run() {
    std::vector<epoll_event> Events(256);
    char Chunk[65536];
    while (!FStop) {
      int Ready = epoll_wait(FEpoll, Events.data(), static_cast<int>(Events.size()), 50);
      for (int E = 0; E < Ready; ++E) {
        std::size_t Client = Events[static_cast<std::size_t>(E)].data.u64;
        ssize_t Got = ::recv(FSockets[Client], Chunk, sizeof Chunk, MSG_DONTWAIT);
        if (Got <= 0) continue;
        FBytes += static_cast<std::uint64_t>(Got);
        std::string& Buffer = FBuffers[Client];
        Buffer.append(Chunk, static_cast<std::size_t>(Got));
        std::size_t At = 0;
        for (;;) {  // unmasked server frames: 7-bit or 16-bit lengths here
          if (Buffer.size() - At < 2) break;
          std::size_t Length = static_cast<unsigned char>(Buffer[At + 1]) & 0x7F;
          std::size_t Head = 2;
          if (Length == 126) {
            if (Buffer.size() - At < 4) break;
            Length = (static_cast<unsigned char>(Buffer[At + 2]) << 8) | static_cast<unsigned char>(Buffer[At + 3]);
            Head = 4;
          }
          if (Buffer.size() - At < Head + Length) break;
          std::lock_guard Guard(FLock);
          if (Client == 0) FFirst.emplace_back(static_cast<unsigned char>(Buffer[At]), Buffer.substr(At + Head, Length));
          At += Head + Length;
          if (++FCount[Client] == FTarget && ++FComplete == FSockets.size()) FDone.notify_all();
        }
        Buffer.erase(0, At);
      }
    }
  }

  std::vector<int> FSockets;
  std::vector<std::string> FBuffers;
  std::vector<int> FCount;
  std::vector<std::pair<unsigned char, std::string>> FFirst;
  std::size_t FComplete = 0;
  int FTarget = -1;
  std::atomic<std::uint64_t> FBytes{0};
  std::mutex FLock;
  std::condition_variable FDone;
  std::atomic<bool> FStop{false};
  int FEpoll = -1;
  std::thread FThread;
};

// The program's update message for quote Id, prices moved by Step.
std::string RecordText(int Id, unsigned Step) {
  static const char* const Names[] = {"Adidas", "Allianz", "BASF", "Bayer", "Beiersdorf", "BMW", "Continental",
                                      "Daimler", "Deutsche Bank", "Deutsche Boerse"};
  unsigned Seed = Step * 2654435761u + static_cast<unsigned>(Id) * 40503u;
  auto Price = [&](int Base) {
    Seed = Seed * 1103515245u + 12345u;
    int Cents = Base * 100 + static_cast<int>((Seed >> 8) % 2000) - 1000;
    char Text[32];
    std::snprintf(Text, sizeof Text, "\"%d,%02d\"", Cents / 100, Cents % 100);
    return std::string(Text);
  };
  int Base = 40 + Id * 7;
  std::string Text = "{\"jsonrpc\":\"2.0\",\"result\":{\"method\":\"qvr@dataset\",\"channel\":\"qvr@dataset@update\","
                     "\"updatemode\":\"upWhereAll\",\"dataset_name\":\"cdsQuotes\",\"dataset_recno\":" +
                     std::to_string(Id) + ",\"dataset_encode_base64\":false,\"dataset\":{\"ID\":" + std::to_string(Id) +
                     ",\"NAME\":\"" + Names[(Id - 1) % 10] + "\",\"EXCHANGE\":\"Xetra Frankfurt\",\"OPEN\":" +
                     Price(Base) + ",\"HIGH\":" + Price(Base) + ",\"LOW\":" + Price(Base) + ",\"LAST\":" +
                     Price(Base) + ",\"CHANGE\":\"" + std::to_string(Step % 5) + ",00\"}}}";
  return Text;
}

// Inflates client 0's frames with one context over the whole stream and
// compares them with the texts sent; the number of mismatches.
int CheckFirstClient(const std::vector<std::pair<unsigned char, std::string>>& Frames,
                     const std::vector<std::string>& Texts, bool Deflate) {
  z_stream Stream{};
  inflateInit2(&Stream, -15);
  int Wrong = Frames.size() == Texts.size() ? 0 : 1;
  for (std::size_t I = 0; I < Frames.size() && I < Texts.size(); ++I) {
    const auto& [First, Payload] = Frames[I];
    bool Compressed = (First & 0x40) != 0;
    if (Compressed != Deflate) {
      ++Wrong;
      continue;
    }
    std::string Text = Payload;
    if (Compressed) {
      std::string In = Payload + std::string("\x00\x00\xff\xff", 4);
      Text.clear();
      Stream.next_in = reinterpret_cast<Bytef*>(In.data());
      Stream.avail_in = static_cast<uInt>(In.size());
      char Out[4096];
      do {
        Stream.next_out = reinterpret_cast<Bytef*>(Out);
        Stream.avail_out = sizeof Out;
        int Result = inflate(&Stream, Z_SYNC_FLUSH);
        if (Result != Z_OK && Result != Z_BUF_ERROR) break;
        Text.append(Out, sizeof Out - Stream.avail_out);
      } while (Stream.avail_out == 0);
    }
    if (Text != Texts[I]) ++Wrong;
  }
  inflateEnd(&Stream);
  return Wrong;
}

void RunMode(bool Deflate, int Clients, int Burst, const std::vector<std::string>& Texts) {
  TqvrWebSocketServer Server;
  Server.Bindings = {{"127.0.0.1", 0, 4}};
  Server.SetNotifyEvents(TwsNotifyEvent::neNoSync);  // no main loop here
  Server.Extensions.PerMessage_Deflate.Enabled = Deflate;
  std::atomic<int> Connected{0};
  Server.OnConnect = [&](TqvrWSConnection*) { ++Connected; };
  Server.SetActive(true);
  const int Port = Server.BoundPorts().front();

  std::vector<int> Sockets;
  std::string Head, Negotiated = "none";
  for (int I = 0; I < Clients; ++I) {
    Sockets.push_back(OpenClient(Port, Head));
    if (I == 0) {
      std::size_t At = Head.find("Sec-WebSocket-Extensions: ");
      if (At != std::string::npos) Negotiated = Head.substr(At + 26, Head.find("\r\n", At) - At - 26);
    }
  }
  while (Connected < Clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  TReaders Readers(Sockets);
  Readers.Expect(Burst);
  TClock::time_point Start = TClock::now();
  for (int B = 0; B < Burst; ++B) Server.Broadcast(Texts[static_cast<std::size_t>(B)]);
  TClock::time_point Issued = TClock::now();
  bool Complete = Readers.WaitFor(Burst, std::chrono::seconds(120));
  TClock::time_point Delivered = TClock::now();
  double Seconds = std::chrono::duration<double>(Delivered - Start).count();
  std::uint64_t Bytes = Readers.Bytes();
  int Wrong = CheckFirstClient(Readers.FirstClientFrames(), Texts, Deflate);

  std::printf("%-18s %d broadcasts, negotiated: %s\n", Deflate ? "permessage-deflate" : "uncompressed", Burst,
              Negotiated.c_str());
  std::printf("  %s; wire bytes per broadcast per client %.1f (all clients %.0f); %.2f broadcasts/s "
              "(%.0f frames/s); Broadcast calls alone %.1f us each; client 0 frames that did not decode: %d\n",
              Complete ? "complete" : "TIMED OUT", static_cast<double>(Bytes) / Burst / Clients,
              static_cast<double>(Bytes) / Burst, Burst / Seconds, static_cast<double>(Burst) * Clients / Seconds,
              std::chrono::duration<double, std::micro>(Issued - Start).count() / Burst, Wrong);

  Server.SetActive(false);
  for (int Socket : Sockets) ::close(Socket);
}

}  // namespace

int main(int argc, char** argv) {
  int Clients = 1000, Burst = 500, DeflateBurst = 20;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int I = 1; I + 1 < argc; I += 2) {
    std::string Name = argv[I];
    int Value = std::atoi(argv[I + 1]);
    if (Name == "--clients") Clients = Value;
    if (Name == "--burst") Burst = Value;
    if (Name == "--deflate-burst") DeflateBurst = Value;
  }
  RaiseDescriptorLimit();

  std::vector<std::string> Texts;
  std::size_t Total = 0;
  for (int B = 0; B < Burst; ++B) {
    Texts.push_back(RecordText(B % 20 + 1, static_cast<unsigned>(B / 20)));
    Total += Texts.back().size();
  }
  std::printf("clients %d, record texts of %.1f bytes on average\n", Clients, static_cast<double>(Total) / Burst);
  RunMode(false, Clients, Burst, Texts);
  Texts.resize(static_cast<std::size_t>(std::min(Burst, DeflateBurst)));
  RunMode(true, Clients, static_cast<int>(Texts.size()), Texts);
  return 0;
}
