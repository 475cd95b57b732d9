#include "server/transport.h"

struct TqvrTCPServer::TListener {};
TqvrTCPServer::TqvrTCPServer() {}
TqvrTCPServer::~TqvrTCPServer() {}
void TqvrTCPServer::SetActive(bool Value) { FActive = Value; }
std::vector<TqvrBinding> TqvrTCPServer::BoundBindings() const { return {}; }
std::vector<int> TqvrTCPServer::BoundPorts() const { return {}; }
std::size_t TqvrTCPServer::ThreadCount() const { return 0; }
