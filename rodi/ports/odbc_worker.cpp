// ports/odbc_worker.cpp: the driver manager loaded on first use, one poll pass, the ODBC worker.
#include "ports/odbc_worker.h"

#include <dlfcn.h>
#include <locale.h>
#include <sql.h>
#include <sqlext.h>
#include <strings.h>

#include <platform/profile.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "app/rodi_app.h"
#include "ports/drivers.h"
#include "ports/thread_worker.h"
#include "storage/pbx_listener.h"

namespace ports {

namespace {

constexpr char kMsgMissing[] = "Critical error in ODBC watch thread. Possibly odbc32.dll is missing.";
constexpr size_t kMaxValue = 1023;

/// The calls of the driver manager that a pass makes.
struct COdbcApi {
  decltype(&::SQLAllocHandle) AllocHandle;
  decltype(&::SQLFreeHandle) FreeHandle;
  decltype(&::SQLSetEnvAttr) SetEnvAttr;
  decltype(&::SQLDriverConnect) DriverConnect;
  decltype(&::SQLDisconnect) Disconnect;
  decltype(&::SQLExecDirect) ExecDirect;
  decltype(&::SQLNumResultCols) NumResultCols;
  decltype(&::SQLDescribeCol) DescribeCol;
  decltype(&::SQLFetch) Fetch;
  decltype(&::SQLGetData) GetData;
  decltype(&::SQLCloseCursor) CloseCursor;
  decltype(&::SQLGetDiagRec) GetDiagRec;
};

std::mutex g_odbcLock;
std::string g_odbcLibrary = "libodbc.so.2";
std::map<std::string, COdbcApi> g_loaded;

template <class F>
bool Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

/// The driver manager's calls, loaded on first use; null when it cannot be loaded (tried
/// again next time, so that installing it later needs no restart).
const COdbcApi* LoadOdbcApi() {
  std::lock_guard<std::mutex> guard(g_odbcLock);
  auto found = g_loaded.find(g_odbcLibrary);
  if (found != g_loaded.end()) return &found->second;
  void* library = dlopen(g_odbcLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  COdbcApi api{};
  bool ok = Bind(library, "SQLAllocHandle", api.AllocHandle) && Bind(library, "SQLFreeHandle", api.FreeHandle) &&
            Bind(library, "SQLSetEnvAttr", api.SetEnvAttr) && Bind(library, "SQLDriverConnect", api.DriverConnect) &&
            Bind(library, "SQLDisconnect", api.Disconnect) && Bind(library, "SQLExecDirect", api.ExecDirect) &&
            Bind(library, "SQLNumResultCols", api.NumResultCols) &&
            Bind(library, "SQLDescribeCol", api.DescribeCol) && Bind(library, "SQLFetch", api.Fetch) &&
            Bind(library, "SQLGetData", api.GetData) && Bind(library, "SQLCloseCursor", api.CloseCursor) &&
            Bind(library, "SQLGetDiagRec", api.GetDiagRec);
  if (!ok) {
    dlclose(library);
    return nullptr;
  }
  // Kept loaded for the life of the process: drivers it loaded may have threads of their own.
  return &g_loaded.emplace(g_odbcLibrary, api).first->second;
}

/// A failing ODBC call: the diagnostic records of its handle.
class COdbcError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// Every diagnostic record of a handle, each "0x%X %s %s" and a line end.
std::string Diagnostics(const COdbcApi& api, SQLSMALLINT type, SQLHANDLE handle) {
  std::string text;
  if (!handle) return text;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLCHAR state[6] = "";
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = "";
    SQLSMALLINT length = 0;
    SQLRETURN rc = api.GetDiagRec(type, handle, record, state, &native, message, sizeof message, &length);
    if (!SQL_SUCCEEDED(rc)) break;
    char line[1200];
    std::snprintf(line, sizeof line, "0x%X %s %s\n", static_cast<unsigned>(native), reinterpret_cast<char*>(state),
                  reinterpret_cast<char*>(message));
    text += line;
  }
  return text;
}

/// The text of the first diagnostic record, or "unknown error".
std::string FirstMessage(const COdbcApi& api, SQLSMALLINT type, SQLHANDLE handle) {
  SQLCHAR state[6] = "";
  SQLINTEGER native = 0;
  SQLCHAR message[1024] = "";
  SQLSMALLINT length = 0;
  // It stands in for a value in the call line, which the SMDR log and raw_calls keep.
  if (SQL_SUCCEEDED(api.GetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length)))
    return OdbcConnectionForLog(reinterpret_cast<char*>(message));
  return "unknown error";
}

/// The handles of one pass, released in reverse order however the pass ends.
class COdbcPass {
public:
  explicit COdbcPass(const COdbcApi& api) : api_(api) {}
  ~COdbcPass() {
    if (stmt_) {
      if (executed_) api_.CloseCursor(stmt_);
      api_.FreeHandle(SQL_HANDLE_STMT, stmt_);
    }
    if (dbc_) {
      if (connected_) api_.Disconnect(dbc_);
      api_.FreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    if (env_) api_.FreeHandle(SQL_HANDLE_ENV, env_);
  }
  COdbcPass(const COdbcPass&) = delete;
  COdbcPass& operator=(const COdbcPass&) = delete;

  void Open(const std::string& connect, const std::string& query) {
    if (!SQL_SUCCEEDED(api_.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
      env_ = nullptr;
      throw COdbcError("unable to allocate an ODBC environment\n");
    }
    Check(api_.SetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
          SQL_HANDLE_ENV, env_);
    if (!SQL_SUCCEEDED(api_.AllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
      dbc_ = nullptr;
      Check(SQL_ERROR, SQL_HANDLE_ENV, env_);
    }
    SQLCHAR out[1024];
    SQLSMALLINT outLength = 0;
    std::vector<SQLCHAR> in(connect.begin(), connect.end());
    in.push_back(0);
    Check(api_.DriverConnect(dbc_, nullptr, in.data(), SQL_NTS, out, sizeof out, &outLength, SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, dbc_);
    connected_ = true;
    if (!SQL_SUCCEEDED(api_.AllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_))) {
      stmt_ = nullptr;
      Check(SQL_ERROR, SQL_HANDLE_DBC, dbc_);
    }
    std::vector<SQLCHAR> sql(query.begin(), query.end());
    sql.push_back(0);
    SQLRETURN rc = api_.ExecDirect(stmt_, sql.data(), SQL_NTS);
    // A statement that finds nothing to change is not a failure.
    if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, stmt_);
    executed_ = rc != SQL_NO_DATA;
  }

  /// The result's column names, read once for the statement.
  std::vector<std::string> Columns() {
    SQLSMALLINT count = 0;
    if (!executed_ || !SQL_SUCCEEDED(api_.NumResultCols(stmt_, &count)) || count < 0) count = 0;
    std::vector<std::string> names;
    for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
      SQLCHAR name[256] = "";
      SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (SQL_SUCCEEDED(api_.DescribeCol(stmt_, i, name, sizeof name, &length, &type, &size, &digits, &nullable)))
        names.emplace_back(reinterpret_cast<char*>(name));
      else
        names.push_back(FirstMessage(api_, SQL_HANDLE_STMT, stmt_));
    }
    return names;
  }

  /// Moves to the next row; false at the end. A fetch that fails is reported.
  bool Next() {
    SQLRETURN rc = api_.Fetch(stmt_);
    if (SQL_SUCCEEDED(rc)) return true;
    if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, stmt_);
    return false;
  }

  /// Column i (from 1) of the current row as text; SQL NULL is empty.
  std::string Value(SQLUSMALLINT i) {
    char data[kMaxValue + 1] = "";
    SQLLEN indicator = 0;
    SQLRETURN rc = api_.GetData(stmt_, i, SQL_C_CHAR, data, sizeof data, &indicator);
    if (!SQL_SUCCEEDED(rc)) return FirstMessage(api_, SQL_HANDLE_STMT, stmt_);
    if (indicator == SQL_NULL_DATA) return std::string();
    return std::string(data, strnlen(data, kMaxValue));
  }

private:
  void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle) {
    if (!SQL_SUCCEEDED(rc)) throw COdbcError(Diagnostics(api_, type, handle));
  }

  const COdbcApi& api_;
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  SQLHSTMT stmt_ = nullptr;
  bool connected_ = false;
  bool executed_ = false;
};

}  // namespace

void SetOdbcLibraryName(const std::string& name) {
  std::lock_guard<std::mutex> guard(g_odbcLock);
  g_odbcLibrary = name;
}

std::string OdbcQueryText(const std::string& text, const std::string& key) {
  std::string quoted;
  for (char c : key) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  std::string query;
  for (char c : text) {
    if (c == '?')
      query += quoted;
    else
      query += c;
  }
  return query;
}

namespace {

bool IsKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

/// Whether an attribute of that name holds a secret: a password (PWD, Password, Passwd,
/// PASS, SSLPassword, ProxyPwd), a secret or token (ClientSecret, AccessToken), a key
/// (APIKEY, Key, AccessKey, SSLKey), an authorisation (AUTH, Authorization), a
/// credential (Credential, Credentials) or a signature (SharedAccessSignature, sig).
/// Driver, Database, Server and the like stay.
bool IsSecretKey(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "sig") return true;
  for (const char* word : {"pwd", "pass", "secret", "token", "key", "auth", "credential", "signature"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

/// The closing brace or quote of the value that opens at open ("}}", or the quote
/// doubled, stands for one inside it); npos when it is never closed.
size_t ValueClose(const std::string& text, size_t open, size_t limit) {
  const char close = text[open] == '{' ? '}' : text[open];
  for (size_t at = open + 1; at < limit; ++at) {
    if (text[at] != close) continue;
    if (at + 1 < limit && text[at + 1] == close) {
      ++at;
      continue;
    }
    return at;
  }
  return std::string::npos;
}

/// Where a value that starts at from (blanks before it skipped) opens in braces or
/// quotes; npos when it does not.
size_t ValueOpen(const std::string& text, size_t from, size_t limit) {
  while (from < limit && IsBlank(text[from])) ++from;
  return from < limit && std::strchr("{\"'", text[from]) != nullptr ? from : std::string::npos;
}

/// The end of a secret value that starts at from: a braced or quoted one ends at its
/// close and, like any other, then at the next of stops. Read generously: what some
/// driver might take for part of the value is hidden with it.
size_t ValueEnd(const std::string& text, size_t from, size_t limit, const char* stops) {
  size_t at = from;
  if (const size_t open = ValueOpen(text, from, limit); open != std::string::npos) {
    const size_t close = ValueClose(text, open, limit);
    at = close == std::string::npos ? limit : close + 1;
  }
  while (at < limit && std::strchr(stops, text[at]) == nullptr) ++at;
  return at;
}

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

/// What ends an address or a word in free text; inside one value only its end does.
bool EndsWord(char c, bool oneValue) { return !oneValue && (IsBlank(c) || std::strchr(";\"'<>{}", c) != nullptr); }

/// The userinfo of every "scheme://user:password@host" and "scheme://token@host" in
/// text[from, to) masked: the password, or the lone user (a token), becomes "***".
std::string MaskUriUsers(const std::string& text, size_t from, size_t to, bool oneValue) {
  std::string out;
  size_t copied = from;
  for (size_t mark; (mark = text.find("://", from)) != std::string::npos && mark < to;) {
    from = mark + 3;
    size_t scheme = mark;
    while (scheme > copied && IsSchemeChar(text[scheme - 1])) --scheme;
    if (scheme == mark || !std::isalpha(static_cast<unsigned char>(text[scheme]))) continue;
    const size_t start = mark + 3;
    size_t end = start;
    while (end < to && !EndsWord(text[end], oneValue)) ++end;
    // The user's part ends at the last '@' before the path. A password with a '/' in it
    // (not written as %2F) reaches past that: then the next '@' ends it.
    size_t hostEnd = start;
    while (hostEnd < end && std::strchr("/?#", text[hostEnd]) == nullptr) ++hostEnd;
    size_t at = std::string::npos;
    for (size_t i = start; i < hostEnd; ++i)
      if (text[i] == '@') at = i;
    size_t colon = text.find(':', start);
    if (at == std::string::npos) {
      for (size_t i = hostEnd; i < end && text[i] != '?' && text[i] != '#'; ++i)
        if (text[i] == '@') {
          at = i;
          break;
        }
      // Only a password explains an '@' in the path.
      if (at == std::string::npos || colon >= at) continue;
    }
    // A token as the user hides as much as a password.
    const size_t masked = colon < at ? colon + 1 : start;
    out.append(text, copied, masked - copied);
    out += "***";
    copied = at;
    from = at;
  }
  out.append(text, copied, to - copied);
  return out;
}

/// The password of every "user:password@host" without a scheme masked; a word with an
/// address of a scheme is MaskUriUsers'. Free text is cut into words at blanks and
/// marks; one value is a word whole. A word "name=user:password@host" keeps its name.
std::string MaskPlainUsers(const std::string& text, bool oneValue) {
  std::string out;
  size_t copied = 0;
  for (size_t word = 0; word < text.size();) {
    size_t end = word;
    while (end < text.size() && !EndsWord(text[end], oneValue) &&
           (oneValue || std::strchr("(),", text[end]) == nullptr))
      ++end;
    const std::string_view w(text.data() + word, end - word);
    const size_t at = w.rfind('@');
    if (at != std::string_view::npos && at + 1 < w.size() && w.find("://") == std::string_view::npos) {
      size_t user = 0;
      if (const size_t eq = w.find('='); eq != std::string_view::npos && eq < at && eq > 0 &&
                                         std::all_of(w.begin(), w.begin() + eq, IsKeyChar))
        user = eq + 1;
      if (const size_t colon = w.find(':', user); colon < at) {
        out.append(text, copied, word + colon + 1 - copied);
        out += "***";
        copied = word + at;
      }
    }
    word = end + 1;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

/// Addresses of text[from, to), which holds no secret value of its own.
std::string MaskAddresses(const std::string& text, size_t from, size_t to, bool oneValue) {
  return MaskPlainUsers(MaskUriUsers(text, from, to, oneValue), oneValue);
}

/// text[from, to) fit for the log. Every "name=" is looked at, wherever it stands: not
/// only whole connection strings come here, but a driver's message or a row of settings
/// that holds one inside other text. A secret name's value becomes "***"; a value in
/// braces or quotes is one value, whatever ';', quote or blank it holds, and is masked
/// as such; the rest is masked for the addresses in it. oneValue: text[from, to) is the
/// inside of one such value, where a secret value ends at '&' or '#' (of a query), not
/// at ';'.
std::string MaskText(const std::string& text, size_t from, size_t to, bool oneValue) {
  std::string out;
  size_t copied = from;
  for (size_t eq = text.find('=', from); eq != std::string::npos && eq < to; eq = text.find('=', eq + 1)) {
    if (eq < copied) continue;
    size_t keyEnd = eq;
    while (keyEnd > copied && IsBlank(text[keyEnd - 1])) --keyEnd;
    size_t keyStart = keyEnd;
    while (keyStart > copied && IsKeyChar(text[keyStart - 1])) --keyStart;
    if (keyStart == keyEnd) continue;
    if (IsSecretKey(text.substr(keyStart, keyEnd - keyStart))) {
      out += MaskAddresses(text, copied, eq + 1, oneValue);
      out += "***";
      copied = ValueEnd(text, eq + 1, to, oneValue ? "&#" : ";");
    } else if (const size_t open = ValueOpen(text, eq + 1, to); open != std::string::npos) {
      const size_t close = ValueClose(text, open, to);
      out += MaskAddresses(text, copied, open + 1, oneValue);
      out += MaskText(text, open + 1, close == std::string::npos ? to : close, true);
      copied = close == std::string::npos ? to : close;
    } else {
      continue;
    }
    if (copied >= to) break;
    eq = copied;
  }
  if (copied < to) out += MaskAddresses(text, copied, to, oneValue);
  return out;
}

}  // namespace

std::string OdbcConnectionForLog(const std::string& connect) { return MaskText(connect, 0, connect.size(), false); }

int RunOdbcPass(const COdbcSettings& settings, const OdbcRowSink& sink) {
  std::string key = platform::GetProfileString(settings.section, "LastKey", "0");
  const std::string query = OdbcQueryText(settings.query, key);
  int passed = 0;
  bool failed = false;
  try {
    const COdbcApi* api = LoadOdbcApi();
    if (!api) throw std::runtime_error("no driver manager");
    COdbcPass pass(*api);
    pass.Open(settings.connect, query);
    std::vector<std::string> columns = pass.Columns();
    while (!columns.empty() && pass.Next()) {
      std::string line;
      std::string first;
      for (size_t i = 0; i < columns.size(); ++i) {
        std::string value = pass.Value(static_cast<SQLUSMALLINT>(i + 1));
        if (i == 0) first = value;
        if (i > 0) line += '&';
        line += columns[i] + "=" + value;
      }
      line += settings.rowEnd;
      if (!sink(line)) break;
      key = first;
      ++passed;
    }
  } catch (COdbcError& e) {
    failed = true;
    LogMain("ODBC watch thread reported:");
    // A driver's message may repeat the connection string.
    LogMain("%s", OdbcConnectionForLog(e.what()).c_str());
    LogMain("%s", OdbcConnectionForLog(settings.connect).c_str());
    LogMain("%s", OdbcConnectionForLog(query).c_str());
  } catch (...) {
    failed = true;
    LogMain("%s", kMsgMissing);
  }
  // Rows passed before a failure are queued already: their key is kept, or the next
  // pass would store them twice.
  if (!failed || passed > 0) {
    // A line break in the key would write lines of its own into the profile.
    for (char& c : key)
      if (c == '\r' || c == '\n') c = ' ';
    platform::WriteProfileString(settings.section, "LastKey", key.c_str());
  }
  return failed ? -1 : passed;
}

namespace {

class COdbcJob : public CWorkerJob {
public:
  explicit COdbcJob(CWorkerFrame& frame) : CWorkerJob(frame, "ODBCWatchProc") {
    schedule_ = std::atoi(SettingOf(frame, "commxonxoff").c_str());
    timeBase_ = SettingOf(frame, "exprops");
    settings_.connect = SettingOf(frame, "commdtrdsr");
    std::string section = SettingOf(frame, "commrtscts");
    if (!section.empty()) settings_.section = section;
    std::string query = SettingOf(frame, "commstopbits");
    if (!query.empty()) settings_.query = query;
    std::string rowEnd;
    if (CPBXListener::ParseDelimiters(SettingOf(frame, "commrowlimit").empty() ? "13,10"
                                                                              : SettingOf(frame, "commrowlimit"),
                                      rowEnd))
      settings_.rowEnd = rowEnd;
  }

protected:
  void Run() override {
    // Drivers format numbers with the thread's locale; a GUI's "," decimal point must
    // not reach the call lines.
    locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    if (c) uselocale(c);
    struct CLocaleGuard {
      locale_t locale;
      ~CLocaleGuard() {
        if (locale) {
          uselocale(LC_GLOBAL_LOCALE);
          freelocale(locale);
        }
      }
    } guard{c};
    // A negative schedule would poll without pause.
    if (schedule_ <= 0) return Fail("Invalid ODBC schedule");
    int64_t period = 0;
    if (!PeriodOf(schedule_, timeBase_, period)) return Fail("Invalid time base");
    if (settings_.connect.empty()) return Fail("Invalid connection string");
    Ready();
    while (true) {
      RunOdbcPass(settings_, [this](const std::string& line) {
        // A stop ends the pass between rows; the rows passed so far keep their key.
        return KeepRunning() && link_.OnData(line.data(), line.size(), nullptr);
      });
      int wait = stop_.Wait(period);
      if (wait == 1 || !link_.IsRunning()) break;
      if (wait < 0) throw std::runtime_error("Wait error in ODBCWatchProc");
    }
    Finish();
  }

private:
  int schedule_ = 0;
  std::string timeBase_;
  COdbcSettings settings_;
};

}  // namespace

std::unique_ptr<CPortWorker> MakeOdbcWorker() {
  return std::make_unique<CThreadWorker>(
      [](CWorkerFrame& frame) -> std::shared_ptr<CWorkerJob> { return std::make_shared<COdbcJob>(frame); });
}

}  // namespace ports
