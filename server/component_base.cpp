/*
 * Delivers each event kind either at once on the producing thread or through a queue per kind that
 * is drained on the main loop. The DoNotify methods filter out destroyed components, null or
 * internal connections and disabled notifications, then copy the payload into a record for
 * Deliver. Drain pops records one at a time and Raise dispatches them to the virtual DoEvent
 * methods. A disconnect ends with HandOver, which frees the connection once. Posted work captures
 * the shared FAlive flag, so drains scheduled before destruction do nothing after it.
 */
#include "server/component_base.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "platform/main_loop.h"
#include "server/connection.h"

namespace {

// Maps an event kind to its slot in FLists; the seven kinds fill its seven entries.
std::size_t Index(TqvrWSEventKind Kind) { return static_cast<std::size_t>(Kind); }

// A handler's error while draining has no caller to go to: it is shown here.
void WriteToStandardError(const char* What) { std::fprintf(stderr, "error: %s\n", What); }

}  // namespace

TqvrWSComponent_Base::TqvrWSComponent_Base() : FAlive(std::make_shared<std::atomic<bool>>(true)) {}

TqvrWSComponent_Base::~TqvrWSComponent_Base() { BeginDestroy(); }

void TqvrWSComponent_Base::BeginDestroy() { *FAlive = false; }

void TqvrWSComponent_Base::SetQueueMessages(bool Value) {
  std::vector<THeld> Held;
  {
    TqvrLockGuard Guard(FHeldLock);
    // Calls made while held items are being raised, for example from a handler, are ignored, and
    // so is setting the value already in place.
    if (FRaisingHeld || Value == FQueueMessages) return;
    FQueueMessages = Value;
    if (Value) return;
    // Held items are moved out under the lock and raised without it, so handlers never run under
    // FHeldLock.
    Held.swap(FHeld);
    FRaisingHeld = true;
  }
  // A local copy of the flag stays readable even if a handler destroys the component; once
  // destruction begins, the remaining held items are dropped.
  auto Alive = FAlive;
  // Texts first, then binaries, each in arrival order.
  for (bool Binary : {false, true})
    for (THeld& Item : Held) {
      if (!*Alive) return;
      if (Item.Binary != Binary) continue;
      try {
        if (Binary) {
          // The handler is checked again at raise time because it may have been cleared since the
          // item was held.
          if (OnBinary) OnBinary(Item.Connection.get(), Item.Payload);
        } else if (OnMessage) {
          OnMessage(Item.Connection.get(), Item.Payload);
        }
      } catch (...) {
        if (!*Alive) return;
        ReportHandlerError(Item.Connection.get(), std::current_exception());
      }
    }
  TqvrLockGuard Guard(FHeldLock);
  FRaisingHeld = false;
}

void TqvrWSComponent_Base::QueueClear() {
  TqvrLockGuard Guard(FHeldLock);
  FHeld.clear();
}

// --- own delivery ---------------------------------------------------------

void TqvrWSComponent_Base::DoNotifyConnect(const TqvrWSConnectionPtr& Connection) {
  // Connects of internal connections, or of connections with NotifyConnection off, raise nothing.
  if (Destroying() || !Connection || Connection->Internal || !Connection->NotifyConnection) return;
  TqvrWSNotifyObject Record;
  Record.Connection = Connection;
  Deliver(TqvrWSEventKind::evConnect, std::move(Record));
}

void TqvrWSComponent_Base::DoNotifyDisconnect(const TqvrWSConnectionPtr& Connection) {
  if (Destroying() || !Connection) return;
  // When no disconnect event is raised, the connection still goes to HandOver so it is freed.
  if (Connection->Internal || !Connection->NotifyDisconnection) {
    HandOver(Connection);
    return;
  }
  TqvrWSNotifyObject Record;
  Record.Connection = Connection;
  Record.Int = Connection->CloseCode();
  Deliver(TqvrWSEventKind::evDisconnect, std::move(Record));
}

void TqvrWSComponent_Base::DoNotifyMessage(const TqvrWSConnectionPtr& Connection, const std::string& Text) {
  if (Destroying() || !Connection || Connection->Internal) return;
  TqvrWSNotifyObject Record;
  Record.Connection = Connection;
  Record.Text = Text;
  Deliver(TqvrWSEventKind::evMessage, std::move(Record));
}

void TqvrWSComponent_Base::DoNotifyBinary(const TqvrWSConnectionPtr& Connection, const std::string& Data) {
  if (Destroying() || !Connection || Connection->Internal) return;
  TqvrWSNotifyObject Record;
  Record.Connection = Connection;
  Record.Stream = Data;
  Deliver(TqvrWSEventKind::evBinary, std::move(Record));
}

void TqvrWSComponent_Base::DoNotifyFragmented(const TqvrWSConnectionPtr& Connection, const std::string& Data,
                                              TOpcode OpCode, bool Continuation) {
  if (Destroying() || !Connection || Connection->Internal) return;
  TqvrWSNotifyObject Record;
  Record.Connection = Connection;
  Record.Stream = Data;
  Record.Int = static_cast<int>(OpCode);
  // The flag travels as "1" or "0" and Raise decodes it by comparing with "1".
  Record.Text1.assign(1, Continuation ? '1' : '0');
  Deliver(TqvrWSEventKind::evFragment, std::move(Record));
}

void TqvrWSComponent_Base::DoNotifyError(const TqvrWSConnectionPtr& Connection, const std::string& Error) {
  if (Destroying() || !Connection || Connection->Internal) return;
  TqvrWSNotifyObject Record;
  Record.Connection = Connection;
  Record.Text = Error;
  Deliver(TqvrWSEventKind::evError, std::move(Record));
}

void TqvrWSComponent_Base::DoNotifyException(const TqvrWSConnectionPtr& Connection, const std::string& Message,
                                             std::exception_ptr E) {
  // A null connection is allowed here, unlike in the other DoNotify methods.
  if (Destroying() || (Connection && Connection->Internal)) return;
  TqvrWSNotifyObject Record;
  Record.Connection = Connection;
  Record.Text = Message;
  Record.RawException = std::move(E);
  Deliver(TqvrWSEventKind::evException, std::move(Record));
}

void TqvrWSComponent_Base::Deliver(TqvrWSEventKind Kind, TqvrWSNotifyObject Record) {
  TwsNotifyEvent Mode = NotifyEvents();
  // Without a main loop, even the queued modes raise on the calling thread.
  if (Mode == TwsNotifyEvent::neNoSync || !platform::HasMainLoop()) {
    // Kept so that HandOver still has the connection when the handler throws; the error is then
    // re-thrown to the producer after the handover.
    TqvrWSConnectionPtr Connection = Record.Connection;
    if (Kind != TqvrWSEventKind::evDisconnect) {
      Raise(Kind, Record);
      return;
    }
    // The object goes to deferred freeing whatever the handler does.
    try {
      Raise(Kind, Record);
    } catch (...) {
      HandOver(Connection);
      throw;
    }
    HandOver(Connection);
    return;
  }

  TEventList& List = FLists[Index(Kind)];
  {
    TqvrLockGuard Guard(List.Lock);
    List.Records.push_back(std::move(Record));
  }
  platform::TMainLoop& Loop = platform::MainLoop();
  auto Alive = FAlive;
  // Asynchronous delivery posts a drain and returns at once; the drain checks Alive before
  // touching this component.
  if (Mode == TwsNotifyEvent::neAsynchronous) {
    Loop.Post([this, Alive, Kind] {
      if (*Alive) Drain(Kind);
    });
    return;
  }
  // neSynchronous.
  if (Loop.IsMainThread()) {
    Drain(Kind);
    return;
  }
  struct TWait {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
  };
  // Shared, so the posted task can still set Finished after the producer has stopped waiting.
  auto Wait = std::make_shared<TWait>();
  Loop.Post([this, Alive, Kind, Wait] {
    if (*Alive) Drain(Kind);
    std::lock_guard Guard(Wait->Lock);
    Wait->Finished = true;
    Wait->Done.notify_all();
  });
  // A deactivating server joins this thread: stop waiting then, the drain stays posted.
  std::unique_lock Guard(Wait->Lock);
  // Polls every 10 ms so an abort or a stopped loop releases the producer; the record then stays
  // queued for the posted drain.
  while (!Wait->Done.wait_for(Guard, std::chrono::milliseconds(10), [&] { return Wait->Finished; }))
    if (AbortSynchronousWaits() || Loop.Stopped()) return;
}

void TqvrWSComponent_Base::Drain(TqvrWSEventKind Kind) {
  auto Alive = FAlive;
  TEventList& List = FLists[Index(Kind)];
  {
    TqvrLockGuard Guard(List.Lock);
    // A drain of this kind runs further up this thread (a handler processed the
    // call queue): it raises what waits, in order.
    if (List.Draining) return;
    // Only one drain per kind runs at a time, so records are raised in arrival order even when
    // drains are posted more than once.
    List.Draining = true;
  }
  // The lock is not held while a handler runs, so producers never wait for the
  // application; the draining flag keeps one drain per kind, so order holds.
  for (;;) {
    TqvrWSNotifyObject Record;
    {
      TqvrLockGuard Guard(List.Lock);
      if (List.Records.empty()) {
        List.Draining = false;
        return;
      }
      Record = std::move(List.Records.front());
      List.Records.pop_front();
    }
    try {
      Raise(Kind, Record);
    } catch (...) {
      // The record is gone already: a failing handler never blocks the ones behind it.
      if (!*Alive) return;
      ReportHandlerError(Record.Connection.get(), std::current_exception());
    }
    if (!*Alive) return;
    // Each raised disconnect is handed over right after its handler, and errors in HandOver are
    // swallowed so the queue keeps draining.
    if (Kind == TqvrWSEventKind::evDisconnect) {
      try {
        HandOver(Record.Connection);
      } catch (...) {
      }
    }
  }
}

void TqvrWSComponent_Base::Raise(TqvrWSEventKind Kind, TqvrWSNotifyObject& Record) {
  TqvrWSConnection* Connection = Record.Connection.get();
  switch (Kind) {
    case TqvrWSEventKind::evConnect:
      DoEventConnect(Connection);
      break;
    case TqvrWSEventKind::evDisconnect:
      DoEventDisconnect(Connection, Record.Int);
      break;
    case TqvrWSEventKind::evMessage:
      DoEventMessage(Connection, Record.Text);
      break;
    case TqvrWSEventKind::evBinary:
      DoEventBinary(Connection, Record.Stream);
      break;
    case TqvrWSEventKind::evFragment:
      DoEventFragmented(Connection, Record.Stream, static_cast<TOpcode>(Record.Int), Record.Text1 == "1");
      break;
    case TqvrWSEventKind::evError:
      DoEventError(Connection, Record.Text);
      break;
    case TqvrWSEventKind::evException: {
      // With no stored exception, the handler gets a runtime_error built from the message text.
      if (!Record.RawException) {
        DoEventException(Connection, std::runtime_error(Record.Text));
        break;
      }
      try {
        std::rethrow_exception(Record.RawException);
      } catch (const std::exception& E) {
        // An exception with an empty what(), or one that is not a std::exception, is replaced by
        // the message text.
        if (*E.what() == '\0')
          DoEventException(Connection, std::runtime_error(Record.Text));
        else
          DoEventException(Connection, E);
      } catch (...) {
        DoEventException(Connection, std::runtime_error(Record.Text));
      }
      break;
    }
  }
}

// Errors go to OnException first. If OnException itself throws a std::exception, its text and then
// the original text are both written to stderr. Any other error reaches OnException as "unknown
// exception" and, if that fails, goes to stderr.
void TqvrWSComponent_Base::ReportHandlerError(TqvrWSConnection* Connection, std::exception_ptr Error) {
  std::string Text = "unknown exception";
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& E) {
    Text = E.what();
    if (OnException) {
      try {
        OnException(Connection, E);
        return;
      } catch (const std::exception& Inner) {
        WriteToStandardError(Inner.what());
      } catch (...) {
        WriteToStandardError("unknown exception");
      }
    }
  } catch (...) {
    if (OnException) {
      try {
        OnException(Connection, std::runtime_error(Text));
        return;
      } catch (...) {
      }
    }
  }
  WriteToStandardError(Text.c_str());
}

void TqvrWSComponent_Base::HandOver(const TqvrWSConnectionPtr& Connection) {
  // The Freed flag makes the handover happen at most once for each connection.
  if (!Connection || Connection->Freed) return;
  DoFreeConnection(Connection);
}

void TqvrWSComponent_Base::DoFreeConnection(const TqvrWSConnectionPtr& Connection) { Connection->Freed = true; }

// --- raising ----------------------------------------------------------------

void TqvrWSComponent_Base::DoEventConnect(TqvrWSConnection* Connection) {
  if (OnConnect) OnConnect(Connection);
}

void TqvrWSComponent_Base::DoEventDisconnect(TqvrWSConnection* Connection, int Code) {
  if (OnDisconnect) OnDisconnect(Connection, Code);
}

void TqvrWSComponent_Base::DoEventMessage(TqvrWSConnection* Connection, const std::string& Text) {
  RaiseMessage(Connection, Text);
}

void TqvrWSComponent_Base::DoEventBinary(TqvrWSConnection* Connection, const std::string& Data) {
  RaiseBinary(Connection, Data);
}

void TqvrWSComponent_Base::DoEventFragmented(TqvrWSConnection* Connection, const std::string& Data, TOpcode OpCode,
                                             bool Continuation) {
  if (OnFragmented) OnFragmented(Connection, Data, OpCode, Continuation);
}

void TqvrWSComponent_Base::DoEventError(TqvrWSConnection* Connection, const std::string& Error) {
  if (OnError) OnError(Connection, Error);
}

void TqvrWSComponent_Base::DoEventException(TqvrWSConnection* Connection, const std::exception& E) {
  if (OnException) OnException(Connection, E);
}

void TqvrWSComponent_Base::RaiseMessage(TqvrWSConnection* Connection, const std::string& Text) {
  // Messages without a handler are neither held nor raised.
  if (!OnMessage) return;
  {
    TqvrLockGuard Guard(FHeldLock);
    if (FQueueMessages) {
      // The held item takes shared ownership of the connection, which keeps it alive until the
      // item is released; this requires the connection to be owned by a shared_ptr.
      FHeld.push_back({false, Connection ? Connection->shared_from_this() : nullptr, Text});
      return;
    }
  }
  OnMessage(Connection, Text);
}

void TqvrWSComponent_Base::RaiseBinary(TqvrWSConnection* Connection, const std::string& Data) {
  if (!OnBinary) return;
  {
    TqvrLockGuard Guard(FHeldLock);
    if (FQueueMessages) {
      FHeld.push_back({true, Connection ? Connection->shared_from_this() : nullptr, Data});
      return;
    }
  }
  OnBinary(Connection, Data);
}
