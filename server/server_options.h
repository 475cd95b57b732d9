#pragma once
// Settings of the server component, each with the default its constructor sets.
// Plain fields; an accessor pair only where a setter has a rule. The server copies
// its options into each connection when it accepts it, so later changes reach only
// connections accepted afterwards.
#include <string>
#include <string_view>

#include "server/ws_types.h"

class TqvrWSOptionsServer {
public:
  // Milliseconds a connection's thread waits for data in each pass; it bounds how
  // long a connection takes to notice a state change. 0 or less is stored as 1.
  int ReadTimeOut() const { return FReadTimeOut; }
  void SetReadTimeOut(int Value) { FReadTimeOut = Value <= 0 ? 1 : Value; }

  int WriteTimeOut = 0;        // above 0: each accepted socket's send time-out, in ms
  bool HTMLFiles = false;      // answer GETs for built-in pages and style sheets
  bool JavascriptFiles = true; // answer GETs for built-in scripts
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  bool CleanDisconnect = false;            // send a close frame before closing the socket
  bool RaiseDisconnectExceptions = true;   // report errors raised while closing
  bool ValidateUTF8 = false;               // strict UTF-8 test of text frames

private:
  int FReadTimeOut = 10;
};

struct TqvrWSDrafts {
  bool Hixie76 = true;
};

// Handshake dialects the server accepts; a switched-off one is answered, then closed.
struct TqvrWSSpecifications {
  bool RFC6455 = true;
  TqvrWSDrafts Drafts;
};

struct TqvrWSSecurityOptions {
  std::string OriginsAllowed;  // comma-separated origin masks; empty: no origin check
};

struct TqvrWSHeartBeat_Options {
  bool Enabled = false;
  int Interval = 300;  // seconds between ping sweeps
  int Timeout = 0;     // seconds without a pong before a connection is dropped; 0: never
};

struct TqvrWSOptimizationConnections {
  bool Enabled = true;  // Guid index of connected connections, spares scans in WriteData
  int CacheSize = 100;  // tuning values kept for compatibility; the hash index needs none
  int GroupLevel = 1;
};

struct TqvrWSOptimizationChannels {
  bool Enabled = true;  // channel name -> subscribed connections, spares scans in Broadcast
};

struct TqvrWSOptimizationConnectionsFree {
  bool Enabled = true;  // closed connection objects wait for the deferred-free timer
  int Interval = 60;    // seconds between deferred frees; outlives any queued event record
};

struct TqvrWSOptimizations {
  TqvrWSOptimizationConnections Connections;
  TqvrWSOptimizationChannels Channels;
  TqvrWSOptimizationConnectionsFree ConnectionsFree;
};

struct TqvrWSTCPKeepAlive {
  bool Enabled = false;
  int Time = 7200000;   // ms of idleness before the first probe
  int Interval = 1000;  // ms between probes
};

inline constexpr std::string_view ServerVersion = "4.5.2";
