// basekit/nteventlog.h: reporting events for a source, and the reading side of
// an event log.
//
// Events go to syslog under the source's name (platform/service.h); an event's
// text comes from the library's own table of event ids, filled with the
// event's strings. Syslog keeps no records that could be read back here, so
// CNTEventLog only has the shape of a reader: every Open fails with ENOTSUP.
#pragma once

#include <basekit/export.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

class BASEKIT_API CNTEventLogSource {
public:
  /// Event id of a free text (one string).
  static constexpr uint32_t kFreeTextEvent = 0x40000011;

  CNTEventLogSource() = default;
  CNTEventLogSource(const char* server, const char* source);
  void SetServerName(const char* server) { server_ = server ? server : ""; }
  void SetSourceName(const char* source) { source_ = source ? source : ""; }
  std::string GetSourceName() const { return source_; }

  /// Registers the source, reports one event and deregisters, under the
  /// source's lock. The user and the data are not kept. True on success.
  bool Report(uint16_t type, uint16_t category, uint32_t eventId, const char* user, uint16_t stringCount,
              uint32_t dataSize, const char* const* strings, const void* data);
  /// A free text as event kFreeTextEvent.
  bool Report(uint16_t type, const char* text);
  bool Report(uint16_t type, uint32_t eventId, const char* string1);
  bool Report(uint16_t type, uint32_t eventId, const char* string1, const char* string2);
  bool Report(uint16_t type, uint32_t eventId, const std::vector<std::string>& strings);
  /// The number in decimal as the event's one string.
  bool ReportNumber(uint16_t type, uint32_t eventId, uint32_t number);
  /// The error's number and text as the event's one string.
  bool ReportErrorCode(uint16_t type, uint32_t eventId, uint32_t error);

  /// Syslog needs no registration of a source: these succeed and change nothing.
  static bool Install(const char* source, const char* eventMessageFile, uint32_t typesSupported);
  static bool Uninstall(const char* source);

  /// The text of an event: its id's text with "%1", "%2", ... replaced by the
  /// strings; an unknown id gives the strings joined by blanks.
  static std::string FormatEvent(uint32_t eventId, const std::vector<std::string>& strings);

private:
  std::string server_;
  std::string source_;
  std::mutex lock_;
};

/// One event record, copied.
class BASEKIT_API CEventLogRecord {
public:
  uint32_t m_dwRecordNumber = 0;
  time_t m_TimeGenerated = 0;
  time_t m_TimeWritten = 0;
  uint32_t m_dwEventID = 0;
  uint16_t m_wEventType = 0;
  uint16_t m_wEventCategory = 0;
  std::vector<unsigned char> m_UserSID;
  std::vector<unsigned char> m_Data;
  std::string m_sSourceName;
  std::string m_sComputerName;
  std::vector<std::string> m_Strings;
};

class BASEKIT_API CNTEventLog {
public:
  CNTEventLog() = default;
  ~CNTEventLog() { Close(); }
  bool Open(const char* server, const char* log);
  bool OpenApplication(const char* server = nullptr) { return Open(server, "Application"); }
  bool OpenSystem(const char* server = nullptr) { return Open(server, "System"); }
  bool OpenSecurity(const char* server = nullptr) { return Open(server, "Security"); }
  bool OpenBackup(const char* server, const char* file);
  bool Close();
  bool Backup(const char* file);
  bool Clear(const char* backupFile);
  bool GetNumberOfRecords(uint32_t& count);
  bool GetOldestRecord(uint32_t& record);
  bool NotifyChange(int eventFd);
  bool ReadNext(CEventLogRecord& record);
  bool ReadPrev(CEventLogRecord& record);

private:
  bool open_ = false;
};
