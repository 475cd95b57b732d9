#pragma once
// The exception of handshake and protocol errors.
#include <stdexcept>
#include <string>

class TqvrWSException : public std::runtime_error {
public:
  explicit TqvrWSException(const std::string& Message, int CloseCode = 0)
      : std::runtime_error(Message), FCloseCode(CloseCode) {}

  // WebSocket close code that goes with the failure (1002, 1007, 1009 ...); 0 when
  // the failure has none (handshake errors, write errors).
  int CloseCode() const noexcept { return FCloseCode; }

private:
  int FCloseCode;
};
