#pragma once
// The dataset protocol server without sockets: connections that keep what is
// written to them, a server whose broadcast reaches its subscribed connections
// of the protocol, and a fixture with a twenty-quote table attached. Events are
// delivered at once (neNoSync) on the test thread.
#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/memory_table.h"
#include "protocols/dataset/protocol_dataset_server.h"
#include "server/component_server.h"
#include "server/connection.h"

class TFakeDatasetConnection : public TqvrWSConnection {
public:
  std::vector<std::string> Texts;

  void WriteData(std::string_view aText, int = 0, TwsStreaming = TwsStreaming::stmNone) override {
    Texts.emplace_back(aText);
  }
  void WriteData(TqvrWSBinary, int = 0, TwsStreaming = TwsStreaming::stmNone) override {}
  void Close(int = 1000) override { SetDisconnected(); }
  void Disconnect(int = 1000) override { SetDisconnected(); }
  void DisconnectPeer() override { SetDisconnected(); }
};

// Sends like the real server: to each Enabled, open connection of the protocol
// that holds the channel key.
class TFakeDatasetServer : public TqvrWSComponent_Server {
public:
  std::vector<std::shared_ptr<TFakeDatasetConnection>> Connections;
  // Every broadcast: the channel key and the text.
  std::vector<std::pair<std::string, std::string>> Broadcasts;

  void Broadcast(std::string_view aMessage, std::string_view aChannel, std::string_view aProtocol,
                 std::string_view, std::string_view) override {
    Broadcasts.emplace_back(std::string(aChannel), std::string(aMessage));
    for (const auto& Connection : Connections) {
      if (!Connection->Enabled() || Connection->Disconnected()) continue;
      if (Connection->Protocol.size() != aProtocol.size() ||
          ::strncasecmp(Connection->Protocol.c_str(), aProtocol.data(), aProtocol.size()) != 0)
        continue;
      if (Connection->Subscribed(aChannel)) Connection->WriteData(aMessage);
    }
  }
  void Broadcast(TqvrWSBinary, std::string_view, std::string_view, std::string_view, std::string_view, int,
                 TwsStreaming) override {}
  bool WriteData(std::string_view aGuid, std::string_view aMessage) override {
    TqvrWSConnectionPtr Connection = GetConnectionByGuid(aGuid);
    if (!Connection) return false;
    Connection->WriteData(aMessage);
    return true;
  }
  bool WriteData(std::string_view, TqvrWSBinary, int, TwsStreaming) override { return false; }
  TqvrWSConnectionPtr GetConnectionByGuid(std::string_view aGuid) override {
    for (const auto& Connection : Connections)
      if (Connection->Guid() == aGuid) return Connection;
    return nullptr;
  }
  std::vector<TqvrWSConnectionPtr> ConnectionList() override { return {Connections.begin(), Connections.end()}; }
  int Count() override { return static_cast<int>(Connections.size()); }
};

// Twenty quotes with known prices, keyed and ordered by ID; CHANGE is set on
// every post as the application's table does.
inline void DefineQuotes(platform::TMemoryTable& Table) {
  using platform::TFieldType;
  Table.AddField("ID", TFieldType::ftInteger);
  Table.AddField("NAME", TFieldType::ftString, 30);
  Table.AddField("EXCHANGE", TFieldType::ftString, 30);
  for (const char* Name : {"OPEN", "HIGH", "LOW", "LAST", "CHANGE"}) Table.AddField(Name, TFieldType::ftFloat);
  Table.AddIndex("cdsQuotesIndex1", "ID");
  Table.SetIndexName("cdsQuotesIndex1");
  Table.BeforePost = [](platform::TMemoryTable* DataSet) {
    DataSet->FieldByName("CHANGE").SetAsFloat(DataSet->FieldByName("LAST").AsFloat() -
                                              DataSet->FieldByName("OPEN").AsFloat());
  };
  Table.Open();
  Table.FieldByName("ID").ProviderFlags += platform::TProviderFlag::pfInKey;
}

// Quote Id: OPEN 9000 + Id, HIGH 9100 + Id, LOW 8900 + Id, LAST 9010 + Id.
inline void FillQuotes(platform::TMemoryTable& Table) {
  Table.EmptyDataSet();
  for (int Id = 1; Id <= 20; ++Id) {
    Table.Append();
    Table.FieldByName("ID").SetAsInteger(Id);
    Table.FieldByName("NAME").SetAsString("Symbol " + std::to_string(Id));
    Table.FieldByName("EXCHANGE").SetAsString("Exchange");
    Table.FieldByName("OPEN").SetAsFloat(9000 + Id);
    Table.FieldByName("HIGH").SetAsFloat(9100 + Id);
    Table.FieldByName("LOW").SetAsFloat(8900 + Id);
    Table.FieldByName("LAST").SetAsFloat(9010 + Id);
    Table.Post();
  }
}

// The record text the server sends for quote Id as FillQuotes made it.
inline std::string QuoteText(int Id, std::string_view Channel = "qvr@dataset@update", int RecNo = 0) {
  auto Price = [](int Value) { return "\"" + std::to_string(Value) + ",00\""; };
  std::string Text = R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":")" + std::string(Channel) + "\",";
  if (Channel == "qvr@dataset@update") Text += R"("updatemode":"upWhereAll",)";
  Text += R"("dataset_name":"cdsQuotes","dataset_recno":)" + std::to_string(RecNo ? RecNo : Id) +
          R"(,"dataset_encode_base64":false,"dataset":{"ID":)" + std::to_string(Id) + R"(,"NAME":"Symbol )" +
          std::to_string(Id) + R"(","EXCHANGE":"Exchange","OPEN":)" + Price(9000 + Id) + ",\"HIGH\":" +
          Price(9100 + Id) + ",\"LOW\":" + Price(8900 + Id) + ",\"LAST\":" + Price(9010 + Id) +
          R"(,"CHANGE":"10,00"}}})";
  return Text;
}

// A record message as a browser sends it.
inline std::string ClientRecord(std::string_view Kind, std::string_view Record) {
  return R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@)" + std::string(Kind) +
         R"(","dataset":)" + std::string(Record) + "}}";
}

class TDatasetServerTest : public ::testing::Test {
protected:
  TDatasetServerTest() {
    platform::SetMainLoop(&Loop);
    DefineQuotes(Table);
    FillQuotes(Table);
    Server.SetNotifyEvents(TwsNotifyEvent::neSynchronous);
    Protocol = std::make_unique<TqvrWSPServer_Dataset>();
    Protocol->OnException = [this](TqvrWSConnection*, const std::exception& E) { Errors.emplace_back(E.what()); };
    Protocol->OnError = [this](TqvrWSConnection*, const std::string& Error) { Errors.push_back(Error); };
    Protocol->SetServer(&Server);
  }
  ~TDatasetServerTest() override {
    Protocol.reset();
    platform::SetMainLoop(nullptr);
  }

  // Attaches the table (after any settings the test made).
  void Attach() { Protocol->SetDataSet(&Table); }

  // A connection of the dataset protocol, connected; its texts so far are kept
  // unless Forget.
  std::shared_ptr<TFakeDatasetConnection> Connect(bool Forget = true) {
    auto Connection = std::make_shared<TFakeDatasetConnection>();
    Connection->Protocol = DatasetProtocolName();
    Connection->SetEnabled(true);
    Server.Connections.push_back(Connection);
    Protocol->DoNotifyConnect(Connection);
    if (Forget) Connection->Texts.clear();
    return Connection;
  }
  void Send(const std::shared_ptr<TFakeDatasetConnection>& Connection, std::string_view Text) {
    Protocol->DoNotifyMessage(Connection, std::string(Text));
  }
  // Subscribes and forgets the reply.
  void Subscribe(const std::shared_ptr<TFakeDatasetConnection>& Connection, std::string_view Channel) {
    Send(Connection, R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":")" + std::string(Channel) +
                         "\"}}");
    ASSERT_EQ(Connection->Texts.size(), 1u) << "subscribe reply";
    Connection->Texts.clear();
  }
  void GoTo(int Id) { ASSERT_TRUE(Table.Locate("ID", {platform::TValue(std::int64_t{Id})})); }
  double Value(int Id, const std::string& Field) {
    EXPECT_TRUE(Table.Locate("ID", {platform::TValue(std::int64_t{Id})}));
    return Table.FieldByName(Field).AsFloat();
  }

  platform::TEventLoop Loop;
  platform::TMemoryTable Table{"cdsQuotes"};
  TFakeDatasetServer Server;
  std::unique_ptr<TqvrWSPServer_Dataset> Protocol;
  std::vector<std::string> Errors;
};
