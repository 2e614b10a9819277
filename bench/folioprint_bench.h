// folioprint_bench.h: what the parts of folioprint_bench share: a run measured in a
// child process of its own (wall time, the child's peak RSS, the file's bytes and pages)
// and one printed line per run.
#pragma once

#include <hpdf.h>

#include <cstdio>
#include <functional>
#include <string>

namespace fbench {

struct Figures {
  double seconds = 0;
  long peakKb = 0;
  long long bytes = 0;
  int pages = 0;
  bool ok = false;
};

/// pdfinfo's page count of the file; -1 when it cannot be read.
inline int pagesOf(const std::string& path) {
  FILE* p = popen(("pdfinfo '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  char line[512];
  int pages = -1;
  while (fgets(line, sizeof line, p))
    if (std::sscanf(line, "Pages: %d", &pages) == 1) break;
  pclose(p);
  return pages;
}
/// Runs work in a child; wall time from fork to exit, the child's own peak RSS.
Figures measure(const std::string& path, const std::function<bool()>& work);
void print(const char* name, const Figures& f);
/// Keeps f in best when it is the first run or a faster good one.
void keepFastest(Figures& best, const Figures& f, int run);
/// A report page as the anchors write it: 596 x 842, the frame rule and the page
/// number, the font set at 10.
HPDF_Page addFramedPage(HPDF_Doc doc, HPDF_Font font, int pageNo);

/// The call listings: "UserDetail" and "DepartmentDetail" over calls in 200 users and
/// 10 departments, each beside its query alone and a bare-libharu anchor of the same
/// page count, the fastest of runs alternating runs each. False when a run failed.
bool runListingBench(int calls, int runs);

/// UserTotal, DailyStat and TopNCalls over calls, each beside its main query alone and
/// beside all its queries, the fastest of runs alternating runs each. False when a run
/// failed.
bool runTotalsBench(int calls, int runs);

}  // namespace fbench
