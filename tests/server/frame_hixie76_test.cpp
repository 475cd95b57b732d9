/*
 * Checks TqvrWSHixie76Reader on the older framing, where text runs from a 0x00 byte to a 0xFF byte
 * and 0xFF followed by 0x00 closes. Each case is fed under every split plan, so results must not
 * depend on how the bytes arrive.
 */
#include "server/hixie76_reader.h"

#include <gtest/gtest.h>

#include "tests/server/frame_test_support.h"

namespace {

using frame_test::TRecorder;
using TEvents = std::vector<std::string>;

TEST(Hixie76Reader, TextAndClosingFramesEveryWayTheyArrive) {
  struct {
    const char* Name;
    std::string Input;
    TEvents Expected;
    // This is the bound on one frame's text. The last row sets it to 5, so its six bytes of text
    // are refused with 1009.
    std::size_t Max = 1 << 20;
  } Cases[] = {
      {"text", std::string("\x00hi\xFF", 4), {"text:hi"}},
      {"closing frame answered, reading goes on", std::string("\xFF\x00\x00ok\xFF", 6), {"hixie-close", "text:ok"}},
      {"0xFF then another byte is ignored", std::string("\xFF\x01\x00" "a\xFF", 5), {"text:a"}},
      {"stray bytes between frames ignored", std::string("zz\x00\x61\xFFq\x00\x62\xFF", 9), {"text:a", "text:b"}},
      {"empty text", std::string("\x00\xFF", 2), {"text:"}},
      {"malformed UTF-8 replaced", std::string("\x00\xC0\xFF", 3), {"text:\xEF\xBF\xBD"}},
      {"frame past the bound", std::string("\x00" "abcdef\xFF", 8), {"disconnect:1009:Message too big"}, 5},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    for (const auto& Plan : frame_test::SplitPlans(C.Input.size())) {
      // A fresh reader and recorder for each plan keep one plan's partial frame out of the next.
      TRecorder R;
      TqvrWSHixie76Reader Reader(R);
      Reader.MaxMessageSize = C.Max;
      frame_test::FeedCut(Reader, C.Input, Plan);
      EXPECT_EQ(R.Events, C.Expected);
    }
  }
}

}  // namespace
