// Splitting a request's channel parameter into channel names.
#include <gtest/gtest.h>

#include "protocols/channel_names.h"
#include "protocols/protocol_subscription.h"
#include "tests/protocols/protocol_test_support.h"

namespace {

using TNames = std::vector<std::string>;

// Each case runs through both the free SplitDelimitedText and the component's SplitChannels, so
// the two must agree. A comma anywhere in the text switches to this lenient splitting: blanks
// separate names, blanks and controls at the edges of a name are dropped, and double quotes group
// text, with a doubled quote standing for one quote.
TEST(SplitChannels, LenientSplittingOfTextsWithCommas) {
  struct TCase {
    const char* Name;
    const char* Text;
    TNames Expected;
  };
  const TCase Cases[] = {
      {"a blank after a comma is dropped", "a, b", {"a", "b"}},
      {"a blank inside a name separates it", "my channel,x", {"my", "channel", "x"}},
      {"two commas give an empty name", "a,,b", {"a", "", "b"}},
      {"a trailing comma gives a last empty name", "a,", {"a", ""}},
      {"a quoted name keeps commas and blanks", R"("a, b",c)", {"a, b", "c"}},
      {"a doubled quote inside quotes is one quote", R"("say ""hi""",x)", {R"(say "hi")", "x"}},
      {"blanks and controls around names are dropped", " \ta ,\r\nb ", {"a", "b"}},
  };
  // This component holds no subscriptions, so it knows no channel names and only splitting is
  // exercised.
  TqvrWSProtocol_Subscription_Server_Base Component;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(SplitDelimitedText(Case.Text), Case.Expected);
    TNames Names;
    Component.SplitChannels(Case.Text, Names);
    EXPECT_EQ(Names, Case.Expected);
  }
}

// Names starts with a stale entry to show that SplitChannels replaces the list rather than
// appending to it. Without a comma, blanks are kept and even an empty text gives one empty name.
TEST(SplitChannels, TextWithoutCommaIsOneNameAsItIs) {
  TqvrWSProtocol_Subscription_Server_Base Component;
  for (const char* Text : {"my channel", "", " padded ", "news"}) {
    SCOPED_TRACE(Text);
    TNames Names{"left over"};
    Component.SplitChannels(Text, Names);
    EXPECT_EQ(Names, TNames{Text});
  }
}

// With matching on, the text is tried as a mask against every channel name the component has seen,
// ignoring letter case. For example "NEWS.SP?RT" lets ? stand for one character and matches only
// news.sport.
TEST(SplitChannels, MasksMatchKnownChannelNamesIgnoringCase) {
  TqvrWSProtocol_Subscription_Server_Base Component;
  Component.SetUseMatchesMask(true);
  auto Connection = MakeFakeConnection("p");
  for (const char* Channel : {"news.sport", "news.weather", "other"}) Component.AddSubscription(Channel, Connection.get());
  // A name stays known after its last entry is gone.
  Component.RemoveSubscription("news.weather", Connection.get());
  struct TCase {
    const char* Text;
    TNames Expected;
  };
  // When no known name matches, the text falls back to plain handling. Without a comma that is the
  // text itself; with one it is ordinary splitting, so "x*,y" is not matched piece by piece.
  const TCase Cases[] = {
      {"news.*", {"news.sport", "news.weather"}},
      {"NEWS.SP?RT", {"news.sport"}},
      {"[no]*", {"news.sport", "news.weather", "other"}},
      {"other*", {"other"}},
      {"none*", {"none*"}},           // no match: the text itself
      {"x*,y", {"x*", "y"}},          // no match: split as usual
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    TNames Names;
    Component.SplitChannels(Case.Text, Names);
    EXPECT_EQ(Names, Case.Expected);
  }
  // With matching switched off, the same mask that matched two names above comes back unchanged.
  Component.SetUseMatchesMask(false);
  TNames Names;
  Component.SplitChannels("news.*", Names);
  EXPECT_EQ(Names, TNames{"news.*"});
}

}  // namespace
