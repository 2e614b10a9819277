// ports/telnet_worker.h: the Telnet client driver ("Telnet..." ports) and its option
// negotiation.
//
// The worker connects to the PBX (CommDTRDSR server, CommBaud port, 23 when 0),
// answers the server's option requests, strips the Telnet commands and passes the
// rest to the listener with the server's address as data source. A refused
// connection is tried again after the reconnect period (CommXONXOFF times the time
// base in ExProps); a closed one after about a second, so that a server that closes
// at once does not make the worker spin.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ports {

/// The Telnet negotiation parser of one connection, fed byte by byte.
///
/// It answers WILL, WONT, DO and DONT for ECHO, SUPPRESS-GO-AHEAD, TERMINAL-TYPE and
/// other options, answers terminal-type requests ("ANSI", "ANSI", "NVT", and again),
/// passes a doubled 255 as one data byte, drops zero bytes and, while the terminal is
/// "ANSI", escape sequences.
class CTelnetParser {
public:
  enum : unsigned char {
    kSE = 240,
    kSB = 250,
    kWILL = 251,
    kWONT = 252,
    kDO = 253,
    kDONT = 254,
    kIAC = 255,
    kOptEcho = 1,
    kOptSuppressGoAhead = 3,
    kOptTerminalType = 24,
    kTerminalIs = 0,
    kTerminalSend = 1,
  };
  using Sink = std::function<void(const char* bytes, size_t count)>;

  /// reply: bytes to send back at once; data: the data bytes of each Feed, once per Feed
  /// (not called when a Feed holds none).
  CTelnetParser(Sink reply, Sink data) : reply_(std::move(reply)), data_(std::move(data)) {}

  void Feed(const char* bytes, size_t count);
  /// The name the next data handler follows: "NVT" or "ANSI".
  const char* TerminalName() const { return terminalCount_ == 0 ? "NVT" : "ANSI"; }

private:
  enum Handler { kPlain, kAnsi, kTerminalType, kDiscard };

  void Step(unsigned char c);
  void Data(unsigned char c);
  void Answer(unsigned char command, unsigned char option);
  void Send(std::initializer_list<unsigned char> bytes);

  Sink reply_;
  Sink data_;
  std::string pending_;
  int state_ = 0;  // 0 data, 1 after IAC, 2 after a command that takes an option
  unsigned char command_ = 0;
  Handler handler_ = kPlain;
  int terminalCount_ = 0;
  int escape_ = 0;  // 0 none, 1 after ESC, 2 in the parameters
};

}  // namespace ports
