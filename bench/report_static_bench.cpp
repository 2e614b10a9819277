// report_static_bench: how long a static file takes while reports are made, beside the
// same file on an idle server, and the memory the process keeps after them.
//
// The HTTP engine thread runs in process over a main database of the given number of
// calls, with the real folioprint. Client threads fetch a small static file over
// loopback, one connection per request, first for a while on the idle server, then
// while the given number of pages, all asked for at once from up to 20 sessions, make
// the template report "DetailedUserActivity" over every call. Prints the 50th and 99th
// percentiles and the slowest of both runs, how long the reports took, and the
// process's resident memory idle and once the reports are done. With junk megabytes,
// each report's form also carries a field of that size that no report reads, and the
// peak memory (VmHWM) during the reports is printed beside the peak idle.
//
//   report_static_bench [calls] [idle seconds] [clients] [reports] [junk MB]
//   (default 100000, 5, 4, 200, 0)
//
// Measure in a Release build without sanitizers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/profile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <patchwell/schema.h>

#include "app/rodi_app.h"
#include "http/engine_thread.h"
#include "http/listener.h"
#include "http/page_processor.h"
#include "som/report_libs.h"
#include "som/sess_man_obj.h"
#include "storage/storage.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int g_port = 0;

// The answer to request followed by tail (sent from where it lies, so that the clients
// share one copy of a large field).
std::string Fetch(const std::string& request, std::string_view tail = {}) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(g_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    for (std::string_view part : {std::string_view(request), tail})
      for (size_t sent = 0; sent < part.size();) {
        ssize_t n = send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    char buffer[16384];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return raw;
}

struct Figures {
  size_t requests = 0;
  size_t failed = 0;
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
};

// A field of /proc/self/status ("VmRSS", "VmHWM") in kB.
long StatusKb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}
long RssKb() { return StatusKb("VmRSS"); }
// The peak counts from here on.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Static-file latencies from clients threads until done() says stop.
template <class Done>
Figures Sample(int clients, Done done) {
  std::vector<std::vector<double>> times(clients);
  std::atomic<size_t> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      while (!done()) {
        const auto start = Clock::now();
        const std::string raw = Fetch("GET /static.txt HTTP/1.0\r\n\r\n");
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        if (raw.rfind("HTTP/1.0 200", 0) != 0) ++failed;
        times[c].push_back(took.count());
      }
    });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& list : times) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.requests = all.size();
  f.failed = failed;
  if (!all.empty()) {
    f.p50 = all[all.size() / 2];
    f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.max = all.back();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 100000;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 4;
  const int reports = std::max(1, argc > 4 ? std::atoi(argv[4]) : 200);
  const long junkMb = argc > 5 ? std::atol(argv[5]) : 0;

  char pattern[] = "/tmp/report_static_bench.XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  fs::current_path(dir);
  fs::copy(RODI_WEBROOT, dir + "/HTML", fs::copy_options::recursive);
  fs::create_directories(dir + "/HTML/Reports");
  std::ofstream(dir + "/HTML/static.txt") << std::string(4096, 's');
  // The template report as the reports page asks for it, over every call.
  std::ofstream(dir + "/HTML/make.html")
      << "<% Form('ReportName', 'DetailedUserActivity'); Form('where', ''); Form('order', '');"
         " Form('_privs_', ''); Form('132', ''); Form('133', ''); Form('134', 'All calls'); Form('129', '');"
         " Form('ReportCaption', 'Users Activity Summary'); Form('ReportFormat', ''); Form('TemplateFile', '');"
         " Form('ReportDestFile', 'Reports/' + Form('f'));"
         " var r = GenFolioprint('DetailedUserActivity', 'Reports/' + Form('f'), Form('sid'));"
         " Write(r == 0 ? '0' : r + ' ' + GetReportError()); %>";
  std::ofstream("rodi.ini") << "[Web]\nRoot=" << dir << "/HTML\nPort=0\nMaxFormSize=" << (junkMb + 1) * 1000000
                            << "\n[Storage]\nDataPath=calls.dat\n";
  platform::SetProfilePath("rodi.ini");
  MainLog().Open((dir + "/billlog.txt").c_str());
  GetApp()->SetWorkingDir(dir);
  GetApp()->CreateSmdrLib();

  std::string error;
  if (!patchwell::CreateMainDatabase("calls.dat", &error)) {
    std::fprintf(stderr, "cannot prepare the main database: %s\n", error.c_str());
    return 1;
  }
  {
    sqlw::SQLDB db;
    db.Open("calls.dat", 1);
    db.ExecSQL("begin");
    for (int u = 0; u < 50; ++u)
      db.ExecSQLF("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(%d, 0, 'User %d', '%d', '', '')",
                  u + 1, 200 + u, 200 + u);
    const long now = static_cast<long>(time(nullptr));
    for (long i = 0; i < calls; ++i)
      db.ExecSQLF(
          "insert into calls3(ID, USER_EXT, USER_NAME, NUMBER, PABX_DATETIME, PBX_TIME, DURATION_DATETIME, DUR_MINUTE, "
          "DUR_SECOND, GRAND, CALL_TYPE) values(%ld, '%ld', 'User %ld', '00442071%06ld', %ld, %ld, %ld, %ld, %ld, "
          "%ld.%02ld, '%s')",
          i + 1, 200 + i % 50, 200 + i % 50, i % 1000000, now - 60 * (calls - i), (i * 60) % 86400, i % 900, i % 15,
          i % 60, i % 7, i % 100, i % 4 ? "O" : "I");
    db.ExecSQL("commit");
  }
  CStorage::SetPatchHook([](CRodiApp*) { return true; });
  CStorage* storage = CStorage::GetInstance();
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");

  auto services = std::make_shared<CHttpServices>(*DefaultHttpServices());
  services->makePageProcessor = CPageProcessor::Make;
  HttpEngineHooks hooks;
  hooks.initStorage = [storage](HttpEngineHooks::CommandPoster poster) { return storage->Init(std::move(poster)); };
  hooks.idleProcessing = [storage](int counter) { return storage->IdleProcessing(counter); };
  hooks.closeStorage = [storage] { storage->Close(); };
  hooks.openListener = [services](asio::io_context& io, bool reopen) {
    ListenSocketOptions options;
    options.reopen = reopen;
    return OpenListenSocket(io, options, services);
  };
  hooks.closeListener = [] { CloseListenSocket(); };
  if (!GetHttpEngine().Start(std::move(hooks))) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  g_port = GetListenPort();

  std::vector<std::string> sids;
  for (int i = 0; i < std::min(reports, 20); ++i) {
    auto session = scr::MakeRef<CSessManObj>(storage);
    if (!session->Start("admin", "admin", "bench" + std::to_string(i))) {
      std::fprintf(stderr, "no session\n");
      return 1;
    }
    sids.push_back(session->GetSessID());
  }

  // A static page and a page that fails at once, so that the idle figure holds what
  // serving itself takes.
  Fetch("GET /static.txt HTTP/1.0\r\n\r\n");
  const long idleRss = RssKb();
  ResetPeak();
  const auto idleEnd = Clock::now() + std::chrono::seconds(idleSeconds);
  const Figures idle = Sample(clients, [&] { return Clock::now() >= idleEnd; });
  const long idlePeak = StatusKb("VmHWM");
  const std::string junk = junkMb > 0 ? "&junk=" + std::string(static_cast<size_t>(junkMb) * 1000000, 'j') : "";
  ResetPeak();

  std::atomic<int> left{reports};
  const auto reportStart = Clock::now();
  std::vector<std::string> answers(static_cast<size_t>(reports));
  std::vector<std::thread> pages;
  for (int i = 0; i < reports; ++i)
    pages.emplace_back([&, i] {
      const std::string form =
          "sid=" + sids[static_cast<size_t>(i) % sids.size()] + "&f=bench" + std::to_string(i) + ".pdf";
      answers[static_cast<size_t>(i)] =
          Fetch("POST /make.html HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: " + std::to_string(form.size() + junk.size()) + "\r\n\r\n" + form,
                junk);
      --left;
    });
  const Figures during = Sample(clients, [&] { return left.load() == 0; });
  const std::chrono::duration<double> reportTook = Clock::now() - reportStart;
  for (auto& t : pages) t.join();
  int made = 0;
  std::string result;
  for (const std::string& answer : answers) {
    const size_t bodyAt = answer.find("\r\n\r\n");
    result = bodyAt == std::string::npos ? answer : answer.substr(bodyAt + 4);
    if (result == "0") ++made;
  }
  const long afterRss = RssKb();
  const long reportPeak = StatusKb("VmHWM");

  std::printf("report_static_bench: %ld calls, %d clients, one connection per request, %d reports from %zu sessions\n",
              calls, clients, reports, sids.size());
  std::printf("  static p50 %.2f ms  p99 %.2f ms  max %.2f ms   idle (%zu requests, %zu failed)\n", idle.p50, idle.p99,
              idle.max, idle.requests, idle.failed);
  std::printf("  static p50 %.2f ms  p99 %.2f ms  max %.2f ms   while the reports ran (%zu requests, %zu failed)\n",
              during.p50, during.p99, during.max, during.requests, during.failed);
  std::printf("  reports DetailedUserActivity: %d of %d made in %.2f s (last answer %s)\n", made, reports,
              reportTook.count(), result.c_str());
  std::printf("  resident memory: %.1f MB idle, %.1f MB once the reports were done\n", idleRss / 1024.0,
              afterRss / 1024.0);
  if (junkMb > 0)
    std::printf("  peak memory (VmHWM): %.1f MB idle, %.1f MB while the reports ran, each form with a %ld MB field"
                " no report reads (one copy of it in the clients)\n",
                idlePeak / 1024.0, reportPeak / 1024.0, junkMb);
  GetHttpEngine().Stop();
  CStorage::FreeInstance();
  fs::current_path("/");
  fs::remove_all(dir);
  return made == reports ? 0 : 1;
}
