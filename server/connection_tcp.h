#pragma once
// A connection bound to an accepted TCP socket: reading frames from it through
// the frame readers, writing frames to it, pings and pongs, closing and dropping.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "server/connection.h"
#include "server/frame_reader.h"
#include "server/frame_writer.h"
#include "server/hixie76_reader.h"
#include "server/queue.h"
#include "server/transport.h"

class TqvrWSConnectionTCP : public TqvrWSConnection, private TqvrWSFrameHandler {
public:
  // Call on the connection's own thread: it becomes the thread that reads.
  explicit TqvrWSConnectionTCP(std::shared_ptr<TqvrTCPConnection> Transport);
  ~TqvrWSConnectionTCP() override;

  TqvrTCPConnection& TCP() const { return *FTCP; }
  bool Connected() const { return FTCP && FTCP->Connected(); }
  // True on the thread that reads this connection.
  bool IsOwnThread() const { return std::this_thread::get_id() == FOwnThread; }

  // --- writing, any thread ---------------------------------------------------------
  void WriteData(std::string_view aText, int aSize = 0, TwsStreaming aStreaming = TwsStreaming::stmNone) override;
  void WriteData(TqvrWSBinary aStream, int aSize = 0, TwsStreaming aStreaming = TwsStreaming::stmNone) override;
  // Empties the received-text slot, sends aText, then waits up to aTimeOut ms for a
  // text message to arrive; returns it, or empty when the time ran out.
  std::string WriteAndWaitData(std::string_view aText, int aTimeOut);
  // One frame of the given opcode; More leaves FIN clear. Hold Lock() around
  // several to keep them together. Throw "Error writing message %s.".
  void DoWriteText(std::string_view Text, TOpcode OpCode, bool More);
  void DoWriteStream(std::string_view Data, TOpcode OpCode, bool More);
  // Data cut into frames of Size bytes, all written under the write lock.
  void DoWriteFragmented(std::string_view Data, TOpcode OpCode, std::size_t Size, bool ContinueOnly);
  void DoWriteHixie76(std::string_view Text);
  // Frame bytes encoded once for many connections (a broadcast).
  void WriteFrame(const std::shared_ptr<const std::string>& Frame);
  // True when a frame encoded for any plain RFC 6455 or Hixie-76 connection fits this
  // one: no compression, no queue, no masking.
  bool SharesFrames() const;

  // --- queues (see QueueOptions) ------------------------------------------------------
  // The queue of a level, made on first use; none for qmNone. Any thread.
  TqvrQueueList* QueueLevel0() { return Queue(TwsQueueMsgLevels::qmLevel0); }
  TqvrQueueList* QueueLevel1() { return Queue(TwsQueueMsgLevels::qmLevel1); }
  TqvrQueueList* QueueLevel2() { return Queue(TwsQueueMsgLevels::qmLevel2); }
  // True when any made queue holds an item. Any thread.
  bool HasQueuedItems();
  // Writes what waits in levels 0, 1 and 2, in that order, when Enabled. The
  // connection's own thread; a write error ends the flush and drops its rest.
  void FlushQueues();

  // --- keep-alive ------------------------------------------------------------------
  // Sends a ping carrying aText (at most 125 bytes) and notes it as pending.
  void Ping(std::string_view aText);
  // Pings, then waits up to aTimeOut ms for Pong to equal aText.
  bool Ping(std::string_view aText, int aTimeOut);
  virtual void DoPing(std::string_view aText);
  std::size_t PendingPings() const;

  // --- closing -----------------------------------------------------------------------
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
  void DoDisconnect(const std::string& Message, int Code) override;
  bool DisconnectUnderway() const { return FDoDisconnect.load(); }

  // Bytes written as they are (plain HTTP answers), counted in SendBytes. Any thread.
  void WriteRaw(std::string_view Bytes);

  // --- reading, on the connection's thread ----------------------------------------------
  // The opening handshake while not Enabled; then frames as long as data keeps
  // coming. aRequireMask False reads unmasked frames too.
  virtual void DoReadData(bool aRequireMask);
  virtual void DoHandshake() = 0;

protected:
  std::shared_ptr<TqvrTCPConnection> FTCP;
  std::thread::id FOwnThread;

private:
  // Outcomes of the frame readers.
  void DoReceiveText(const std::string& Text) override;
  void DoReceiveBinary(const std::string& Data) override;
  void DoReceiveFragment(const std::string& Data, TOpcode OpCode, bool Continuation) override;
  void DoReceivePing(const std::string& Payload) override;
  void DoReceivePong(const std::string& Payload) override;
  void DoReceiveHixie76Close() override;
  bool ReadingStopped() const override { return !Connected() || Disconnected(); }

  // Writes Bytes under the write lock, turning a transport failure into the
  // connection's write error.
  void Send(std::string_view Bytes);
  void TakeCloseFromReader();
  // The immediate writes, bypassing the queues.
  void WriteTextNow(std::string_view aText, int aSize, TwsStreaming aStreaming);
  void WriteStreamNow(std::string_view aStream, int aSize, TwsStreaming aStreaming);
  TqvrQueueList* Queue(TwsQueueMsgLevels Level);
  // Appends to the level's queue and wakes the connection's thread.
  void Enqueue(TwsQueueMsgLevels Level, std::unique_ptr<TqvrQueueObject> Item);
  void DiscardQueues() override;

  std::atomic<bool> FDoDisconnect{false};
  TqvrWSFrameWriter FWriter;  // under Lock(): compression keeps history
  std::unique_ptr<TqvrWSFrameReader> FReader;
  std::unique_ptr<TqvrWSHixie76Reader> FHixieReader;
  struct TPing {
    std::string Text;
    platform::TDateTime Date;
  };
  std::mutex FQueuesLock;  // making the queues
  std::unique_ptr<TqvrQueueList> FQueues[3];
  mutable std::mutex FPingLock;
  std::deque<TPing> FQueuePingList;
};
