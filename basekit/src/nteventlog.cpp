// nteventlog.cpp: event reports on syslog, the texts of the event ids, and the
// reader that has nothing to read.
#include <basekit/nteventlog.h>

#include <platform/service.h>
#include <platform/syserror.h>

#include <cerrno>

namespace {

struct EventText {
  uint32_t id;
  const char* text;
};

// What an event message file held: "%n" is the event's n-th string.
constexpr EventText kEventTexts[] = {
    {0x40000002, "The service %1 was installed."},
    {0x40000003, "The service %1 was uninstalled."},
    {0x40000004, "The service %1 was asked to stop."},
    {0x40000005, "The service %1 was asked to pause."},
    {0x40000006, "The service %1 was asked to continue."},
    {0x4000000A, "The service %1 was told that the system is shutting down."},
    {0x40000011, "%1"},
    {0xC0000007, "SetServiceToStatus - Failed call to open SCM: %1"},
    {0xC0000008, "SetServiceToStatus - Failed call to OpenService: %1"},
    {0xC0000009, "SetServiceToStatus - Failed to check the service status: %1"},
    {0xC000000A, "SetServiceToStatus - Failed to start the service: %1"},
    {0xC000000B, "SetServiceToStatus - Failed to pause the service: %1"},
    {0xC000000C, "SetServiceToStatus - Failed to continue the service: %1"},
    {0xC000000D, "SetServiceToStatus - Failed to stop the service: %1"},
    {0xC000000E, "SetServiceToStatus - Failed to wait for the service to change state: %1"},
    {0xC000000F, "Uninstall - Failed call to open SCM: %1"},
    {0xC0000010, "Uninstall - Failed call to OpenService: %1"},
};

}  // namespace

CNTEventLogSource::CNTEventLogSource(const char* server, const char* source)
    : server_(server ? server : ""), source_(source ? source : "") {}

std::string CNTEventLogSource::FormatEvent(uint32_t eventId, const std::vector<std::string>& strings) {
  const char* format = nullptr;
  for (const EventText& e : kEventTexts)
    if (e.id == eventId) format = e.text;
  std::string text;
  if (format == nullptr) {
    for (const std::string& s : strings) text += (text.empty() ? "" : " ") + s;
    return text;
  }
  // One pass, so a string that holds "%2" is not expanded again.
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
      size_t n = static_cast<size_t>(p[1] - '1');
      if (n < strings.size()) text += strings[n];
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

bool CNTEventLogSource::Report(uint16_t type, uint16_t category, uint32_t eventId, const char* /*user*/,
                               uint16_t stringCount, uint32_t /*dataSize*/, const char* const* strings,
                               const void* /*data*/) {
  std::vector<std::string> list;
  for (uint16_t i = 0; strings && i < stringCount; ++i) list.push_back(strings[i] ? strings[i] : "");
  std::lock_guard<std::mutex> lock(lock_);
  platform::HANDLE_EVENTSOURCE handle = platform::RegisterEventSource(server_.c_str(), source_.c_str());
  if (handle == nullptr) return false;
  bool ok = platform::ReportEvent(handle, type, category, eventId, FormatEvent(eventId, list));
  platform::DeregisterEventSource(handle);
  return ok;
}

bool CNTEventLogSource::Report(uint16_t type, const char* text) { return Report(type, kFreeTextEvent, text); }

bool CNTEventLogSource::Report(uint16_t type, uint32_t eventId, const char* string1) {
  const char* strings[] = {string1};
  return Report(type, 0, eventId, nullptr, 1, 0, strings, nullptr);
}

bool CNTEventLogSource::Report(uint16_t type, uint32_t eventId, const char* string1, const char* string2) {
  const char* strings[] = {string1, string2};
  return Report(type, 0, eventId, nullptr, 2, 0, strings, nullptr);
}

bool CNTEventLogSource::Report(uint16_t type, uint32_t eventId, const std::vector<std::string>& strings) {
  std::vector<const char*> pointers;
  for (const std::string& s : strings) pointers.push_back(s.c_str());
  return Report(type, 0, eventId, nullptr, static_cast<uint16_t>(pointers.size()), 0, pointers.data(), nullptr);
}

bool CNTEventLogSource::ReportNumber(uint16_t type, uint32_t eventId, uint32_t number) {
  return Report(type, eventId, std::to_string(number).c_str());
}

bool CNTEventLogSource::ReportErrorCode(uint16_t type, uint32_t eventId, uint32_t error) {
  return Report(type, eventId, (std::to_string(error) + ", " + platform::ErrorText(error)).c_str());
}

bool CNTEventLogSource::Install(const char*, const char*, uint32_t) { return true; }
bool CNTEventLogSource::Uninstall(const char*) { return true; }

// ---- Reader ----------------------------------------------------------------------

namespace {
bool NotSupported() {
  platform::SetLastError(ENOTSUP);
  return false;
}
}  // namespace

bool CNTEventLog::Open(const char*, const char*) { return NotSupported(); }
bool CNTEventLog::OpenBackup(const char*, const char*) { return NotSupported(); }
bool CNTEventLog::Close() {
  bool was = open_;
  open_ = false;
  return was;
}
bool CNTEventLog::Backup(const char*) { return NotSupported(); }
bool CNTEventLog::Clear(const char*) { return NotSupported(); }
bool CNTEventLog::GetNumberOfRecords(uint32_t&) { return NotSupported(); }
bool CNTEventLog::GetOldestRecord(uint32_t&) { return NotSupported(); }
bool CNTEventLog::NotifyChange(int) { return NotSupported(); }
bool CNTEventLog::ReadNext(CEventLogRecord&) { return NotSupported(); }
bool CNTEventLog::ReadPrev(CEventLogRecord&) { return NotSupported(); }
