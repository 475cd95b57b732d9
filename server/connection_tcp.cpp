#include "server/connection_tcp.h"

#include "server/ws_exception.h"

TqvrWSConnectionTCP::TqvrWSConnectionTCP(std::shared_ptr<TqvrTCPConnection> Transport)
    : FTCP(std::move(Transport)), FOwnThread(std::this_thread::get_id()) {
  SetAddresses(FTCP->PeerIP(), FTCP->PeerPort(), FTCP->LocalIP(), FTCP->LocalPort());
  IPVersion = FTCP->IPVersion() == 6 ? TwsIPVersion::ipV6 : TwsIPVersion::ipV4;
}

void TqvrWSConnectionTCP::WriteRaw(std::string_view Bytes) {
  FTCP->Write(Bytes);
  SendBytes += Bytes.size();
}

void TqvrWSConnectionTCP::Close(int aCloseCode) {
  SetDisconnected();
  if (Specification == TwsSpecification::spHixie76)
    DoDisconnect("", aCloseCode);
  else
    DoClose(aCloseCode);
}

void TqvrWSConnectionTCP::Disconnect(int aCloseCode) {
  SetDisconnected();
  DoDisconnect("", aCloseCode);
}

void TqvrWSConnectionTCP::DoDisconnect(const std::string& Message, int Code) {
  if (FDoDisconnect.load() || (!Disconnected() && !Connected())) return;
  // Several threads may get here (reader, error path, heartbeat): one goes on.
  if (FDoDisconnect.exchange(true)) return;
  SetDisconnected();
  if (CleanDisconnect) {
    try {
      DoClose(Code);
    } catch (...) {
    }
  }
  try {
    DisconnectPeer();
  } catch (const TqvrSilentDisconnect&) {
    if (RaiseDisconnectExceptions) throw;
  }
  if (!Message.empty() && RaiseDisconnectExceptions) throw TqvrWSException(Message, Code);
}

void TqvrWSConnectionTCP::DisconnectPeer() {
  if (!FTCP) return;
  SetDisconnected();
  DiscardQueues();
  // The buffers belong to the reading thread; from elsewhere closing is enough,
  // the reader wakes and finds the socket closed.
  if (IsOwnThread()) {
    FTCP->ClearWriteBuffer();
    FTCP->InputClear();
  }
  FTCP->CloseSocket();
}

void TqvrWSConnectionTCP::Drop() {
  if (FDoDisconnect.load() || Disconnected()) {
    SetDisconnected();
    return;
  }
  FDoDisconnect = true;
  SetDisconnected();
  DisconnectPeer();
}

void TqvrWSConnectionTCP::DoReadData(bool) {
  if (!Enabled()) {
    DoHandshake();
    FHixieState = 0;
    return;
  }
  // Frames: wired to the frame reader next.
  FTCP->InputClear();
}

void TqvrWSConnectionTCP::WriteData(std::string_view, int, TwsStreaming) {
  throw TqvrWSException("Error writing message frames not wired yet.");
}

void TqvrWSConnectionTCP::WriteData(TqvrWSBinary, int, TwsStreaming) {
  throw TqvrWSException("Error writing message frames not wired yet.");
}

void TqvrWSConnectionTCP::DoClose(int) {
  SetDisconnected();
  if (IsOwnThread()) FTCP->InputClear();
}
