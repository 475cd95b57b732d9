// The registry operations over the open connections: lookups, writing to one
// connection or to many, closing all of them.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/date_time.h"
#include "platform/text.h"
#include "server/frame_writer.h"
#include "server/guid_list.h"
#include "server/server_base.h"

namespace {

using platform::SameText;

// Turns a captured exception into text for ExceptionPath: what() for a std::exception, fixed text
// for anything else.
std::string ExceptionText(std::exception_ptr Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Returns the list with its lock held; every call must be paired with UnLockList, and the
// reference is not used after that.
std::vector<std::shared_ptr<TqvrTCPConnection>>& TqvrWSServer_Base::LockList() {
  return Listener().Connections().LockList();
}

void TqvrWSServer_Base::UnLockList() { Listener().Connections().UnlockList(); }

int TqvrWSServer_Base::Count() { return static_cast<int>(Listener().Connections().Count()); }

TqvrWSConnectionPtr TqvrWSServer_Base::GetConnectionByIndex(int Index) {
  // A negative index throws, while an index past the end returns null instead.
  if (Index < 0) throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
  auto List = Listener().Connections().Locked();
  if (static_cast<std::size_t>(Index) >= List->size()) return nullptr;
  // Yields null for an entry whose Data is unset, either before TCPConnect stores the connection
  // or after a disconnect resets it.
  return ConnectionOf(*(*List)[static_cast<std::size_t>(Index)]);
}

TqvrWSConnectionPtr TqvrWSServer_Base::GetConnectionByGuid(std::string_view aGuid) {
  // With the index on, the lookup goes to IndexFind. Otherwise it scans a snapshot in a linear
  // pass, with an exact, case-sensitive Guid comparison.
  if (Optimizations.Connections.Enabled) return IndexFind(aGuid);
  for (const TqvrWSConnectionPtr& Connection : ConnectionList())
    if (Connection->Guid() == aGuid) return Connection;
  return nullptr;
}

// The snapshot is copied under the lock, so callers can write to the connections without holding
// it. TCP entries with no connection are skipped.
std::vector<TqvrWSConnectionPtr> TqvrWSServer_Base::ConnectionList() {
  std::vector<TqvrWSConnectionPtr> Result;
  auto List = Listener().Connections().Locked();
  Result.reserve(List->size());
  for (const auto& TCP : *List)
    if (auto Connection = ConnectionOf(*TCP)) Result.push_back(std::move(Connection));
  return Result;
}

bool TqvrWSServer_Base::WriteData(std::string_view aGuid, std::string_view aMessage) {
  TqvrWSConnectionPtr Connection = GetConnectionByGuid(aGuid);
  // A missing connection, one whose handshake has not finished, or one that is closing all give
  // false and not an exception.
  if (!Connection || !Connection->Enabled() || Connection->Disconnected()) return false;
  try {
    // Size 0 with stmNone sends one whole text message.
    Connection->WriteData(aMessage, 0, TwsStreaming::stmNone);
    return true;
  } catch (const std::exception& E) {
    // A write error is passed to ErrorPath and reported as false, so the caller never sees the
    // exception.
    ErrorPath(Connection, E.what());
    return false;
  }
}

bool TqvrWSServer_Base::WriteData(std::string_view aGuid, TqvrWSBinary aStream, int aSize, TwsStreaming aStreaming) {
  TqvrWSConnectionPtr Connection = GetConnectionByGuid(aGuid);
  if (!Connection || !Connection->Enabled() || Connection->Disconnected()) return false;
  try {
    Connection->WriteData(aStream, aSize, aStreaming);
    return true;
  } catch (const std::exception& E) {
    ErrorPath(Connection, E.what());
    return false;
  }
}

template <typename TWrite>
void TqvrWSServer_Base::Offer(std::string_view aChannel, std::string_view aProtocol, std::string_view Exclude,
                              std::string_view Include, TWrite&& Write) {
  // A Guid on both lists is skipped, because Exclude is checked first; an empty Include lets every
  // connection through.
  const std::vector<std::string> Excluded = SplitGuidList(Exclude);
  const std::vector<std::string> Included = SplitGuidList(Include);
  // Targets are copied under the lock and written to after it is released.
  std::vector<TqvrWSConnectionPtr> Targets;
  // On the channel index path the targets are already channel members, so the Subscribed test
  // below is skipped. Otherwise the whole list is walked from its end.
  const bool FromChannelIndex = !aChannel.empty() && Optimizations.Channels.Enabled;
  if (FromChannelIndex) {
    Targets = ChannelMembers(aChannel);
  } else {
    auto List = Listener().Connections().Locked();
    Targets.reserve(List->size());
    for (auto It = List->rbegin(); It != List->rend(); ++It)
      if (auto Connection = ConnectionOf(**It)) Targets.push_back(std::move(Connection));
  }
  for (const TqvrWSConnectionPtr& Connection : Targets) {
    if (!Connection->Enabled() || Connection->Disconnected()) continue;
    const std::string Guid = Connection->Guid();
    if (GuidListHas(Excluded, Guid)) continue;
    if (!Included.empty() && !GuidListHas(Included, Guid)) continue;
    // The connection's Protocol is compared with aProtocol through SameText.
    if (!SameText(Connection->Protocol, aProtocol)) continue;
    if (!FromChannelIndex && !Connection->Subscribed(aChannel)) continue;
    // Write runs on the caller's thread while Offer walks the targets, so lambdas may capture
    // locals by reference.
    try {
      Write(*Connection);
    } catch (...) {
      // Closes only this connection; the others still get the message.
      std::exception_ptr Error = std::current_exception();
      ExceptionPath(Connection, ExceptionText(Error), Error);
    }
  }
}

void TqvrWSServer_Base::Broadcast(std::string_view aMessage, std::string_view aChannel, std::string_view aProtocol,
                                  std::string_view Exclude, std::string_view Include) {
  // Each frame form is encoded once and its bytes shared by every target.
  std::shared_ptr<const std::string> Frame, Hixie76Frame;
  Offer(aChannel, aProtocol, Exclude, Include, [&](TqvrWSConnection& Connection) {
    auto* Plain = dynamic_cast<TqvrWSConnectionTCP*>(&Connection);
    // Connections that are not plain TCP, or that do not share frames, encode the message
    // themselves through WriteData.
    if (!Plain || !Plain->SharesFrames()) {
      Connection.WriteData(aMessage, 0, TwsStreaming::stmNone);
      return;
    }
    // The Hixie-76 frame form differs from the RFC 6455 form, so each form has its own cached
    // frame.
    if (Connection.Specification == TwsSpecification::spHixie76) {
      if (!Hixie76Frame) Hixie76Frame = std::make_shared<const std::string>(TqvrWSFrameWriter::DoWriteHixie76(aMessage));
      Plain->WriteFrame(Hixie76Frame);
    } else {
      if (!Frame) Frame = std::make_shared<const std::string>(TqvrWSFrameWriter().Frame(TOpcode::opText, aMessage, true));
      Plain->WriteFrame(Frame);
    }
  });
}

void TqvrWSServer_Base::Broadcast(TqvrWSBinary aStream, std::string_view aChannel, std::string_view aProtocol,
                                  std::string_view Exclude, std::string_view Include, int aSize,
                                  TwsStreaming aStreaming) {
  // Only a whole message, with aSize <= 0 and no streaming, is encoded once and shared. Sized or
  // streamed sends go through each connection's WriteData.
  const bool Whole = aSize <= 0 && aStreaming == TwsStreaming::stmNone;
  std::shared_ptr<const std::string> Frame;
  Offer(aChannel, aProtocol, Exclude, Include, [&](TqvrWSConnection& Connection) {
    auto* Plain = dynamic_cast<TqvrWSConnectionTCP*>(&Connection);
    // The draft has no binary frames; its connections get nothing.
    if (!Whole || !Plain || !Plain->SharesFrames() || Connection.Specification != TwsSpecification::spRFC6455) {
      Connection.WriteData(aStream, aSize, aStreaming);
      return;
    }
    if (!Frame) Frame = std::make_shared<const std::string>(TqvrWSFrameWriter().Frame(TOpcode::opBinary, aStream.Bytes, true));
    Plain->WriteFrame(Frame);
  });
}

void TqvrWSServer_Base::Ping(std::string_view aText) {
  // An empty text is replaced with a time stamp of the current time as the ping payload.
  const std::string Text = aText.empty() ? platform::FormatTimeStamp(platform::Now()) : std::string(aText);
  std::vector<std::shared_ptr<TqvrWSConnectionServer>> Targets;
  {
    auto List = Listener().Connections().Locked();
    for (auto It = List->rbegin(); It != List->rend(); ++It)
      if (auto Connection = ConnectionOf(**It)) Targets.push_back(std::move(Connection));
  }
  for (const auto& Connection : Targets) {
    // Closing connections are pinged too: their pings keep the time-out check honest.
    if (!Connection->Enabled()) continue;
    try {
      bool Handled = false;
      // OnBeforeHeartBeat can take over the heartbeat by setting Handled. The flag is stored on
      // the connection every round, so it reflects the latest ping only.
      if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, Connection.get(), Handled);
      Connection->CustomHeartBeat = Handled;
      // The ping is sent only when no handler took over the heartbeat.
      if (!Handled) Connection->Ping(Text);
    } catch (...) {
      std::exception_ptr Error = std::current_exception();
      // A failure on one connection closes only that connection through ExceptionPath; the loop
      // goes on with the rest.
      ExceptionPath(Connection, ExceptionText(Error), Error);
    }
  }
}

void TqvrWSServer_Base::DisconnectAll() {
  std::vector<std::shared_ptr<TqvrWSConnectionServer>> Targets;
  {
    auto List = Listener().Connections().Locked();
    for (auto It = List->rbegin(); It != List->rend(); ++It) {
      auto Connection = ConnectionOf(**It);
      // Only connections that are still connected and not yet closing are collected. They are
      // closed after the lock is released.
      if (Connection && Connection->Connected() && !Connection->Disconnected()) Targets.push_back(Connection);
    }
  }
  for (const auto& Connection : Targets) {
    try {
      // A failure here goes to ExceptionPath for that connection alone, and the other targets are
      // still closed.
      Connection->DisconnectPeer();
    } catch (...) {
      std::exception_ptr Error = std::current_exception();
      ExceptionPath(Connection, ExceptionText(Error), Error);
    }
  }
}
