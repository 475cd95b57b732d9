// Fuzz-style checks of the lenient reader and the envelope: random and mutated
// texts (fixed seed, bounded count) must neither crash nor read out of bounds
// (each input sits in a heap block of exactly its size, so the sanitizers see
// any read past its end), and what the reader keeps must survive a round trip:
// parse, write, parse, write gives the same text twice.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db_error.h"
#include "protocols/message/json.h"
#include "protocols/message/message.h"
#include "server/ws_exception.h"

namespace {

const std::vector<std::string> Seeds = {
    R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"qvr@dataset@update"},"id":"1"})",
    R"({"jsonrpc":"2.0","method":"qvr@publish","params":{"channel":"news","message":{"a":[1,2.5e-3,true,null]},"queue":"queueLevel1","qos":"qosLevel2"},"id":"a"})",
    R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update","updatemode":"upWhereAll","dataset_name":"cdsQuotes","dataset_recno":7,"dataset_encode_base64":false,"dataset":{"ID":7,"NAME":"Symbol 7","LAST":"9030,00"}}})",
    R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"m","data":"d"},"qos":"qosLevel0","id":"4"})",
    R"({"a":"x\"y","b":"x\\","c":"\u00e9\n","d":+01.50e-3,"e":TRUE,"f":Null})",
    "{\"a\":1 \"b\":2\n# note\n,\"c\":[1 2 [3 {\"d\":{}}]]}",
    R"([1,"a",[],{},[[["deep"]]],-0,FALSE])",
    R"({"jsonrpc":"2.0","method":"sum","params":"1,2","id":5})",
    "{\"\":[\"\",{\"\":\"\"}],\"k\":1,\"k\":2}",
};

// The input in a block of exactly its size.
struct TExactBuffer {
  explicit TExactBuffer(const std::string& Text) : Size(Text.size()) {
    if (Size > 0) {
      Data = std::make_unique<char[]>(Size);
      Text.copy(Data.get(), Size);
    }
  }
  std::string_view View() const { return Size ? std::string_view(Data.get(), Size) : std::string_view(); }
  std::unique_ptr<char[]> Data;
  std::size_t Size;
};

class TTextSource {
public:
  explicit TTextSource(std::uint32_t Seed) : FRandom(Seed) {}

  std::string RandomText() {
    std::string Text(Below(81), '\0');
    for (char& C : Text) C = Pick();
    return Text;
  }

  std::string Mutated(const std::string& Seed) {
    std::string Text = Seed;
    const int Steps = 1 + static_cast<int>(Below(4));
    for (int I = 0; I < Steps; ++I) {
      const std::size_t At = Text.empty() ? 0 : Below(Text.size());
      switch (Below(5)) {
        case 0:  // replace a byte
          if (!Text.empty()) Text[At] = Pick();
          break;
        case 1:  // insert a byte
          Text.insert(Text.begin() + static_cast<std::ptrdiff_t>(At), Pick());
          break;
        case 2:  // delete a run
          if (!Text.empty()) Text.erase(At, 1 + Below(4));
          break;
        case 3:  // repeat a slice
          if (!Text.empty()) Text.insert(At, Text.substr(Below(Text.size()), 1 + Below(12)));
          break;
        case 4:  // cut the end
          Text.resize(At);
          break;
      }
    }
    return Text;
  }

private:
  std::size_t Below(std::size_t Bound) { return std::uniform_int_distribution<std::size_t>(0, Bound - 1)(FRandom); }

  // Half of the bytes from the characters that steer the reader, half anything.
  char Pick() {
    static constexpr std::string_view Steering = "{}[]\":,\\#u+-.eE0123456789tTfFnNrl \t\n\v\r";
    if (Below(2) == 0) return Steering[Below(Steering.size())];
    return static_cast<char>(Below(256));
  }

  std::mt19937 FRandom;
};

void CheckText(const std::string& Input) {
  const TExactBuffer Buffer(Input);
  TqvrJSON First;
  First.Read(Buffer.View());
  const std::string Written = First.Text();

  TqvrJSON Second;
  Second.Read(TExactBuffer(Written).View());
  EXPECT_EQ(Second.Text(), Written) << "input: " << Input;

  // The envelope reads the same text and writes something whatever it holds.
  TqvrWSMessage Message;
  try {
    Message.Read(Buffer.View());
    Message.SetResult(Message.result().empty() ? std::string() : "r");
    Message.Write();
  } catch (const TqvrWSException&) {
  } catch (const platform::EConvertError&) {
  }
  EXPECT_FALSE(Message.IsReading());
}

TEST(JsonFuzz, EveryPrefixOfTheSeeds) {
  for (const std::string& Seed : Seeds) {
    for (std::size_t Length = 0; Length <= Seed.size(); ++Length) CheckText(Seed.substr(0, Length));
  }
}

TEST(JsonFuzz, RandomTexts) {
  TTextSource Source(0x5eed1);
  for (int I = 0; I < 3000; ++I) CheckText(Source.RandomText());
}

TEST(JsonFuzz, MutatedSeeds) {
  TTextSource Source(0x5eed2);
  for (int I = 0; I < 3000; ++I) CheckText(Source.Mutated(Seeds[static_cast<std::size_t>(I) % Seeds.size()]));
}

TEST(JsonFuzz, WellFormedSeedsRoundTripExactly) {
  // Texts already in the compact form come out byte for byte.
  for (std::size_t I : {0u, 1u, 2u, 3u, 7u}) {
    TqvrJSON Document;
    Document.Read(Seeds[I]);
    EXPECT_EQ(Document.Text(), Seeds[I]);
  }
}

}  // namespace
