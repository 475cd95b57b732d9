#pragma once
// A connection bound to an accepted TCP socket: closing and dropping it, and the
// frame reading and writing over the socket.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "server/connection.h"
#include "server/transport.h"

class TqvrWSConnectionTCP : public TqvrWSConnection {
public:
  // Call on the connection's own thread: it becomes the thread that reads.
  explicit TqvrWSConnectionTCP(std::shared_ptr<TqvrTCPConnection> Transport);

  TqvrTCPConnection& TCP() const { return *FTCP; }
  bool Connected() const { return FTCP && FTCP->Connected(); }
  // True on the thread that reads this connection.
  bool IsOwnThread() const { return std::this_thread::get_id() == FOwnThread; }

  void WriteData(std::string_view aText, int aSize = 0, TwsStreaming aStreaming = TwsStreaming::stmNone) override;
  void WriteData(TqvrWSBinary aStream, int aSize = 0, TwsStreaming aStreaming = TwsStreaming::stmNone) override;
  void Close(int aCloseCode = 1000) override;
  void Disconnect(int aCloseCode = 1000) override;
  void DisconnectPeer() override;

  // The error path's close: no close frame; a no-op beyond marking Disconnected
  // when a disconnect is underway or the connection is closing already.
  void Drop();
  // Marks Disconnected; clears the input on the own thread; on RFC 6455 writes a
  // close frame carrying Code.
  virtual void DoClose(int Code);
  // The single path of protocol errors and closes: a no-op when a disconnect is
  // underway; with CleanDisconnect a close frame first; drops the socket; then
  // raises TqvrWSException(Message, Code) when Message is not empty and
  // RaiseDisconnectExceptions is set.
  virtual void DoDisconnect(const std::string& Message, int Code);
  bool DisconnectUnderway() const { return FDoDisconnect.load(); }

  // Bytes written as they are (plain HTTP answers), counted in SendBytes. Any thread.
  void WriteRaw(std::string_view Bytes);

  // The read step, on the connection's thread: the opening handshake while not
  // Enabled, then frames as long as data keeps coming.
  virtual void DoReadData(bool aRequireMask);
  virtual void DoHandshake() = 0;

protected:
  std::shared_ptr<TqvrTCPConnection> FTCP;
  std::thread::id FOwnThread;
  std::atomic<bool> FDoDisconnect{false};
  int FHixieState = 0;
};
