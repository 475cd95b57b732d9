#pragma once
// A connection without a socket for the protocol framework's unit tests: what is
// written to it is kept in order.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/connection.h"

class TFakeConnection : public TqvrWSConnection {
public:
  std::vector<std::string> Texts;
  std::vector<std::string> Binaries;

  void WriteData(std::string_view aText, int = 0, TwsStreaming = TwsStreaming::stmNone) override {
    Texts.emplace_back(aText);
  }
  void WriteData(TqvrWSBinary aStream, int = 0, TwsStreaming = TwsStreaming::stmNone) override {
    Binaries.emplace_back(aStream.Bytes);
  }
  void Close(int = 1000) override { SetDisconnected(); }
  void Disconnect(int = 1000) override { SetDisconnected(); }
  void DisconnectPeer() override { SetDisconnected(); }
};

inline std::shared_ptr<TFakeConnection> MakeFakeConnection(std::string Protocol, bool Enabled = true) {
  auto Connection = std::make_shared<TFakeConnection>();
  Connection->Protocol = std::move(Protocol);
  Connection->SetEnabled(Enabled);
  return Connection;
}
