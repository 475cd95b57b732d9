#pragma once
// Event properties of the server and of the protocol components, and their
// delivery: at once on the producing thread (neNoSync), or queued per event kind
// and drained on the main thread (neAsynchronous, neSynchronous).
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/sync/critical_section.h"
#include "server/sync/notify_event.h"
#include "server/ws_types.h"

class TqvrWSConnection;
using TqvrWSConnectionPtr = std::shared_ptr<TqvrWSConnection>;

// One queued event. Owns copies of the payload; keeps the connection alive until
// the event has been raised.
struct TqvrWSNotifyObject {
  TqvrWSConnectionPtr Connection;
  int Int = 0;            // close code or opcode
  std::string Text;       // text, error text, exception message
  std::string Text1;      // fragment continuation: "1" or "0"
  std::string Stream;     // binary data or fragment bytes
  std::exception_ptr RawException;
};

enum class TqvrWSEventKind { evConnect, evDisconnect, evMessage, evBinary, evFragment, evError, evException };

class TqvrWSComponent_Base {
public:
  TqvrWSComponent_Base();
  virtual ~TqvrWSComponent_Base();
  TqvrWSComponent_Base(const TqvrWSComponent_Base&) = delete;
  TqvrWSComponent_Base& operator=(const TqvrWSComponent_Base&) = delete;

  // Raised per NotifyEvents; handlers get a connection pointer valid for the call.
  std::function<void(TqvrWSConnection* Connection)> OnConnect;
  std::function<void(TqvrWSConnection* Connection, int Code)> OnDisconnect;
  std::function<void(TqvrWSConnection* Connection, const std::string& Text)> OnMessage;
  std::function<void(TqvrWSConnection* Connection, const std::string& Data)> OnBinary;
  std::function<void(TqvrWSConnection* Connection, const std::string& Data, TOpcode OpCode, bool Continuation)>
      OnFragmented;
  std::function<void(TqvrWSConnection* Connection, const std::string& Error)> OnError;
  // Also receives the errors of handlers that raised while a queued event was drained.
  std::function<void(TqvrWSConnection* Connection, const std::exception& E)> OnException;

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  virtual void SetNotifyEvents(TwsNotifyEvent Value) { FNotifyEvents = Value; }

  // While True, message and binary events that have a handler are held in order;
  // switching to False raises the held texts, then the held binaries. Main thread.
  bool QueueMessages() const { return FQueueMessages; }
  void SetQueueMessages(bool Value);
  void QueueClear();

  bool Destroying() const { return !*FAlive; }

  // Own delivery of each event kind; any thread. The payload is copied into the
  // queued record. Nothing happens while the component is being destroyed.
  virtual void DoNotifyConnect(const TqvrWSConnectionPtr& Connection);
  virtual void DoNotifyDisconnect(const TqvrWSConnectionPtr& Connection);
  virtual void DoNotifyMessage(const TqvrWSConnectionPtr& Connection, const std::string& Text);
  virtual void DoNotifyBinary(const TqvrWSConnectionPtr& Connection, const std::string& Data);
  virtual void DoNotifyFragmented(const TqvrWSConnectionPtr& Connection, const std::string& Data, TOpcode OpCode,
                                  bool Continuation);
  virtual void DoNotifyError(const TqvrWSConnectionPtr& Connection, const std::string& Error);
  // Connection may be null. E may be null: the handler then gets an exception made
  // from Message.
  virtual void DoNotifyException(const TqvrWSConnectionPtr& Connection, const std::string& Message,
                                 std::exception_ptr E);

protected:
  // The handling of each event on the delivery thread; by default they raise the
  // On... events. Protocol components replace them.
  virtual void DoEventConnect(TqvrWSConnection* Connection);
  virtual void DoEventDisconnect(TqvrWSConnection* Connection, int Code);
  virtual void DoEventMessage(TqvrWSConnection* Connection, const std::string& Text);
  virtual void DoEventBinary(TqvrWSConnection* Connection, const std::string& Data);
  virtual void DoEventFragmented(TqvrWSConnection* Connection, const std::string& Data, TOpcode OpCode,
                                 bool Continuation);
  virtual void DoEventError(TqvrWSConnection* Connection, const std::string& Error);
  virtual void DoEventException(TqvrWSConnection* Connection, const std::exception& E);

  // Takes a closed connection after its disconnect event: the server keeps it for
  // its deferred-free timer, a protocol component hands it to its server. The
  // default marks it freed and lets it go.
  virtual void DoFreeConnection(const TqvrWSConnectionPtr& Connection);

  // Derived destructors call this first: events stop, posted drains find nothing.
  void BeginDestroy();
  // False once destruction began; for callbacks that may outlive the component.
  std::shared_ptr<const std::atomic<bool>> AliveToken() const { return FAlive; }
  // True while something in this process must keep synchronous producers from
  // waiting on the main thread (deactivation joins their threads). Derived
  // servers override.
  virtual bool AbortSynchronousWaits() const { return Destroying(); }

private:
  struct TEventList {
    TqvrCriticalSection Lock;
    std::deque<TqvrWSNotifyObject> Records;
    bool Draining = false;
  };
  struct THeld {
    bool Binary = false;
    TqvrWSConnectionPtr Connection;
    std::string Payload;
  };

  void Deliver(TqvrWSEventKind Kind, TqvrWSNotifyObject Record);
  void Raise(TqvrWSEventKind Kind, TqvrWSNotifyObject& Record);
  void Drain(TqvrWSEventKind Kind);
  void ReportHandlerError(TqvrWSConnection* Connection, std::exception_ptr Error);
  void HandOver(const TqvrWSConnectionPtr& Connection);
  void RaiseMessage(TqvrWSConnection* Connection, const std::string& Text);
  void RaiseBinary(TqvrWSConnection* Connection, const std::string& Data);

  std::shared_ptr<std::atomic<bool>> FAlive;
  std::atomic<TwsNotifyEvent> FNotifyEvents{TwsNotifyEvent::neAsynchronous};
  TEventList FLists[7];
  bool FQueueMessages = false;
  bool FRaisingHeld = false;
  std::vector<THeld> FHeld;
  TqvrCriticalSection FHeldLock;
};
