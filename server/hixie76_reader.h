#pragma once
// Hixie-76 frame reader (draft-hixie-thewebsocketprotocol-76 section 5.3): text
// frames 0x00 <UTF-8> 0xFF and the closing frame 0xFF 0x00. Fed like the RFC 6455
// reader; outcomes go to the same handler (DoReceiveText, DoReceiveHixie76Close,
// DoDisconnect for a frame beyond MaxMessageSize).
#include <cstddef>
#include <string>
#include <string_view>

#include "server/extensions.h"
#include "server/frame_reader.h"

class TqvrWSHixie76Reader {
public:
  explicit TqvrWSHixie76Reader(TqvrWSFrameHandler& Handler) : FHandler(Handler) {}

  // Bound of one text frame; past it reading fails with "Message too big", 1009.
  std::size_t MaxMessageSize = kDefaultMaxMessageSize;

  // Consumes Bytes; returns how many were used (all unless reading stopped or the
  // handler asked to stop).
  std::size_t Feed(std::string_view Bytes);
  bool Stopped() const { return FStopped; }
  // 0 between frames, 1 inside a text frame, 2 after a 0xFF between frames.
  int State() const { return FState; }

private:
  TqvrWSFrameHandler& FHandler;
  int FState = 0;
  bool FStopped = false;
  std::string FStream;  // bytes of the text frame so far
  std::string FText;
};
