// The RawData report over many raw_calls rows against bare libharu writing the same
// rows (same fonts, page size, compression and row layout, no SQL), side by side.
// Each run happens in a child process of its own, so that its peak RSS is its own.
//
// Each side runs several times, alternating, and the fastest run counts, so that a
// busy machine skews both sides alike.
//
//   folioprint_bench [rows] [runs] [calls]   (defaults 100000, 5 and 200000)
//
// Then UserTotal, DailyStat and TopNCalls over calls, beside their queries alone.
#include <hpdf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <platform/profile.h>
#include <platform/strmap.h>
#include <som/report_libs.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "folioprint_bench.h"
#include "main_db.h"

namespace fbench {

// The child starts as a copy of this process, so work sees the captured data as it stood at the
// fork, and whatever it changes in memory stays in the child. Only the exit status, the resource
// usage and the file at path come back.
Figures measure(const std::string& path, const std::function<bool()>& work) {
  Figures f;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // _exit skips exit handlers and stdio flushing, so output the parent still has buffered is not
  // printed again by the child.
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child; RUSAGE_CHILDREN would give the largest peak of all
  // children waited for so far.
  wait4(pid, &status, 0, &usage);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peakKb = usage.ru_maxrss;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  // With ec a missing file does not throw: the size comes back as the largest unsigned value,
  // which the cast turns into -1. The clock has already stopped, so this and pdfinfo cost the run
  // nothing.
  f.bytes = static_cast<long long>(std::filesystem::file_size(path, ec));
  f.pages = pagesOf(path);
  return f;
}

void keepFastest(Figures& best, const Figures& f, int run) {
  // Run 0 is taken whatever it gave, since no time could beat the 0 seconds best starts with;
  // after that a failed run never replaces best, however quick.
  if (run == 0 || (f.ok && f.seconds < best.seconds)) best = f;
}

HPDF_Page addFramedPage(HPDF_Doc doc, HPDF_Font font, int pageNo) {
  HPDF_Page page = HPDF_AddPage(doc);
  HPDF_Page_SetWidth(page, 596);
  HPDF_Page_SetHeight(page, 842);
  HPDF_Page_SetFontAndSize(page, font, 10);
  HPDF_Page_SetLineWidth(page, 0.3);
  HPDF_Page_MoveTo(page, 59, 40);
  HPDF_Page_LineTo(page, 536, 40);
  HPDF_Page_Stroke(page);
  HPDF_Page_BeginText(page);
  HPDF_Page_TextOut(page, 288, 30, std::to_string(pageNo).c_str());
  HPDF_Page_EndText(page);
  return page;
}

}  // namespace fbench

namespace {

using namespace fbench;

// libharu carries on after this handler returns and keeps the error in the document, so a failure
// shows in the status of HPDF_SaveToFile.
void errorHandler(HPDF_STATUS, HPDF_STATUS, void*) {}

// The report's page layout written straight through libharu from rows in memory.
bool bareLibharu(const std::vector<std::array<std::string, 3>>& rows, const std::string& path) {
  HPDF_Doc doc = HPDF_New(errorHandler, nullptr);
  if (!doc) return false;
  HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);
  HPDF_Font roman = HPDF_GetFont(doc, "Times-Roman", "WinAnsiEncoding");
  HPDF_Page page = nullptr;
  int curY = 791, pageNo = 0;
  const double widths[2] = {30 + 10, 370 + 10};
  for (const auto& row : rows) {
    // curY starts at the limit so that the first row opens a page. It then runs from 40 to 788 in
    // steps of 17, 45 rows a page, so 100000 rows make 2223 pages.
    if (curY >= 791) {
      page = addFramedPage(doc, roman, ++pageNo);
      curY = 40;
    }
    HPDF_Page_BeginText(page);
    // PDF counts y from the bottom edge, so curY 40 becomes 802. A text block starts at the origin
    // and each move is relative to the last, which puts the cells at x 50, 90 and 470.
    HPDF_Page_MoveTextPos(page, 50, 842 - curY);
    HPDF_Page_ShowText(page, row[0].c_str());
    HPDF_Page_MoveTextPos(page, widths[0], 0);
    HPDF_Page_ShowText(page, row[1].c_str());
    HPDF_Page_MoveTextPos(page, widths[1], 0);
    HPDF_Page_ShowText(page, row[2].c_str());
    HPDF_Page_EndText(page);
    curY += 17;
  }
  const bool ok = HPDF_SaveToFile(doc, path.c_str()) == HPDF_OK;
  HPDF_Free(doc);
  return ok;
}

}  // namespace

void fbench::print(const char* name, const Figures& f) {
  std::printf("%-22s %8.3f s %7d pages %12lld bytes %9ld KB peak RSS%s\n", name, f.seconds, f.pages, f.bytes, f.peakKb,
              f.ok ? "" : "  (FAILED)");
}

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  smdr_test::MainDB db("folioprint_bench");
  smdr_test::useProfile(db.dir, "[Report]\nCompress=1\n");
  std::vector<std::array<std::string, 3>> rows;
  rows.reserve(count);
  // One transaction holds all the inserts; otherwise SQLite would commit each row by itself.
  db.exec("begin");
  for (int i = 1; i <= count; ++i) {
    char data[160];
    std::snprintf(data, sizeof data, "%02d/%02d/24 %02d:%02d 0:%02d:%02d 201 01 0049301234%04d ACC%05d", i % 28 + 1,
                  i % 12 + 1, i % 24, i % 60, i % 60, (i * 7) % 60, i % 10000, i);
    const std::string callId = std::to_string(i + 500000);
    db.exec("insert into raw_calls(ID, Data, CallID) values(" + std::to_string(i) + ", '" + data + "', " + callId + ")");
    rows.push_back({std::to_string(i), data, callId});
  }
  db.exec("commit");

  const std::string reportPath = db.dir + "/report.pdf", anchorPath = db.dir + "/anchor.pdf";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  Figures report, anchor;
  for (int run = 0; run < runs; ++run) {
    keepFastest(report, measure(reportPath, [&] {
                  CMapStringToString params, progress;
                  params.SetAt("MainDBPath", db.path);
                  return GenFolioprint("RawData", reportPath.c_str(), &params, nullptr, "", &progress) == 0;
                }), run);
    keepFastest(anchor, measure(anchorPath, [&] { return bareLibharu(rows, anchorPath); }), run);
  }

  std::printf("RawData over %d raw_calls rows, compressed, 596 x 842 pages, fastest of %d runs\n", count, runs);
  print("RawData report", report);
  print("anchor: bare libharu", anchor);
  std::printf("ratio report / anchor: %.2f (target <= 1.50)\n", anchor.seconds > 0 ? report.seconds / anchor.seconds : 0);
  // Both results are stored before they are combined below, so a failure in one part does not keep
  // the other from running.
  const bool listings = runListingBench(count, runs);
  const bool totals = runTotalsBench(argc > 3 ? std::atoi(argv[3]) : 200000, runs);
  return report.ok && anchor.ok && listings && totals ? 0 : 1;
}
