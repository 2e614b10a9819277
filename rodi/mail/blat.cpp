// mail/blat.cpp: the mailer. Parses the argument vector, builds the MIME message
// with libcurl's mime API (a text or HTML body, base64 attachments) and sends it
// over SMTP, after a POP3 login when asked.
#include "mail/blat.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Sends one mail described by a command-line style argument vector. Blat parses the options, loads
// the body and checks sender, recipients, server and attachments before it opens a connection;
// then comes the POP3 login, if a POP3 server is given, and last the SMTP transfer, each on a curl
// handle of its own. Options carries the parsed values through these steps, and a step that fails
// ends the run with its code. Messages and curl's dialogue leave through one print function, held
// here, which SetPrintFunc can change from another thread.
std::atomic<BlatPrintFunc> g_print{nullptr};

void PrintText(const std::string& text) {
  if (text.empty()) return;
  // Loaded once, so that the test and the call see the same pointer even if SetPrintFunc runs in
  // between.
  if (BlatPrintFunc func = g_print.load()) {
    func(text.c_str());
  } else {
    std::fputs(text.c_str(), stdout);
  }
}

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass only measures, the second writes into a string of the right size,
// so no message is cut.
void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
  // second pass.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    // One character more than the text, for the NUL that vsnprintf writes; the resize below takes
    // it off again.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    PrintText(text);
  }
  va_end(args);
}

// Connections that stall must not hold the calling thread (the scheduler's) for ever.
constexpr long kConnectTimeoutSec = 60;
// Used twice: for a transfer that stays below one byte a second, and for the wait for a server's
// reply.
constexpr long kStallTimeSec = 120;
// The default ports apply only when the server text names none; for SMTP, -port comes before both.
constexpr int kSmtpPort = 25;
constexpr int kPop3Port = 110;

// The values stand as they were given; trimming, splitting and the removal of line ends happen
// where they are used.
struct Options {
  std::string file;
  // Tells an empty -body from a missing one: with -body given, Blat does not read the message
  // file.
  bool hasBody = false;
  std::string body;
  std::string to, cc, bcc;
  std::string from;
  std::string subject;
  std::string server;
  // 0 means that -port was not given.
  int port = 0;
  std::string attach;
  bool html = false;
  std::string user, password;
  std::string pop3Server, pop3User, pop3Password;
  int debug = 0;  // 0 none, 1 dialogue, 2 dialogue and message
};

// Letter case does not matter: "-SERVERpop3" is the same option as "-serverPOP3".
bool Is(const char* word, const char* option) { return strcasecmp(word, option) == 0; }

/// Reads the argument vector; false (with the reason printed) on an unknown option
/// or a missing value.
bool ParseArgs(int argc, char** argv, Options& o) {
  int i = 1;
  // The message file is optional and can only come first. A lone "-" is taken here too, and Blat
  // then reads no file for it.
  if (i < argc && argv[i] && (argv[i][0] != '-' || argv[i][1] == '\0')) o.file = argv[i++];
  struct Text {
    const char* name;
    std::string Options::*field;
  };
  // Options that just store a text are matched through this table of member pointers. "-subject"
  // and "-s" fill the same field, so the later one wins.
  static const Text kTexts[] = {
      {"-to", &Options::to},         {"-cc", &Options::cc},          {"-bcc", &Options::bcc},
      {"-f", &Options::from},        {"-subject", &Options::subject}, {"-s", &Options::subject},
      {"-server", &Options::server}, {"-attach", &Options::attach},  {"-u", &Options::user},
      {"-pw", &Options::password},   {"-serverPOP3", &Options::pop3Server},
      {"-pu", &Options::pop3User},   {"-ppw", &Options::pop3Password},
  };
  for (; i < argc; ++i) {
    // A null entry is handled as an empty word, which ends as an unknown option.
    const char* word = argv[i] ? argv[i] : "";
    bool known = false;
    for (const Text& t : kTexts) {
      if (!Is(word, t.name)) continue;
      if (i + 1 >= argc || !argv[i + 1]) {
        Print("Option %s needs a value.\n", word);
        return false;
      }
      // The next word is taken as the value whatever it looks like: "-subject -html" sets the
      // subject to "-html". The increment keeps the loop from reading it as an option.
      o.*t.field = argv[++i];
      known = true;
      break;
    }
    if (known) continue;
    if (Is(word, "-body")) {
      if (i + 1 >= argc || !argv[i + 1]) {
        Print("Option %s needs a value.\n", word);
        return false;
      }
      o.body = argv[++i];
      o.hasBody = true;
    } else if (Is(word, "-port")) {
      // atoi gives 0 for a text without a leading number, so such a text is refused with the ports
      // out of range and 0 stays free to mean unset.
      if (i + 1 >= argc || !argv[i + 1] || std::atoi(argv[i + 1]) <= 0 || std::atoi(argv[i + 1]) > 65535) {
        Print("Option %s needs a port number.\n", word);
        return false;
      }
      o.port = std::atoi(argv[++i]);
    } else if (Is(word, "-html")) {
      o.html = true;
    } else if (Is(word, "-debug")) {
      // A -debug that follows -superdebug must not lower the level from 2 to 1.
      o.debug = std::max(o.debug, 1);
    } else if (Is(word, "-superdebug") || Is(word, "-superdebugT")) {
      o.debug = 2;
    } else {
      Print("Unknown option: %s\n", word);
      return false;
    }
  }
  return true;
}

// Strips blanks and tabs only; line ends stay and are left to OneLine.
std::string Trim(std::string_view text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::string();
  size_t e = text.find_last_not_of(" \t");
  return std::string(text.substr(b, e - b + 1));
}

/// Header values and addresses lose CR, LF and NUL: a value taken from a script
/// must not be able to add header lines or SMTP commands.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each such character becomes a blank, so the length stays the same and words on both sides stay
  // apart.
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  return out;
}

/// Splits a list on "," outside quotes and angle brackets; blank entries are dropped.
std::vector<std::string> SplitPlain(std::string_view list) {
  // Quotes and brackets stay in the pieces, for ParseMailbox to take off. A quote that is never
  // closed keeps the rest of the list in one piece.
  std::vector<std::string> items;
  std::string current;
  bool quoted = false;
  int angle = 0;
  for (char c : list) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '<') ++angle;
    // Without the test for angle > 0 a stray ">" would make the depth negative, and later commas
    // would no longer split.
    if (!quoted && c == '>' && angle > 0) --angle;
    if (c == ',' && !quoted && angle == 0) {
      if (!Trim(current).empty()) items.push_back(Trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!Trim(current).empty()) items.push_back(Trim(current));
  return items;
}

/// A recipient list as callers build it: "Name <addr>" entries joined by ",", names
/// unquoted. Pieces without "@" or "<" in front of a "Name <addr>" piece are part of
/// its name ("Ops, Team <a@b>"), not recipients of their own.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> items;
  // Pieces that look like no address wait here until a later piece shows whether they belong to
  // its name.
  std::vector<std::string> fragments;
  for (const std::string& piece : SplitPlain(list)) {
    if (piece.find_first_of("@<") == std::string::npos) {
      fragments.push_back(piece);
      continue;
    }
    // "Ops, Team <a@b>" arrives as "Ops" and "Team <a@b>" and is joined again with the comma
    // between them.
    if (!fragments.empty() && piece.find('<') != std::string::npos) {
      std::string entry;
      for (const auto& f : fragments) entry += f + ", ";
      items.push_back(entry + piece);
    } else {
      // In "bob, c@d" the second piece has no "<", so "bob" is an entry of its own and keeps its
      // place before "c@d".
      items.insert(items.end(), fragments.begin(), fragments.end());
      items.push_back(piece);
    }
    fragments.clear();
  }
  // A list without any "@" or "<" ends here whole, which is how a plain list of attachment paths
  // comes out as separate entries.
  items.insert(items.end(), fragments.begin(), fragments.end());
  return items;
}

struct Mailbox {
  std::string name;  // display name, may be empty
  std::string addr;
};

/// "Name <addr>", "<addr>" or "addr".
Mailbox ParseMailbox(const std::string& entry) {
  std::string line = OneLine(entry);
  // The last "<" and the last ">" count, so a name may itself contain such a character.
  size_t lt = line.rfind('<');
  size_t gt = line.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
    std::string name = Trim(std::string_view(line).substr(0, lt));
    // At least two characters are needed, as a single quote mark would be both front and back.
    // FormatMailbox puts quotes on again where the name needs them.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    return {name, Trim(std::string_view(line).substr(lt + 1, gt - lt - 1))};
  }
  return {std::string(), Trim(line)};
}

std::string Base64(std::string_view data) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact size of the result: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts to uint8_t keep a byte above 0x7f from being sign-extended over the other bits.
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes are left over. One gives two digits and "==", so "M" becomes "TQ=="; two give
  // three digits and "=".
  if (i < data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool IsPlainAscii(std::string_view text) {
  // A tab or a line end counts as not plain. Bytes from 0x80 up fail one of the two tests whether
  // char is signed or not.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

/// Text with bytes outside printable ASCII as RFC 2047 encoded words (UTF-8, base64),
/// each at most 75 characters and never splitting a UTF-8 sequence.
std::string EncodeWords(std::string_view text) {
  if (IsPlainAscii(text)) return std::string(text);
  // With the 12 characters around it a full chunk makes a word of 72. As 45 is a multiple of 3, a
  // full chunk also needs no padding.
  constexpr size_t kChunk = 45;  // 45 bytes give 60 base64 characters
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    // The end then moves back off UTF-8 continuation bytes: a three-byte character that starts at
    // offset 44 goes whole into the next word, and this one takes 44 bytes. At least one byte is
    // kept, so malformed text cannot stall the loop.
    size_t end = std::min(text.size(), at + kChunk);
    while (end < text.size() && end > at + 1 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    // The line break and blank fold the header. A reader drops the space between two encoded
    // words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

std::string FormatMailbox(const Mailbox& box) {
  if (box.name.empty()) return box.addr;
  std::string name;
  // Encoded words must stand outside quotes, since RFC 2047 does not allow them in a quoted
  // string; hence this case comes before the quoting.
  if (!IsPlainAscii(box.name)) {
    name = EncodeWords(box.name);
  } else if (box.name.find_first_of("()<>@,;:\\\".[]") != std::string::npos) {
    // Unquoted, the comma in a name such as Ops, Team would separate two addresses. Quotes and
    // backslashes inside get a backslash.
    name = "\"";
    for (char c : box.name) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    name += '"';
  } else {
    name = box.name;
  }
  return name + " <" + box.addr + ">";
}

/// RFC 5322 date of now in UTC, without the process locale.
std::string MailDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = std::time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  char text[64];
  // The zone is fixed at +0000 because gmtime_r filled the fields; tm_year counts from 1900.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string MessageId(const std::string& from) {
  std::random_device rd;
  // Room for 16 hex digits, the dot, up to 16 digits of a 64-bit time and the NUL, 34 in all.
  char id[40];
  std::snprintf(id, sizeof id, "%08x%08x.%lx", rd(), rd(), static_cast<long>(std::time(nullptr)));
  // The part after the last "@" of the sender becomes the right side of the id, with localhost
  // when there is none or it is empty.
  size_t at = from.rfind('@');
  std::string domain = at == std::string::npos ? "localhost" : from.substr(at + 1);
  if (domain.empty()) domain = "localhost";
  return std::string("<").append(id) + "@" + domain + ">";
}

/// A curl URL for a server text: a URL as it is, else scheme://host:port.
std::string ServerUrl(const std::string& server, const char* scheme, int port, int defaultPort) {
  std::string s = Trim(OneLine(server));
  // A full URL keeps its own scheme and port, so -port has no effect on it.
  if (s.find("://") != std::string::npos) return s;
  if (port > 0) {
    // A port passed in replaces one in the text: "host:2525" with -port 587 gives host:587.
    size_t colon = s.find(':');
    if (colon != std::string::npos) s.resize(colon);
    return std::string(scheme) + "://" + s + ":" + std::to_string(port);
  }
  if (s.find(':') == std::string::npos) s += ":" + std::to_string(defaultPort);
  return std::string(scheme) + "://" + s;
}

void InitCurl() {
  // curl's global set-up must come before the first handle is made; the flag lets it run once even
  // when several threads send mail.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- The printed dialogue ----------------------------------------------------------

struct DebugState {
  int level = 0;
  bool authPending = false;  // after AUTH: the next client lines are credentials
};

/// A client command line as printed: the arguments of AUTH and PASS, and the bare
/// credential lines of a login exchange, are masked.
std::string MaskCommand(std::string line, DebugState& state) {
  // The upper-case copy serves the comparisons only; the printed line keeps its own case.
  std::string upper = line;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper.rfind("AUTH ", 0) == 0) {
    // The search starts behind "AUTH ", so it finds the blank after the mechanism: "AUTH PLAIN
    // abc" prints as "AUTH PLAIN ****". A bare "AUTH LOGIN" is printed whole, since its
    // credentials follow on later lines.
    size_t mech = line.find(' ', 5);
    state.authPending = true;
    return mech == std::string::npos ? line : line.substr(0, mech) + " ****";
  }
  if (upper.rfind("PASS ", 0) == 0) return "PASS ****";
  if (state.authPending) return "****";
  return line;
}

int DebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& state = *static_cast<DebugState*>(user);
  // curl's buffer is not NUL-terminated, so the size must be given.
  std::string text(data, size);
  switch (type) {
    case CURLINFO_TEXT:
      PrintText("* " + text);
      break;
    // An SMTP reply of 334 asks for more credentials and leaves the masking on; 235 or 535 turns
    // it off.
    case CURLINFO_HEADER_IN:
      // A final answer ends a login exchange.
      if (state.authPending && !text.empty() && text[0] != '3' && text[0] != '+') state.authPending = false;
      PrintText("< " + text);
      break;
    case CURLINFO_HEADER_OUT: {
      // Split into lines so that each command is masked for itself. getline leaves the CR at the
      // end, which is taken off before the comparison.
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        PrintText("> " + MaskCommand(line, state) + "\n");
      }
      break;
    }
    case CURLINFO_DATA_OUT:
      // The message itself is printed only at level 2; level 1 stops at the commands and replies.
      if (state.level >= 2) PrintText(text);
      break;
    default:
      break;
  }
  return 0;
}

// Must report the full size as handled, because curl takes a smaller number as a write error and
// aborts the transfer.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

void CommonOptions(CURL* curl, const std::string& url, const Options& o, DebugState& debug, char* errors) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which does not work well in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallTimeSec);
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, kStallTimeSec);
  // Encryption when the server offers it; credentials never go to a server whose
  // certificate does not verify.
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  if (o.debug > 0) {
    debug.level = o.debug;
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, DebugCallback);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &debug);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }
}

std::string CurlError(CURLcode rc, const char* errors) {
  // The buffer holds the more exact message, but curl may leave it empty; then the general text
  // for the code serves. The callers start it as an empty string, so this test can be relied on.
  std::string text = errors && *errors ? errors : curl_easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Only the login matters, for servers that accept SMTP from a client after a POP3 login. The URL
// names no message, so curl asks for the list of mails, and Discard drops it.
int Pop3Login(const Options& o) {
  CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    Print("POP3: unable to start a session.\n");
    return kBlatPop3Error;
  }
  char errors[CURL_ERROR_SIZE] = "";
  DebugState debug;
  // Port 0 is passed because -port belongs to the SMTP server; a POP3 port other than 110 has to
  // be part of the server text.
  std::string url = ServerUrl(o.pop3Server, "pop3", 0, kPop3Port) + "/";
  CommonOptions(curl.get(), url, o, debug, errors);
  curl_easy_setopt(curl.get(), CURLOPT_USERNAME, o.pop3User.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, o.pop3Password.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  Print("Logging in to POP3 server %s\n", OneLine(o.pop3Server).c_str());
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    Print("POP3 error: %s\n", CurlError(rc, errors).c_str());
    return kBlatPop3Error;
  }
  return kBlatOk;
}

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  // An empty file sets the fail state on the string stream alone, so it counts as read and gives
  // an empty body.
  all << in.rdbuf();
  text = all.str();
  return !in.bad();
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct SListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SListPtr = std::unique_ptr<curl_slist, SListDeleter>;

bool Append(SListPtr& list, const std::string& line) {
  // On failure curl returns null and leaves the old list as it was, so list still owns it.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  // The returned head is usually the same pointer. Without the release, reset would free the very
  // list it is taking over.
  list.release();
  list.reset(grown);
  return true;
}

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

int SendSmtp(const Options& o, const std::string& body, const std::vector<std::string>& attachments) {
  CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    Print("SMTP: unable to start a session.\n");
    return kBlatSmtpError;
  }
  // The bare address serves both the envelope and the From header, so a display name given with -f
  // is not sent.
  const std::string from = ParseMailbox(o.from).addr;
  std::vector<Mailbox> to, cc, bcc;
  for (const auto& e : SplitList(o.to)) to.push_back(ParseMailbox(e));
  for (const auto& e : SplitList(o.cc)) cc.push_back(ParseMailbox(e));
  for (const auto& e : SplitList(o.bcc)) bcc.push_back(ParseMailbox(e));

  SListPtr rcpt, headers;
  auto join = [](const std::vector<Mailbox>& boxes) {
    std::string text;
    for (const auto& b : boxes) text += (text.empty() ? "" : ", ") + FormatMailbox(b);
    return text;
  };
  size_t count = 0;
  // The envelope takes all three lists, while headers are built for To and Cc only; so Bcc
  // recipients get the mail without being named in it.
  for (const auto* list : {&to, &cc, &bcc})
    for (const auto& b : *list) {
      // An entry such as "Name <>" has no address and is neither sent to nor counted.
      if (b.addr.empty()) continue;
      if (!Append(rcpt, b.addr)) return kBlatSmtpError;
      ++count;
    }
  bool ok = Append(headers, "Date: " + MailDate()) && Append(headers, "From: " + from) &&
            (to.empty() || Append(headers, "To: " + join(to))) && (cc.empty() || Append(headers, "Cc: " + join(cc))) &&
            Append(headers, "Subject: " + EncodeWords(OneLine(o.subject))) &&
            Append(headers, "Message-ID: " + MessageId(from));
  if (!ok) return kBlatSmtpError;

  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(curl.get()));
  // Mail text breaks lines with CR LF; the encoder would turn a bare LF into "=0A".
  std::string crlfBody;
  for (size_t i = 0; i < body.size(); ++i) {
    // Only a LF without a CR in front gets one, so "a\nb" becomes "a\r\nb" and text that already
    // has CR LF is not doubled.
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) crlfBody += '\r';
    crlfBody += body[i];
  }
  curl_mimepart* text = curl_mime_addpart(mime.get());
  // The data is copied into the part, and with its size given a NUL in the body does not cut it
  // short.
  curl_mime_data(text, crlfBody.data(), crlfBody.size());
  curl_mime_type(text, o.html ? "text/html; charset=UTF-8" : "text/plain; charset=UTF-8");
  curl_mime_encoder(text, "quoted-printable");
  for (const std::string& path : attachments) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    // The content is read during the transfer, not here. A read that fails then comes back as
    // CURLE_READ_ERROR, which is reported below as a file error.
    if (curl_mime_filedata(part, path.c_str()) != CURLE_OK) {
      Print("Unable to attach %s\n", path.c_str());
      return kBlatFileError;
    }
    // The recipient sees the file's name without its directories, and a line end in it cannot
    // break the part's header.
    curl_mime_filename(part, OneLine(BaseName(path)).c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_mime_encoder(part, "base64");
  }

  char errors[CURL_ERROR_SIZE] = "";
  DebugState debug;
  std::string url = ServerUrl(o.server, "smtp", o.port, kSmtpPort);
  CommonOptions(curl.get(), url, o, debug, errors);
  const std::string mailFrom = "<" + from + ">";
  curl_easy_setopt(curl.get(), CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
  // Without a user name no credentials are set, and the mail goes out without a login.
  if (!o.user.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, o.user.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, o.password.c_str());
  }
  Print("Sending mail from %s to %zu recipient(s) through %s\n", from.c_str(), count, OneLine(o.server).c_str());
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    // Stays 0 when the server never answered, for instance after a failed connection; the message
    // then leaves the reply out.
    long reply = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply);
    if (reply > 0)
      Print("SMTP error: %s (server reply %ld)\n", CurlError(rc, errors).c_str(), reply);
    else
      Print("SMTP error: %s\n", CurlError(rc, errors).c_str());
    return rc == CURLE_READ_ERROR ? kBlatFileError : kBlatSmtpError;
  }
  Print("Mail sent.\n");
  return kBlatOk;
}

std::string SlashPath(std::string path) {
  // Paths may come with backslashes: "logs\a.txt" is opened as "logs/a.txt".
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

// Null brings back the output to stdout.
void SetPrintFunc(BlatPrintFunc func) { g_print.store(func); }

int Blat(int argc, char** argv) {
  Options o;
  if (!argv || argc < 1 || !ParseArgs(argc, argv, o)) return kBlatBadArguments;

  std::string body = o.body;
  // With neither -body nor a file, or with "-" as the file, the body stays empty and the mail is
  // still sent.
  if (!o.hasBody && !o.file.empty() && o.file != "-" && !ReadFile(SlashPath(o.file), body)) {
    Print("Unable to read the message file %s\n", o.file.c_str());
    return kBlatFileError;
  }
  if (ParseMailbox(o.from).addr.empty()) {
    Print("No sender: -f is missing or empty.\n");
    return kBlatBadArguments;
  }
  bool anyRecipient = false;
  // Uses the same splitting and parsing as SendSmtp, so a list that passes here yields at least
  // one envelope recipient there.
  for (const auto* list : {&o.to, &o.cc, &o.bcc})
    for (const auto& e : SplitList(*list)) anyRecipient |= !ParseMailbox(e).addr.empty();
  if (!anyRecipient) {
    Print("No recipients: -to is missing or empty.\n");
    return kBlatBadArguments;
  }
  if (Trim(o.server).empty()) {
    Print("No SMTP server: -server is missing or empty.\n");
    return kBlatBadArguments;
  }
  std::vector<std::string> attachments;
  for (const auto& entry : SplitList(o.attach)) {
    std::string path = SlashPath(entry);
    // Checked before any connection, so that a wrong path costs no half-done dialogue.
    if (access(path.c_str(), R_OK) != 0) {
      Print("Attachment not found or not readable: %s\n", entry.c_str());
      return kBlatFileError;
    }
    attachments.push_back(path);
  }

  // Must come before Pop3Login and SendSmtp make their handles.
  InitCurl();
  if (!Trim(o.pop3Server).empty()) {
    int rc = Pop3Login(o);
    // A failed login ends the run before SMTP, so no mail is tried without it.
    if (rc != kBlatOk) return rc;
  }
  return SendSmtp(o, body, attachments);
}
