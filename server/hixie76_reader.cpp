/*
 * Reads a Hixie-76 byte stream as a state machine. State 0 waits for 0x00 to start a text frame,
 * state 1 gathers text up to 0xFF, and state 2 checks whether 0xFF is followed by 0x00, which
 * marks the closing frame. Text can span Feed calls in FStream. Feed returns the number of bytes
 * it consumed.
 */
#include "server/hixie76_reader.h"

#include <cstring>

#include "server/close_codes.h"

std::size_t TqvrWSHixie76Reader::Feed(std::string_view Bytes) {
  std::size_t I = 0;
  try {
    // Once FStopped is set, every later Feed consumes nothing.
    while (I < Bytes.size() && !FStopped) {
      auto B = static_cast<unsigned char>(Bytes[I]);
      switch (FState) {
        case 0:
          ++I;
          if (B == 0x00) FState = 1;       // a text frame starts
          else if (B == 0xFF) FState = 2;  // maybe the closing frame
          break;                           // anything else is ignored
        case 2:
          ++I;
          FState = 0;
          if (B == 0x00) {
            FHandler.DoReceiveHixie76Close();  // answered; the connection stays open
            if (FHandler.ReadingStopped()) return I;
          }
          break;
        default: {
          // Inside a text frame: everything up to the 0xFF is text.
          const void* End = std::memchr(Bytes.data() + I, 0xFF, Bytes.size() - I);
          std::size_t Stop = End ? static_cast<std::size_t>(static_cast<const char*>(End) - Bytes.data()) : Bytes.size();
          // The limit counts the bytes already buffered plus this run, and it is checked before
          // appending.
          if (FStream.size() + (Stop - I) > MaxMessageSize) {
            FStopped = true;
            FStream.clear();
            FHandler.DoDisconnect(ws_errors::kMessageTooBig, kCloseMessageTooBig);
            return Stop;
          }
          FStream.append(Bytes.data() + I, Stop - I);
          I = Stop;
          // With no terminator in this chunk, the text stays buffered for the next Feed.
          if (!End) break;
          ++I;
          FState = 0;
          DecodeText(FStream, false, FText);
          FStream.clear();
          FHandler.DoReceiveText(FText);
          if (FHandler.ReadingStopped()) return I;
          break;
        }
      }
    }
  } catch (...) {
    // Any exception stops reading before it is rethrown.
    FStopped = true;
    throw;
  }
  return I;
}
