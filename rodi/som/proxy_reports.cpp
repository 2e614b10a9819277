// som/proxy_reports.cpp: the report methods, which hand a report to folioprint or
// sheetprint (som/report_libs.h) on a report worker (som/report_runner.h).
#include <platform/profile.h>

#include <cstdarg>
#include <cstdio>

#include "app/rodi_app.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "maint/maint_paths.h"
#include "som/dial_server_proxy.h"
#include "som/report_runner.h"
#include "som/report_files.h"
#include "som/sess_man_obj.h"
#include "storage/storage.h"

namespace {

std::string Profile(const char* section, const char* key, const char* def = "") {
  return platform::GetProfileString(section, key, def);
}

std::string Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Formatted(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Slashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace

int32_t CDialServerProxy::GenFolioprint(const std::string& report, const std::string& outputFile,
                                        const std::string& sessionId) {
  lastReportError_.clear();
  // Report files are written below the web root and nowhere else.
  const std::string output = maint::ResolveScriptPath(webRoot_ + "/" + outputFile, webRoot_, {webRoot_});
  if (outputFile.empty() || output.empty()) {
    lastReportError_ =
        Formatted("Report file %.256s lies outside the web root; no report is made.", outputFile.c_str());
    LogMain("%s", lastReportError_.c_str());
    return -1;
  }
  auto job = std::make_shared<CReportJob>();
  job->kind = CReportJob::Kind::kPdf;
  job->report = report;
  job->outputPath = output;
  job->sessionId = sessionId;
  job->dbPath = storage_->GetDataPath();
  // The parameters come from the profile, which each read parses afresh: the worker
  // reads them, not the thread that serves the pages.
  const std::string webRoot = webRoot_;
  job->prepare = [webRoot](CReportJob& job) {
    CMapStringToString& params = job.settings;
    params.SetAt("MainDBPath", job.dbPath);
    params.SetAt("LocaleLng", Profile("Locale", "Lng"));
    // The root this page is served from, which the output path was checked against.
    params.SetAt("WebRoot", webRoot.empty() ? Slashes(Profile("Web", "Root")) : webRoot);
    params.SetAt("CompressReport", Profile("Report", "Compress", "1"));
    params.SetAt("DateFormat", Profile("Settings", "DateType", "American"));
    params.SetAt("TimeFormat", Profile("Settings", "TimeType", "24hour"));
    params.SetAt("DisplaySeconds", Profile("Settings", "DisplaySeconds", "0"));
    params.SetAt("CurrencySymbol", Profile("Localisation", "CurrencySymbol", "$"));
    params.SetAt("CurrencyPosition", Profile("Localisation", "CurrencyPosition", "0"));
    // Template reports take the rights of this session, never the form's.
    params.SetAt("SessionID", job.sessionId);
  };
  return RunReport(job);
}

int32_t CDialServerProxy::GenSheetprint(const std::string& report, const std::string& templateFile,
                                        const std::string& outputFile, const std::string& sessionId) {
  lastReportError_.clear();
  const std::string templatePath = maint::ResolveScriptPath(webRoot_ + "/" + templateFile, webRoot_, {webRoot_});
  const std::string output = maint::ResolveScriptPath(webRoot_ + "/" + outputFile, webRoot_, {webRoot_});
  if (templateFile.empty() || outputFile.empty() || templatePath.empty() || output.empty()) {
    lastReportError_ = Formatted("Report file %.256s or template %.256s lies outside the web root; no report is made.",
                                 outputFile.c_str(), templateFile.c_str());
    LogMain("%s", lastReportError_.c_str());
    return -1;
  }
  auto job = std::make_shared<CReportJob>();
  job->kind = CReportJob::Kind::kSheet;
  job->report = report;
  job->templatePath = templatePath;
  job->outputPath = output;
  job->sessionId = sessionId;
  job->dbPath = storage_->GetDataPath();
  return RunReport(job);
}

int32_t CDialServerProxy::RunReport(const std::shared_ptr<CReportJob>& job) {
  // The worker reads the form's fields as the library asks for them: the page waits
  // meanwhile and leaves its request alone, and a field nobody reads is never copied.
  // What the library changed comes back once the report is done.
  job->sessionLive = CSessManObj::IsLive(job->sessionId, storage_);
  if (job->sessionLive) reportfiles::ReportStarting(job->sessionId, job->outputPath, storage_);
  if (request_) job->fields.SetSource(CRequest::FormReader(request_));
  if (job->kind == CReportJob::Kind::kSheet) job->fields.SetAt("MainDBPath", job->dbPath);
  // Held across the wait, whatever is bound meanwhile.
  std::shared_ptr<CRequest> request = request_;
  const bool ran = CReportRunner::Get().Run(job);
  // The request is this thread's again.
  job->fields.SetSource(nullptr);
  if (!ran) {
    // The server is stopping: the page is answered at once rather than holding the stop.
    lastReportError_ = CRequestSocket::kMsgStopping;
    if (socket_ && !redirected_) {
      socket_->AnswerStopping();
      redirected_ = true;
      blockResult_ = kBlockRedirected;
    }
    return -1;
  }
  if (job->discarded) {
    lastReportError_ = kMsgReportDiscarded;
    return -1;
  }
  if (request) {
    for (const auto& [name, value] : job->fields)
      if (request->GetFormField(name) != value) request->SetFormField(name, value);
  }
  lastReportError_ = job->result == 0 ? std::string() : job->error;
  return job->result;
}
