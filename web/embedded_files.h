#pragma once
// The files of web/, built into the program by a generated source.
#include <span>
#include <string_view>

struct TEmbeddedFile {
  std::string_view Name;  // file name as it lies in web/, e.g. "qvrWebSockets.js"
  std::string_view Text;  // its bytes, unchanged
};

// Every embedded file, in file-name order.
std::span<const TEmbeddedFile> EmbeddedWebFiles();
