// som/report_runner.h: the report libraries on worker threads.
//
// A report method copies what the library needs into a CReportJob and hands it to
// the runner, whose workers call the library. The page waits on its fiber
// (http/page_fiber.h) while the thread that served it goes on serving; elsewhere (a
// scheduler script) the caller's thread waits. A worker never touches the caller's
// objects (script engine, request): it works on the job's copies, and the report
// method copies the field map back once the job is done. Progress goes into the
// application's progress map, which locks itself.
//
// At most key MaxConcurrent of section Report (default 2) reports run at once;
// further jobs wait in line, first come first served, except that two reports into
// the same file never run at once (the later one waits for the earlier).
#pragma once

#include <platform/strmap.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

/// One report: what the library gets, copied from the page, and what comes back.
struct CReportJob {
  enum class Kind {
    kPdf,    ///< generateReport3, then GenFolioprint for a name the manager does not know
    kSheet,  ///< GenSheetprint
  };
  Kind kind = Kind::kPdf;
  std::string report;
  std::string templatePath;  // kSheet
  std::string outputPath;
  std::string sessionId;
  /// Whether sessionId named a live session when the job was made: a report of a
  /// session that ends while it runs is discarded.
  bool sessionLive = false;
  /// The session's rights (CSessManObj::ReportGrant) as the library was called.
  std::optional<uint64_t> grant;
  std::string dbPath;
  /// The request's form fields; the library may change them, and they go back to the
  /// request once the job is done.
  CMapStringToString fields;
  /// The parameter map of kPdf ("MainDBPath", "LocaleLng", ...).
  CMapStringToString settings;
  /// Run by the worker before the library is called (the parameters read from the
  /// profile, which the page's thread need not read); may be empty.
  std::function<void(CReportJob&)> prepare;

  /// The library's result; 5 when the library could not be called.
  int32_t result = 5;
  /// When the report failed: the library's last main-log record of the run, or the
  /// record written in its place when the library logged nothing.
  std::string error;
  /// The session ended while the report ran: its file is gone.
  bool discarded = false;
};

class CReportRunner {
public:
  /// Key MaxConcurrent of section Report when absent or not a positive number.
  static constexpr int kDefaultMaxConcurrent = 2;

  static CReportRunner& Get();

  /// Runs job on a worker and returns once it is done: on a page's fiber the thread
  /// serves meanwhile, elsewhere it waits. False, and the job not run, on a thread that
  /// is finishing its pages for a stop: a report there would hold up the stop.
  bool Run(const std::shared_ptr<CReportJob>& job);
  /// Queues job; done is called on the worker once it ran (quick, any thread).
  void Submit(std::shared_ptr<CReportJob> job, std::function<void()> done);

  /// Jobs that run now, and that wait for a worker.
  size_t Running() const;
  size_t Waiting() const;

private:
  CReportRunner() = default;
  struct Entry {
    std::shared_ptr<CReportJob> job;
    std::function<void()> done;
  };
  void Work();
  /// The first queued job that may start now; queue_.end() for none. Under lock_.
  std::deque<Entry>::iterator NextRunnable();
  static void Execute(CReportJob& job);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  size_t running_ = 0;
  size_t limit_ = kDefaultMaxConcurrent;
  size_t workers_ = 0;
  std::multiset<std::string> writing_;  // output files of the running jobs
};
