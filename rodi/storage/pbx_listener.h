// storage/pbx_listener.h: CPBXListener, one PBX connection (one row of table pabx),
// and CSMDRImporter, the connection without a port through which a whole SMDR file
// is imported.
//
// A listener checks the connection's settings, starts and stops its port worker
// (ports/worker_frame.h), copies every received byte into the SMDR log, cuts the
// bytes into lines at the connection's delimiters and queues each line in CStorage.
// It also owns the parser host that runs the connection's driver script; the host is
// made on first use and used on the HTTP engine thread only.
//
// Listeners are shared-owned: the storage's list and every queued line of the
// listener hold it, so a restart never frees a listener whose lines still wait.
#pragma once

#include <platform/strmap.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ports/worker_frame.h"
#include "storage/line_text.h"
#include "script/object.h"

class CStorage;
class CDialServerProxy;

/// A refused connection setting; the text says which ("Invalid Parity in CPBXListener::OnCreate").
class CListenerSettingsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class CPBXListener : public CWorkerFrame, public std::enable_shared_from_this<CPBXListener> {
public:
  /// Longest line: one more buffered byte is an overflow.
  static constexpr size_t kMaxLine = kLineBufferSize - 1;
  static constexpr size_t kMaxPortName = 32;
  static constexpr size_t kMaxDelimiters = 31;

  /// storage: where lines are queued; null means CStorage::GetInstance().
  explicit CPBXListener(CStorage* storage = nullptr);
  ~CPBXListener() override;

  /// Reads and checks the settings (column names in lower case to values; defaults
  /// are stored back into the map), starts the worker and logs the dumps. True when
  /// the worker runs. Throws CListenerSettingsError for a refused setting.
  bool OnCreate(int number, CMapStringToString& settings);
  /// Frees the parser host, then stops the worker; true when the worker has ended.
  bool Stop();

  /// The parser host, made on first use (global.jsl, then the driver script, then
  /// "__main"); null when it cannot be made (logged) or the listener was stopped.
  /// On the HTTP engine thread only.
  scr::CRef<CDialServerProxy> GetParser();

  void OnThreadStarted() override;
  void OnThreadStopped(bool success, const char* text) override;
  /// The line splitter: copies the bytes to the SMDR log and queues every complete line.
  /// The first bytes of a TCP connection (a source with a CStreamStart) are held back
  /// until JudgeStreamStart decides: a web request is refused (one line in the main
  /// log, nothing else kept), anything else passes unchanged.
  void OnData(const char* bytes, size_t count, CDataSource* source) override;
  /// Queues the line left in the buffer of source (a peer closed after it).
  void OnEndOfData(CDataSource* source) override;
  void DropPartialLine(CDataSource* source) override;
  bool MayRead() override;
  bool MayReadDatagrams() override;
  bool MayKeepAtStop() override;
  bool MarkFile(CFileMark& mark) override;
  bool ReadFileMark(const std::string& port, const std::string& path, CFileMark& mark) override;
  void ForgetFile(const std::string& port, const std::string& path) override;
  std::vector<std::string> FileMarkPaths(const std::string& port) override;

  const std::string& GetPortName() const { return portName_; }
  const std::string& GetDriverName() const { return driverName_; }
  const std::string& GetDriverRootPath() const { return driverRootPath_; }
  const std::string& GetDurationCorrection() const { return durationCorrection_; }
  const std::string& GetPBXID() const { return pbxId_; }
  const std::string& GetDelimiters() const { return delimiters_; }
  /// The source of the latest bytes; meaningful on the worker's thread only.
  CDataSource* GetCurrentDataSource() const { return currentSource_.load(); }

  /// Configures the listener as the import connection "IMPORTER" (keys as given, not
  /// lower-cased; PBX id "-1"). False without a DriverName.
  bool InitImporter(CMapStringToString& settings);
  /// Feeds the file through the line splitter in blocks of 1024 bytes. False when it
  /// cannot be opened.
  bool ImportFile(const char* path);

  /// What the first bytes of a TCP connection begin. A web request is an HTTP request
  /// line: a method (a token of at most kMaxMethod characters), a blank, a target, a
  /// blank, "HTTP/" with its version, then CR or LF; a start that could still become
  /// one after kMaxRequestLine bytes counts as one.
  enum StreamStart { kStartUndecided, kStartWebRequest, kStartOther };
  static constexpr size_t kMaxMethod = 32;
  static constexpr size_t kMaxRequestLine = 8192;
  static int JudgeStreamStart(const char* bytes, size_t count);

  /// Parses a CommRowLimit text ("13,10") into delimiter bytes. False (set untouched)
  /// for a text over 255 characters or one whose first byte is 0.
  static bool ParseDelimiters(const std::string& text, std::string& set);
  /// Reads setting prefix+name (lower-cased when lowerKey): an empty value takes def,
  /// which is stored back. Every read is logged as "<key> = <value>", with the secrets
  /// of a connection string in it hidden (ports::OdbcConnectionForLog).
  static std::string ReadSetting(CMapStringToString& settings, const char* prefix, const char* name,
                                 const char* def, bool lowerKey = true);
  /// The folder of the driver scripts for a root path, ending in "/": the root path
  /// itself when absolute (or holding a drive colon), else below the current directory.
  static std::string ScriptFolder(const std::string& rootPath);
  /// Whether a driver name stays inside its folder (not absolute, no ".." part).
  static bool IsSafeDriverName(const std::string& name);
  /// A parser host for a driver script: a new proxy on storage whose engine has run
  /// the folder's global.jsl and the driver, then "__main" with a row naming pbxId,
  /// the driver and portName. Null when it cannot be made (logged), also for a driver
  /// name that leaves its folder. The engine belongs to the calling thread.
  static scr::CRef<CDialServerProxy> CreateParserHost(CStorage* storage, const std::string& driverName,
                                                      const std::string& rootPath, const std::string& pbxId,
                                                      const std::string& portName);

protected:
  CStorage* storage_;

private:
  void ReadSerialSettings(CMapStringToString& settings);
  void ReadCommonSettings(CMapStringToString& settings, bool lowerKey, bool readPbxId);
  void QueueLine(const char* bytes, size_t count, CDataSource* source);
  /// Copies the bytes to the SMDR log and cuts them into lines.
  void Split(const char* bytes, size_t count, CDataSource* source);
  /// The start is judged no web request: the bytes held so far go on.
  void PassHeld(CStreamStart& start, CDataSource* source);
  scr::CRef<CDialServerProxy> CreateParser();
  void FreeParser();

  std::string portName_;
  std::string delimiters_ = "\r\n";
  CLineBuffer buffer_;
  CLineDecoder decoder_;
  std::atomic<CDataSource*> currentSource_{nullptr};
  std::string driverName_;
  std::string driverRootPath_;
  std::string durationCorrection_;
  std::string pbxId_;

  scr::CRef<CDialServerProxy> parser_;
  std::thread::id parserThread_;
  std::atomic<bool> stopped_{false};  // no parser is made for a stopped listener
};

/// The import connection: counts the queued lines that hold it.
class CSMDRImporter : public CPBXListener {
public:
  using CPBXListener::CPBXListener;
  long AddRef() override { return ++refs_; }
  long Release() override { return --refs_; }
  long GetRefCount() const { return refs_.load(); }

private:
  std::atomic<long> refs_{0};
};
