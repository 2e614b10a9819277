// warden/line_parser.h: the text lines that reach the service manager from the
// server (monitor datagrams and the monitor pipe) and from a second instance
// of itself (the hand-over pipe), and the buffer that cuts bytes into lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

/// A command for the main window: its id, a number and, for the commands that
/// carry one, a text.
struct WardenCommand {
  unsigned id = 0;
  intptr_t param = 0;
  std::string text;
  bool operator==(const WardenCommand&) const = default;
};

/// Collects bytes and hands out each line without its newline. A line longer
/// than kMaxLine is dropped whole, up to its newline, so a peer that never ends
/// its line cannot grow the buffer.
class CLineBuffer {
public:
  static constexpr size_t kMaxLine = 4096;

  void Feed(std::string_view bytes, const std::function<void(const std::string&)>& onLine);
  /// Drops an unterminated tail.
  void Clear();
  bool Empty() const { return line_.empty() && !dropping_; }

private:
  std::string line_;
  bool dropping_ = false;
};

/// One line of the server: "state:<digit>" gives ID_SET_TRAY_ICON with the
/// digit, "hint:<text>" ID_SETHINT_PORT with the text, "refreshstate"
/// ID_REFRESHSTATE; anything else nothing. Each needs its whole word.
std::optional<WardenCommand> ParseMonitorLine(std::string_view line);

/// The word that ends a client's connection to the monitor pipe.
bool IsClosePipeLine(std::string_view line);

/// One line of the hand-over pipe, "<command> <number>": nothing for another
/// form, and for the commands that carry a text, which a number cannot give.
std::optional<WardenCommand> ParseHandOverLine(std::string_view line);
/// The line that ParseHandOverLine reads back.
std::string HandOverLine(unsigned id, intptr_t param);
