// The lenient JSON model and the message objects beside nlohmann-json doing the
// same work on the same texts: reading a subscribe request, reading a
// browser's record message, writing the record message of a quote.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/memory_table.h"
#include "protocols/dataset/message_dataset.h"
#include "protocols/dataset/message_dataset_values.h"
#include "protocols/message/json.h"
#include "protocols/message/message.h"

namespace {

const std::string SubscribeRequest =
    R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"qvr@dataset@update"},"id":"1"})";

const std::string BrowserRecord =
    R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update","dataset_encode_base64":false,)"
    R"("dataset":{"ID":7,"NAME":"Symbol 7","EXCHANGE":"Exchange","OPEN":"9012,00","HIGH":"9095,00","LOW":"8950,00",)"
    R"("LAST":"9030,00","CHANGE":"18,00"}}})";

// ---------------------------------------------------------------- reading

void BM_ReadSubscribe_Document(benchmark::State& State) {
  // One document is reused, so each iteration measures only Read on an object that already exists.
  TqvrJSON Document;
  for (auto _ : State) {
    Document.Read(SubscribeRequest);
    benchmark::DoNotOptimize(Document.Count());
  }
}
BENCHMARK(BM_ReadSubscribe_Document);

// Into named fields: method, channel (from params), id.
void BM_ReadSubscribe_Message(benchmark::State& State) {
  TqvrWSMessage Message;
  for (auto _ : State) {
    Message.Read(SubscribeRequest);
    benchmark::DoNotOptimize(Message.Channel().data());
  }
}
BENCHMARK(BM_ReadSubscribe_Message);

void BM_ReadSubscribe_Nlohmann(benchmark::State& State) {
  for (auto _ : State) {
    // A new document is built and freed on every iteration; that cost is part of what this
    // measures.
    nlohmann::json Document = nlohmann::json::parse(SubscribeRequest);
    benchmark::DoNotOptimize(Document.size());
  }
}
BENCHMARK(BM_ReadSubscribe_Nlohmann);

// The same fields taken out as texts.
void BM_ReadSubscribe_NlohmannFields(benchmark::State& State) {
  for (auto _ : State) {
    nlohmann::json Document = nlohmann::json::parse(SubscribeRequest);
    std::string Method = Document.value("method", "");
    // value returns the given default when the member is absent; here every member is present.
    std::string Channel = Document["params"].value("channel", "");
    std::string Id = Document.value("id", "");
    benchmark::DoNotOptimize(Channel.data());
  }
}
BENCHMARK(BM_ReadSubscribe_NlohmannFields);

void BM_ReadRecord_Document(benchmark::State& State) {
  TqvrJSON Document;
  for (auto _ : State) {
    Document.Read(BrowserRecord);
    benchmark::DoNotOptimize(Document.Count());
  }
}
BENCHMARK(BM_ReadRecord_Document);

void BM_ReadRecord_Nlohmann(benchmark::State& State) {
  for (auto _ : State) {
    nlohmann::json Document = nlohmann::json::parse(BrowserRecord);
    benchmark::DoNotOptimize(Document.size());
  }
}
BENCHMARK(BM_ReadRecord_Nlohmann);

// Member order kept, as the wire needs it.
void BM_ReadRecord_NlohmannOrdered(benchmark::State& State) {
  for (auto _ : State) {
    // ordered_json keeps members in insertion order, as the wire text needs, at the cost of linear
    // lookup.
    nlohmann::ordered_json Document = nlohmann::ordered_json::parse(BrowserRecord);
    benchmark::DoNotOptimize(Document.size());
  }
}
BENCHMARK(BM_ReadRecord_NlohmannOrdered);

// ---------------------------------------------------------------- writing

// Quote 7 of a twenty-quote table, current.
struct TQuotes {
  // The table has an integer ID, two 30-character strings and five float fields, indexed on ID,
  // with twenty identical rows apart from ID and NAME.
  platform::TMemoryTable Table{"cdsQuotes"};
  TQuotes() {
    using platform::TFieldType;
    Table.AddField("ID", TFieldType::ftInteger);
    Table.AddField("NAME", TFieldType::ftString, 30);
    Table.AddField("EXCHANGE", TFieldType::ftString, 30);
    for (const char* Name : {"OPEN", "HIGH", "LOW", "LAST", "CHANGE"}) Table.AddField(Name, TFieldType::ftFloat);
    Table.AddIndex("cdsQuotesIndex1", "ID");
    Table.SetIndexName("cdsQuotesIndex1");
    Table.Open();
    Table.FieldByName("ID").ProviderFlags += platform::TProviderFlag::pfInKey;
    for (int Id = 1; Id <= 20; ++Id) {
      Table.Append();
      Table.FieldByName("ID").SetAsInteger(Id);
      Table.FieldByName("NAME").SetAsString("Symbol " + std::to_string(Id));
      Table.FieldByName("EXCHANGE").SetAsString("Exchange");
      Table.FieldByName("OPEN").SetAsFloat(9012);
      Table.FieldByName("HIGH").SetAsFloat(9095);
      Table.FieldByName("LOW").SetAsFloat(8950);
      Table.FieldByName("LAST").SetAsFloat(9030);
      Table.FieldByName("CHANGE").SetAsFloat(18);
      Table.Post();
    }
    // Locate leaves the cursor on ID 7, so both writers emit that row and the expected text
    // carries dataset_recno 7.
    Table.Locate("ID", {platform::TValue(std::int64_t{7})});
  }
};

std::string WriteRecordOurs(TqvrWSMessageDataset& Message) {
  // The message object is reused, so method and channel are set again after DoEnterWrite(true) on
  // every call.
  Message.DoEnterWrite(true);
  Message.SetMethod("qvr@dataset");
  Message.SetChannel("qvr@dataset@update");
  return Message.Write();
}

// The same message built member by member from the same table and dumped.
std::string WriteRecordNlohmann(platform::TMemoryTable& Table, const TqvrWSDatasetFormatSettings& Settings) {
  // Members are added in the order the expected text has them; updatemode and
  // dataset_encode_base64 are fixed to the values the message writer produces for this table.
  nlohmann::ordered_json Result;
  Result["method"] = "qvr@dataset";
  Result["channel"] = "qvr@dataset@update";
  Result["updatemode"] = "upWhereAll";
  Result["dataset_name"] = Table.Name();
  Result["dataset_recno"] = Table.RecNo();
  Result["dataset_encode_base64"] = false;
  nlohmann::ordered_json Record;
  for (const auto& Field : Table.Fields()) {
    // Integers stay JSON numbers, floats become texts through FormatDatasetFloat (9012 becomes
    // "9012,00" with default settings), and every other type is written as its string value.
    if (Field->DataType() == platform::TFieldType::ftInteger) {
      Record[Field->FieldName()] = Field->AsInteger();
    } else if (Field->DataType() == platform::TFieldType::ftFloat) {
      Record[Field->FieldName()] = FormatDatasetFloat(Field->AsFloat(), Settings);
    } else {
      Record[Field->FieldName()] = Field->AsString();
    }
  }
  Result["dataset"] = std::move(Record);
  nlohmann::ordered_json Message;
  Message["jsonrpc"] = "2.0";
  Message["result"] = std::move(Result);
  // dump with no arguments writes compact text with no spaces, which the expected text relies on.
  return Message.dump();
}

void BM_WriteRecord_Message(benchmark::State& State) {
  // The table is built once, outside the timed loop, so only writing is measured.
  TQuotes Quotes;
  TqvrWSMessageDataset Message;
  Message.SetDataSet(&Quotes.Table);
  for (auto _ : State) {
    std::string Text = WriteRecordOurs(Message);
    benchmark::DoNotOptimize(Text.data());
  }
}
BENCHMARK(BM_WriteRecord_Message);

void BM_WriteRecord_Nlohmann(benchmark::State& State) {
  TQuotes Quotes;
  // Default settings, the same ones CheckSameOutput uses, so the timed text is the one that was
  // checked.
  const TqvrWSDatasetFormatSettings Settings;
  for (auto _ : State) {
    std::string Text = WriteRecordNlohmann(Quotes.Table, Settings);
    benchmark::DoNotOptimize(Text.data());
  }
}
BENCHMARK(BM_WriteRecord_Nlohmann);

// Both sides must produce the worked example byte for byte, or the comparison
// means nothing.
void CheckSameOutput() {
  TQuotes Quotes;
  TqvrWSMessageDataset Message;
  Message.SetDataSet(&Quotes.Table);
  const std::string Ours = WriteRecordOurs(Message);
  const std::string Theirs = WriteRecordNlohmann(Quotes.Table, TqvrWSDatasetFormatSettings());
  const std::string Expected =
      R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update","updatemode":"upWhereAll",)"
      R"("dataset_name":"cdsQuotes","dataset_recno":7,"dataset_encode_base64":false,"dataset":{"ID":7,)"
      R"("NAME":"Symbol 7","EXCHANGE":"Exchange","OPEN":"9012,00","HIGH":"9095,00","LOW":"8950,00",)"
      R"("LAST":"9030,00","CHANGE":"18,00"}}})";
  // Both texts are printed so a mismatch can be seen; the exit status 1 stops the run.
  if (Ours != Expected || Theirs != Expected) {
    std::fprintf(stderr, "outputs differ:\n%s\n%s\n", Ours.c_str(), Theirs.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before benchmark setup, so mismatched output ends the program before anything is timed.
  CheckSameOutput();
  benchmark::Initialize(&argc, argv);
  // Leftover command-line arguments the library does not know end the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
