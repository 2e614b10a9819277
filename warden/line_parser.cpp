// warden/line_parser.cpp: lines of the monitor channel and the hand-over pipe.
#include "line_parser.h"

#include <charconv>

#include "commands.h"

// Turns raw bytes into lines and lines into WardenCommand values. Feed keeps an unfinished line
// between calls, so a line may arrive in several pieces, until Clear forgets it. The parsers do
// not depend on that buffer and return nullopt for a line they do not know; HandOverLine writes
// the form that ParseHandOverLine reads.
void CLineBuffer::Feed(std::string_view bytes, const std::function<void(const std::string&)>& onLine) {
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view part = bytes.substr(0, end);
    if (!dropping_) {
      if (line_.size() + part.size() > kMaxLine) {
        // The flag outlives this call, so later pieces are skipped too: with 4000 bytes held, a
        // piece of 96 still fits, one of 97 drops the line.
        line_.clear();
        dropping_ = true;
      } else {
        line_.append(part);
      }
    }
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    if (dropping_) {
      dropping_ = false;
      continue;
    }
    std::string line;
    // line_ is emptied before the callback runs, so a callback that calls Clear does not alter the
    // string it was given.
    line.swap(line_);
    onLine(line);
  }
}

void CLineBuffer::Clear() {
  line_.clear();
  dropping_ = false;
}

std::optional<WardenCommand> ParseMonitorLine(std::string_view line) {
  // The whole prefix is required: a short line such as "s" names no command, and
  // "state:" needs its digit after it.
  if (line.starts_with("state:") && line.size() > 6) return WardenCommand{ID_SET_TRAY_ICON, line[6] - '0', {}};
  if (line.starts_with("hint:")) return WardenCommand{ID_SETHINT_PORT, 0, std::string(line.substr(5))};
  if (line.starts_with("refreshstate")) return WardenCommand{ID_REFRESHSTATE, 0, {}};
  return std::nullopt;
}

bool IsClosePipeLine(std::string_view line) { return line.starts_with("closepipe"); }

std::optional<WardenCommand> ParseHandOverLine(std::string_view line) {
  unsigned id = 0;
  long long param = 0;
  const char* end = line.data() + line.size();
  auto [p, ec] = std::from_chars(line.data(), end, id);
  if (ec != std::errc() || p == end || *p != ' ') return std::nullopt;
  auto [q, ec2] = std::from_chars(p + 1, end, param);
  // The number must reach the end of the line: "12 5x" gives nothing.
  if (ec2 != std::errc() || q != end) return std::nullopt;
  if (id == ID_SETHINT_PORT || id == ID_SETSTATUS || id == ID_COMMAND_TRANFER) return std::nullopt;
  return WardenCommand{id, static_cast<intptr_t>(param), {}};
}

std::string HandOverLine(unsigned id, intptr_t param) {
  return std::to_string(id) + " " + std::to_string(param) + "\n";
}
