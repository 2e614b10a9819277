// som/report_runner.cpp: the report workers, their line, and one report's call of
// its library.
#include "som/report_runner.h"

#include <basekit/textlog.h>
#include <platform/profile.h>

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/rodi_app.h"
#include "http/page_fiber.h"
#include "som/report_libs.h"
#include "som/report_files.h"
#include "som/sess_man_obj.h"

namespace {

constexpr char kMsgNoFolioprint[] =
    "Unknown exception while PDF report generation: probably folioprint.dll is not loaded.";
constexpr char kMsgNoSheetprint[] =
    "Unknown exception while GRIDCORE report generation: probably folioprint.dll is not loaded.";

size_t MaxConcurrent() {
  const int value = platform::GetProfileInt("Report", "MaxConcurrent", CReportRunner::kDefaultMaxConcurrent);
  return static_cast<size_t>(value > 0 ? value : CReportRunner::kDefaultMaxConcurrent);
}

}  // namespace

CReportRunner& CReportRunner::Get() {
  static CReportRunner* runner = new CReportRunner;  // its workers live as long as the process
  return *runner;
}

bool CReportRunner::Run(const std::shared_ptr<CReportJob>& job) {
  if (http::CPageFiber::Finishing()) return false;
  if (http::CPageFiber::Await([&](http::CPageFiber::Wake wake) { Submit(job, std::move(wake)); })) return true;
  struct Done {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  Submit(job, [done] {
    std::lock_guard<std::mutex> guard(done->lock);
    done->done = true;
    done->changed.notify_all();
  });
  std::unique_lock<std::mutex> guard(done->lock);
  done->changed.wait(guard, [&] { return done->done; });
  return true;
}

void CReportRunner::Submit(std::shared_ptr<CReportJob> job, std::function<void()> done) {
  const size_t limit = MaxConcurrent();
  std::unique_lock<std::mutex> guard(lock_);
  limit_ = limit;
  queue_.push_back(Entry{std::move(job), std::move(done)});
  // One worker for each report that may run at once; they stay for the next ones.
  while (workers_ < limit_) {
    try {
      std::thread(&CReportRunner::Work, this).detach();
    } catch (const std::system_error& e) {
      LogMain("No thread for a report: %s", e.what());
      break;
    }
    ++workers_;
  }
  if (workers_ > 0) {
    changed_.notify_all();
    return;
  }
  // Not one worker: the report runs on the caller's thread rather than never.
  Entry entry = std::move(queue_.back());
  queue_.pop_back();
  guard.unlock();
  Execute(*entry.job);
  entry.done();
}

size_t CReportRunner::Running() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_;
}

size_t CReportRunner::Waiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

std::deque<CReportRunner::Entry>::iterator CReportRunner::NextRunnable() {
  if (running_ >= limit_) return queue_.end();
  // Two reports into one file would overwrite each other half-way (a spreadsheet is
  // written exclusively and the second fails): they run one after the other.
  return std::find_if(queue_.begin(), queue_.end(),
                      [&](const Entry& entry) { return writing_.count(entry.job->outputPath) == 0; });
}

void CReportRunner::Work() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return NextRunnable() != queue_.end(); });
    auto next = NextRunnable();
    Entry entry = std::move(*next);
    queue_.erase(next);
    ++running_;
    writing_.insert(entry.job->outputPath);
    guard.unlock();
    Execute(*entry.job);
    guard.lock();
    --running_;
    writing_.erase(writing_.find(entry.job->outputPath));
    changed_.notify_all();
    const bool last = running_ == 0;
    guard.unlock();
    // A report's peak stays in the workers' malloc arenas unless it is handed back: once
    // no report runs, what is free goes back to the system.
    if (last) malloc_trim(0);
    // The next job may start before this one's caller goes on.
    entry.done();
    entry = Entry();
    guard.lock();
  }
}

void CReportRunner::Execute(CReportJob& job) {
  // What the library writes to the main log on this thread is the report's reason
  // when it fails.
  bsv::CMainLogCapture capture;
  CMapStringToString* progress = GetApp()->GetProgressBarMap();
  if (job.prepare) job.prepare(job);
  // The rights the library is about to read: its file is served only while they stand.
  if (job.sessionLive) job.grant = CSessManObj::ReportGrant(job.sessionId);
  int32_t result = 5;
  if (job.kind == CReportJob::Kind::kPdf) {
    try {
      const FolioprintLib& lib = FolioprintLib::Get();
      CMapStringToPtr objects;
      result = lib.generateReport3(&objects, &job.fields, &job.settings);
      if (result == -2) {
        // Not a template report: the fixed-report entry takes the same request.
        job.fields.SetAt("MainDBPath", job.dbPath);
        result = lib.genFolioprint(job.report.c_str(), job.outputPath.c_str(), &job.fields, nullptr,
                                   job.sessionId.c_str(), progress);
      }
    } catch (...) {
      LogMain("%s", kMsgNoFolioprint);
    }
  } else {
    // The spreadsheet engine never writes over a file, and a report made again
    // replaces the one before; no other job writes this path meanwhile.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(job.outputPath, ec);
    if (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status))
      std::filesystem::remove(job.outputPath, ec);
    try {
      const SheetprintLib& lib = SheetprintLib::Get();
      result = lib.genSheetprint(job.report.c_str(), job.templatePath.c_str(), job.outputPath.c_str(), &job.fields,
                                 nullptr, job.sessionId.c_str(), progress);
    } catch (...) {
      LogMain("%s", kMsgNoSheetprint);
    }
  }
  job.result = result;
  // A session that ended while its report ran has no use for the file, nor does anyone else.
  if (job.sessionLive && reportfiles::ReportDone(job.sessionId, job.outputPath, result == 0, job.grant)) {
    job.discarded = true;
    LogMain("Report %.256s was discarded: its session ended while it ran.", job.report.c_str());
    return;
  }
  if (result == 0) return;
  // A failure always leaves its line in the main log, whether or not the library
  // said why.
  if (capture.Last().empty())
    LogMain("Report %.256s failed (result %d); the report library gave no reason.", job.report.c_str(), result);
  job.error = capture.Last();
}
