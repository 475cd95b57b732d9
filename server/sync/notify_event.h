#pragma once
#include <string_view>

// How an event reaches the application.
enum class TwsNotifyEvent {
  neNoSync,        // raised at once on the producing thread
  neAsynchronous,  // queued to the main thread; the producer goes on
  neSynchronous,   // queued to the main thread; the producer waits until it ran
};

std::string_view ToString(TwsNotifyEvent Value);
