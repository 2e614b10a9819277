// storage/pbx_listener.cpp: settings, the line splitter, the parser host, the file import.
#include "storage/pbx_listener.h"

#include <strings.h>
#include <unistd.h>

#include <platform/profile.h>
#include <smdr/fields.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/rodi_app.h"
#include "http/request.h"
#include "ports/odbc_worker.h"
#include "som/dial_server_proxy.h"
#include "storage/line_text.h"
#include "storage/smdr_log.h"
#include "storage/storage.h"

namespace fld = smdr::fld;

namespace {

constexpr char kDefaultRowLimit[] = "13,10";
constexpr char kCrLf[] = "\r\n";
constexpr size_t kImportBlock = 1024;

[[noreturn]] void Refuse(const char* text) { throw CListenerSettingsError(text); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsOn(const std::string& value) { return strcasecmp(value.c_str(), "on") == 0; }

std::string CurrentDir() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

}  // namespace

CPBXListener::CPBXListener(CStorage* storage) : storage_(storage ? storage : CStorage::GetInstance()) {}

CPBXListener::~CPBXListener() {
  // The worker calls back into this object: it ends before the object does.
  StopWorker();
  FreeParser();
}

std::string CPBXListener::ReadSetting(CMapStringToString& settings, const char* prefix, const char* name,
                                      const char* def, bool lowerKey) {
  std::string key = std::string(prefix) + name;
  if (lowerKey) key = Lower(key);
  std::string value;
  settings.Lookup(key, value);
  if (value.empty() && def) {
    value = def;
    settings.SetAt(key, value);
  }
  // An ODBC port's connection string may carry a password; the log is served to logins.
  LogMain("%s = %s", key.c_str(), ports::OdbcConnectionForLog(value).c_str());
  return value;
}

bool CPBXListener::ParseDelimiters(const std::string& text, std::string& set) {
  if (text.size() > 255) return false;
  std::string bytes;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int value = std::atoi(piece.c_str());
    char byte = static_cast<char>(value);
    if (byte == 0) break;  // the set ends at the first 0 byte
    bytes += byte;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (bytes.empty()) return false;
  set = bytes.substr(0, kMaxDelimiters);
  return true;
}

std::string CPBXListener::ScriptFolder(const std::string& rootPath) {
  std::string root = rootPath;
  for (char& c : root)
    if (c == '\\') c = '/';
  // An absolute path (or one naming a drive) is the folder itself.
  std::string folder = (!root.empty() && root[0] == '/') || root.find(':') != std::string::npos
                           ? root
                           : CurrentDir() + "/" + root;
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

bool CPBXListener::IsSafeDriverName(const std::string& name) {
  std::string path = name;
  for (char& c : path)
    if (c == '\\') c = '/';
  if (!path.empty() && path[0] == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (path.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

void CPBXListener::ReadSerialSettings(CMapStringToString& settings) {
  static const int kBauds[] = {110,   300,   600,   1200,   2400,   4800,   9600,  14400,
                               19200, 38400, 56000, 57600, 115200, 128000, 256000};
  int baud = std::atoi(ReadSetting(settings, "Comm", "Baud", "9600").c_str());
  bool known = false;
  for (int b : kBauds) known = known || b == baud;
  if (!known) Refuse("Invalid BaudRate in CPBXListener::OnCreate");
  baudRate_ = baud;

  int bits = std::atoi(ReadSetting(settings, "Comm", "DataBits", "8").c_str());
  if (bits < 5 || bits > 8) Refuse("Invalid ByteSize in CPBXListener::OnCreate");
  byteSize_ = bits;

  flowControl_ = 0;
  if (IsOn(ReadSetting(settings, "Comm", "DTRDSR", "0"))) flowControl_ |= ports::kFlowDtrDsr;
  if (IsOn(ReadSetting(settings, "Comm", "RTSCTS", "0"))) flowControl_ |= ports::kFlowRtsCts;
  if (IsOn(ReadSetting(settings, "Comm", "XONXOFF", "0"))) flowControl_ |= ports::kFlowXonXoff;

  // The setting's numbers (0 none, 1 even, 2 mark, 3 space, -1 odd) to the line's parity code.
  switch (std::atoi(ReadSetting(settings, "Comm", "Parity", "0").c_str())) {
    case 0: parity_ = 0; break;
    case -1: parity_ = 1; break;
    case 1: parity_ = 2; break;
    case 2: parity_ = 3; break;
    case 3: parity_ = 4; break;
    default: Refuse("Invalid Parity in CPBXListener::OnCreate");
  }
  switch (std::atoi(ReadSetting(settings, "Comm", "StopBits", "10").c_str())) {
    case 10: stopBits_ = 0; break;
    case 15: stopBits_ = 1; break;
    case 20: stopBits_ = 2; break;
    default: Refuse("Invalid StopBits in CPBXListener::OnCreate");
  }
}

void CPBXListener::ReadCommonSettings(CMapStringToString& settings, bool lowerKey, bool readPbxId) {
  if (!ParseDelimiters(ReadSetting(settings, "Comm", "RowLimit", kDefaultRowLimit, lowerKey), delimiters_))
    delimiters_ = kCrLf;
  driverName_ = ReadSetting(settings, "", "DriverName", nullptr, lowerKey);
  driverRootPath_ = ReadSetting(settings, "", "DriverRootPath", "SMDR", lowerKey);
  // The import connection has a fixed PBX id and reads none.
  if (readPbxId) pbxId_ = ReadSetting(settings, "", "pbxid", nullptr, lowerKey);
  durationCorrection_ = ReadSetting(settings, "", "DriverDurCor", "0", lowerKey);
  // Lines that are not UTF-8 are read in this code page (Windows-1252 unless named).
  const std::string codePage = platform::GetProfileString("Parser", "LineCodePage", "");
  decoder_ = CLineDecoder();
  if (!codePage.empty() && !decoder_.SetCodePage(codePage))
    LogMain("Unknown code page %.64s for %.32s; lines that are not UTF-8 are read as Windows-1252.",
            codePage.c_str(), portName_.c_str());
}

bool CPBXListener::OnCreate(int number, CMapStringToString& settings) {
  std::string port = ReadSetting(settings, "Comm", "Port", nullptr);
  if (port.empty()) Refuse("Invalid Port in CPBXListener::OnCreate");
  portName_ = port.substr(0, kMaxPortName);
  commPort_ = portName_;

  switch (GetPortType()) {
    case ports::kPortAsterisk:
      break;
    case ports::kPortSyslog:
      socketPort_ = platform::GetProfileInt("Syslog", "Port", 9000);
      socketKind_ = platform::GetProfileString("Syslog", "Type", "TCP") == "UDP" ? ports::kSocketDatagram
                                                                                : ports::kSocketStream;
      if (socketPort_ == 0) socketPort_ = 9000;
      break;
    case ports::kPortTcp:
    case ports::kPortUdp:
      socketPort_ = std::atoi(ReadSetting(settings, "Comm", "Baud", "9600").c_str());
      if (socketPort_ == 0) socketPort_ = 9000;
      socketKind_ = GetPortType() == ports::kPortTcp ? ports::kSocketStream : ports::kSocketDatagram;
      break;
    case ports::kPortFile: {
      std::string schedule = ReadSetting(settings, "Comm", "XONXOFF", nullptr);
      std::string path = ReadSetting(settings, "Comm", "DTRDSR", nullptr);
      std::string timeBase = ReadSetting(settings, "", "ExProps", nullptr);
      bool scheduled = strcasecmp(ReadSetting(settings, "Comm", "RTSCTS", "Scheduled").c_str(), "Scheduled") == 0;
      ReadSetting(settings, "Comm", "StopBits", "None");
      ReadSetting(settings, "", "pbxid", "FFFF");
      ReadSetting(settings, "Comm", "Parity", "None");
      ReadSetting(settings, "Comm", "DataBits", nullptr);
      if (scheduled && schedule.empty()) Refuse("Invalid schedule for a File port");
      if (path.empty()) Refuse("Invalid file path for a File port");
      if (scheduled && timeBase.empty()) Refuse("Invalid time base for a File port");
      break;
    }
    case ports::kPortTelnet:
      if (ReadSetting(settings, "Comm", "XONXOFF", nullptr).empty())
        Refuse("Invalid connection schedule for a Telnet port");
      if (ReadSetting(settings, "Comm", "DTRDSR", nullptr).empty()) Refuse("Invalid server name for a Telnet port");
      if (ReadSetting(settings, "", "ExProps", nullptr).empty()) Refuse("Invalid time base for a Telnet port");
      socketPort_ = std::atoi(ReadSetting(settings, "Comm", "Baud", "9600").c_str());
      if (socketPort_ == 0) socketPort_ = 23;
      socketKind_ = ports::kSocketStream;
      break;
    case ports::kPortOdbc: {
      if (ReadSetting(settings, "Comm", "XONXOFF", nullptr).empty()) Refuse("Invalid schedule for a File port");
      if (ReadSetting(settings, "Comm", "DTRDSR", nullptr).empty()) Refuse("Invalid file path for a File port");
      if (ReadSetting(settings, "", "ExProps", nullptr).empty()) Refuse("Invalid time base for a File port");
      ReadSetting(settings, "Comm", "RTSCTS", "Scheduled");
      ReadSetting(settings, "Comm", "StopBits", "Rename");
      std::string driverDelimiters;
      ParseDelimiters(ReadSetting(settings, "Comm", "RowLimit", kDefaultRowLimit), driverDelimiters);
      break;
    }
    default:
      ReadSerialSettings(settings);
      break;
  }

  ReadCommonSettings(settings, true, true);
  settings_ = settings;

  bool running = StartWorker();
  LogMain("%s", DumpTTYInfo().c_str());
  if (running)
    LogMain("%s", DumpDCB().c_str());
  else
    LogMain("Unable to initialize %.32s: %.256s.", portName_.c_str(),
            ports::OdbcConnectionForLog(GetLastErrorText()).c_str());
  return running;
}

bool CPBXListener::Stop() {
  stopped_.store(true);
  FreeParser();
  const bool stopped = StopWorker();
  // A last line without its line end left in the listener's own buffer (a serial port's)
  // is whole at the stop, as when a peer closes; a File port's is read again from its mark.
  if (GetPortType() != ports::kPortFile) OnEndOfData(nullptr);
  // Lines of a file not yet recorded are read again from the file's last mark.
  storage_->DropStaged(this);
  return stopped;
}

void CPBXListener::FreeParser() {
  if (!parser_) return;
  // An engine is freed on the thread it belongs to.
  if (parserThread_ == std::this_thread::get_id())
    parser_ = nullptr;
  else
    storage_->RetireParser(std::move(parser_));
  parser_ = nullptr;
}

void CPBXListener::OnThreadStarted() {
  LogMain("Communication thread for %.32s has been started.", portName_.c_str());
}

void CPBXListener::OnThreadStopped(bool success, const char* text) {
  // A driver's text may repeat its connection string.
  LogMain("Communication thread for %.32s has been stopped: %.256s.", portName_.c_str(),
          text && *text ? ports::OdbcConnectionForLog(text).c_str() : "no extra error information available");
}

void CPBXListener::QueueLine(const char* bytes, size_t count, CDataSource* source) {
  // Decoded here, once: the script, raw_calls, calls3 and the logs only see UTF-8.
  const std::string line = decoder_.Decode(bytes, count);
  storage_->AddCall(line.data(), line.size(), weak_from_this().lock(), source);
}

int CPBXListener::JudgeStreamStart(const char* bytes, size_t count) {
  // A request line: method SP request-target SP "HTTP/" DIGIT "." DIGIT, then its line end.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  const int undecided = count > kMaxRequestLine ? kStartWebRequest : kStartUndecided;
  size_t i = 0;
  while (i < count && http::IsTokenChar(static_cast<char>(b[i]))) {
    if (++i > kMaxMethod) return kStartOther;
  }
  if (i == count) return undecided;
  if (i == 0 || b[i] != ' ') return kStartOther;
  const size_t target = ++i;
  while (i < count && b[i] > ' ' && b[i] != 0x7f) ++i;
  if (i == count) return undecided;
  if (i == target || b[i] != ' ') return kStartOther;
  ++i;
  for (const char expected : {'H', 'T', 'T', 'P', '/', '0', '.', '0'}) {
    if (i == count) return undecided;
    const bool digit = expected == '0';
    if (digit ? !std::isdigit(b[i]) : std::toupper(b[i]) != expected) return kStartOther;
    ++i;
  }
  if (i == count) return undecided;
  return b[i] == '\r' || b[i] == '\n' ? kStartWebRequest : kStartOther;
}

void CPBXListener::OnData(const char* bytes, size_t count, CDataSource* source) {
  currentSource_.store(source);
  if (!bytes || count == 0) return;
  // A web browser can be sent to a TCP port by any page it shows, and sends its cookies
  // with the request. Such a connection is judged on its first line before any byte of
  // it reaches the SMDR log or a call line; until then its bytes are held back.
  CStreamStart* start = source ? source->GetStreamStart() : nullptr;
  if (start && start->verdict != CStreamStart::kPassed) {
    if (start->verdict == CStreamStart::kRefused) return;
    start->held.append(bytes, count);
    switch (JudgeStreamStart(start->held.data(), start->held.size())) {
      case kStartUndecided:
        return;
      case kStartWebRequest:
        start->verdict = CStreamStart::kRefused;
        start->held.clear();
        start->held.shrink_to_fit();
        LogMain("A web request came to %.32s from %.32s; the connection was closed and nothing of it kept.",
                portName_.c_str(), source->GetAddress().c_str());
        return;
      default:
        PassHeld(*start, source);
        return;
    }
  }
  Split(bytes, count, source);
}

void CPBXListener::PassHeld(CStreamStart& start, CDataSource* source) {
  start.verdict = CStreamStart::kPassed;
  const std::string held = std::move(start.held);
  start.held.clear();
  if (!held.empty()) Split(held.data(), held.size(), source);
}

void CPBXListener::Split(const char* bytes, size_t count, CDataSource* source) {
  CLineBuffer* buffer = source && source->GetLineBuffer() ? source->GetLineBuffer() : &buffer_;
  CSmdrLog::Get().Write(bytes, count);
  for (size_t i = 0; i < count; ++i) {
    if (buffer->count > kMaxLine) {
      // Logged once per overlong line; its tail would otherwise pass for a line of its own.
      LogMain("Buffer overflow for %.32s. Data truncated.", portName_.c_str());
      buffer->dropped += buffer->count;
      buffer->count = 0;
      buffer->overflowed = true;
    }
    const char c = bytes[i];
    if (c == '\0' || delimiters_.find(c) != std::string::npos) {
      // A run of delimiters (CR LF, blank lines) never makes an empty line.
      if (buffer->count > 0 && !buffer->overflowed) QueueLine(buffer->data, buffer->count, source);
      buffer->count = 0;
      buffer->overflowed = false;
      buffer->dropped = 0;
    } else if (!buffer->overflowed) {
      buffer->data[buffer->count++] = c;
    } else {
      ++buffer->dropped;
    }
  }
}

void CPBXListener::OnEndOfData(CDataSource* source) {
  // A connection that ends before its first line was judged began no web request that
  // could carry a cookie: what it sent passes.
  CStreamStart* start = source ? source->GetStreamStart() : nullptr;
  if (start && start->verdict == CStreamStart::kJudging) PassHeld(*start, source);
  CLineBuffer* buffer = source && source->GetLineBuffer() ? source->GetLineBuffer() : &buffer_;
  if (buffer->count > 0 && !buffer->overflowed) QueueLine(buffer->data, buffer->count, source);
  DropPartialLine(source);
}

void CPBXListener::DropPartialLine(CDataSource* source) {
  CLineBuffer* buffer = source && source->GetLineBuffer() ? source->GetLineBuffer() : &buffer_;
  buffer->count = 0;
  buffer->overflowed = false;
  buffer->dropped = 0;
}

bool CPBXListener::MayRead() { return storage_->HasRoom(); }

bool CPBXListener::MayReadDatagrams() { return storage_->HasRoom(false); }

bool CPBXListener::MayKeepAtStop() { return storage_->HasStopRoom(); }

bool CPBXListener::MarkFile(CFileMark& mark) {
  // A mark falls where the line being gathered began: its bytes are read again when the
  // file is taken up again. Inside an overlong line that is being dropped, the restart
  // would otherwise take the line's tail for a line of its own.
  mark.offset -= std::min<uint64_t>(mark.offset, buffer_.count + buffer_.dropped);
  return storage_->MarkFile(mark, this);
}

bool CPBXListener::ReadFileMark(const std::string& port, const std::string& path, CFileMark& mark) {
  return storage_->ReadFileMark(port, path, mark);
}

void CPBXListener::ForgetFile(const std::string& port, const std::string& path) { storage_->ForgetFile(port, path); }

std::vector<std::string> CPBXListener::FileMarkPaths(const std::string& port) {
  return storage_->FileMarkPaths(port);
}

scr::CRef<CDialServerProxy> CPBXListener::GetParser() {
  if (parser_) return parser_;
  if (stopped_.load()) return nullptr;
  return CreateParser();
}

scr::CRef<CDialServerProxy> CPBXListener::CreateParser() {
  scr::CRef<CDialServerProxy> host = CreateParserHost(storage_, driverName_, driverRootPath_, pbxId_, portName_);
  if (!host) return nullptr;
  parser_ = host;
  parserThread_ = std::this_thread::get_id();
  return parser_;
}

scr::CRef<CDialServerProxy> CPBXListener::CreateParserHost(CStorage* storage, const std::string& driverName,
                                                           const std::string& rootPath, const std::string& pbxId,
                                                           const std::string& portName) {
  CStorage* owner = storage ? storage : CStorage::GetInstance();
  CMainDBPtr db;
  try {
    db = owner->GetParserDB();
  } catch (const sqlw::CSQLError&) {
    // The proxy tries again and keeps the error for the script.
  }
  auto host = scr::MakeRef<CDialServerProxy>(owner, std::move(db));
  if (!host->CreateEngine("JavaScript", "Server") ||
      !host->AddNamedObject("Parser", host.get(), CActiveScriptHost::kGlobalItemFlags)) {
    LogMain("Unable to initalize JScript for %.256s.", driverName.c_str());
    return nullptr;
  }
  // The name comes from table pabx or a form: it may not reach files outside the driver folder.
  if (!IsSafeDriverName(driverName)) {
    LogMain("Driver name %.256s points outside the driver folder; the parser is not loaded.", driverName.c_str());
    return nullptr;
  }
  const std::string folder = ScriptFolder(rootPath);
  std::string message;
  if (!host->RunScriptFile((folder + "global.jsl").c_str(), message)) {
    LogMain("Unable to load parser script library (global.jsl) for %.256s.", driverName.c_str());
    LogMain("%s", host->GetLastErrorText().c_str());
    return nullptr;
  }
  if (!host->RunScriptFile((folder + driverName).c_str(), message)) {
    LogMain("%s", message.c_str());
    LogMain("Unable to load parser script %.256s", driverName.c_str());
    LogMain("%s", host->GetLastErrorText().c_str());
    return nullptr;
  }

  // "__main" once with a row that says which connection this is; its outcome changes nothing.
  CSmdrLib* lib = GetApp()->GetSmdrLib();
  if (lib && lib->IsLoaded()) {
    if (CallRow* row = lib->CreateRow()) {
      lib->SetField(row, fld::PBXID, pbxId.c_str());
      lib->SetField(row, fld::DriverName, driverName.c_str());
      lib->SetField(row, fld::CommPort, portName.c_str());
      const int32_t id = CallRowTable().Add(row);
      scr::Variant result;
      host->CallFunction("__main", {scr::Variant(id)}, &result);
      lib->DeleteRow(CallRowTable().Remove(id));
    }
  }
  return host;
}

bool CPBXListener::InitImporter(CMapStringToString& settings) {
  portName_ = CStorage::kImporterPort;
  commPort_ = portName_;
  ReadCommonSettings(settings, false, false);
  pbxId_ = "-1";
  settings_ = settings;
  return !driverName_.empty();
}

bool CPBXListener::ImportFile(const char* path) {
  FILE* file = path ? std::fopen(path, "r") : nullptr;
  if (!file) return false;
  char block[kImportBlock];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) OnData(block, n, nullptr);
  std::fclose(file);
  return true;
}
