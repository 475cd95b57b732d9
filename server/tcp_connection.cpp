#include "server/transport.h"

TqvrTCPConnection::TqvrTCPConnection(int Socket, int IPVersion, std::size_t MaxPendingOutput)
    : FSocket(Socket), FIPVersion(IPVersion), FMaxPendingOutput(MaxPendingOutput) {
  AssignThread();
}
TqvrTCPConnection::~TqvrTCPConnection() {}
bool TqvrTCPConnection::WaitForData(int) { return false; }
std::string TqvrTCPConnection::InputTake(std::size_t) { return {}; }
void TqvrTCPConnection::InputClear() {}
std::string TqvrTCPConnection::ReadExact(std::size_t) { return {}; }
std::vector<std::string> TqvrTCPConnection::ReadHeaderLines(std::size_t) { return {}; }
void TqvrTCPConnection::OpenWriteBuffer() {}
void TqvrTCPConnection::FlushWriteBuffer() {}
void TqvrTCPConnection::CloseWriteBuffer() {}
void TqvrTCPConnection::ClearWriteBuffer() {}
void TqvrTCPConnection::Write(std::string_view) {}
void TqvrTCPConnection::Write(std::shared_ptr<const std::string>) {}
void TqvrTCPConnection::WriteLine(std::string_view) {}
bool TqvrTCPConnection::Connected() const { return !FClosed; }
void TqvrTCPConnection::CloseSocket() {}
void TqvrTCPConnection::CloseWhenSent() {}
void TqvrTCPConnection::Wake() {}
std::size_t TqvrTCPConnection::PendingOutput() const { return 0; }
void TqvrTCPConnection::SetSendTimeOut(int Ms) { FSendTimeOut = Ms; }
void TqvrTCPConnection::SetKeepAlive(bool, int, int) {}
