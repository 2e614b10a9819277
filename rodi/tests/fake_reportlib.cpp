// A stand-in for folioprint and sheetprint with the entries of som/report_libs.h, so
// that the report methods' calls can be watched. Including the header makes the
// compiler hold these definitions to the declared signatures.
//
// generateReport3 runs the report "Template" (0) and knows no other (-2); it copies
// the settings it got into the form map as "settings:<key>". GenFolioprint and
// GenSheetprint write one line naming what they got into the output file and
// succeed for every report but "Broken" (which fails without a word) and "Logged"
// (which fails with a line in the main log).
//
// A report named "Hold:<tag>" sets its progress key ("<session>Fake" = "50"), puts
// "held:<tag>" into the form map and is held until the test releases the tag
// (fakeReportRelease); fakeReportAwaitHeld waits until that many reports are held,
// fakeReportAwaitStarted until that many holds have begun since the library was loaded.
// The thread that calls the entry is recorded for fakeReportRanOn.
//
// GenFolioprint's report "Fields" reads the field "wanted" and sets "answer", then
// writes the names its form map holds ("fields a,b,...") into the output file.
//
// For a test that runs rodi as a process of its own: a report named "HoldFile:<path>"
// makes the file "<path>.held" and is held until the file <path> exists.
#include <basekit/textlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "som/report_libs.h"

#define FAKE_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

std::string Value(const CMapStringToString* map, const char* key) {
  const std::string* value = map ? map->Find(key) : nullptr;
  return value ? *value : "<none>";
}

std::mutex g_lock;
std::condition_variable g_changed;
std::multiset<std::string> g_held;
size_t g_started = 0;  // holds begun so far
std::map<std::string, int> g_released;  // releases not yet taken, by tag
std::thread::id g_lastThread;

// Holds a "Hold:<tag>" report until its tag is released; false for other names.
bool Hold(const std::string& name, const char* sessionId, CMapStringToString* params,
          CMapStringToString* progress) {
  g_lastThread = std::this_thread::get_id();
  if (name.compare(0, 5, "Hold:") != 0) return false;
  const std::string tag = name.substr(5);
  if (progress) progress->SetAt(std::string(sessionId) + "Fake", "50");
  if (params) params->SetAt("held:" + tag, "yes");
  std::unique_lock<std::mutex> guard(g_lock);
  g_held.insert(tag);
  ++g_started;
  g_changed.notify_all();
  g_changed.wait(guard, [&] { return g_released[tag] > 0; });
  --g_released[tag];
  g_held.erase(g_held.find(tag));
  g_changed.notify_all();
  return true;
}

// Holds a "HoldFile:<path>" report until the test makes <path>; false for other names.
bool HoldOnFile(const std::string& name) {
  if (name.compare(0, 9, "HoldFile:") != 0) return false;
  const std::string path = name.substr(9);
  if (FILE* held = std::fopen((path + ".held").c_str(), "w")) std::fclose(held);
  for (;;) {
    if (FILE* released = std::fopen(path.c_str(), "r")) {
      std::fclose(released);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int32_t Fail(const std::string& name) {
  if (name == "Logged")
    CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt().Write("Fake report Logged: no calls table");
  return -1;
}

int32_t WriteLine(const char* path, const std::string& line) {
  FILE* out = std::fopen(path, "w");
  if (!out) return -1;
  std::fputs(line.c_str(), out);
  return std::fclose(out) == 0 ? 0 : -1;
}

}  // namespace

int32_t generateReport3(CMapStringToPtr* objects, CMapStringToString* params, CMapStringToString* settings) {
  if (!objects || !params || !settings || !objects->IsEmpty()) return -1;
  if (Value(params, "ReportName") != "Template") return -2;
  for (const auto& [key, value] : *settings) params->SetAt("settings:" + key, value);
  return 0;
}

FAKE_ENTRY void fakeReportRelease(const char* tag) {
  std::lock_guard<std::mutex> guard(g_lock);
  ++g_released[tag];
  g_changed.notify_all();
}

// True once count reports are held (false after a minute: against a hanging test).
FAKE_ENTRY bool fakeReportAwaitHeld(size_t count) {
  std::unique_lock<std::mutex> guard(g_lock);
  return g_changed.wait_for(guard, std::chrono::minutes(1), [&] { return g_held.size() >= count; });
}

// True once count holds have begun since the library was loaded.
FAKE_ENTRY bool fakeReportAwaitStarted(size_t count) {
  std::unique_lock<std::mutex> guard(g_lock);
  return g_changed.wait_for(guard, std::chrono::minutes(1), [&] { return g_started >= count; });
}

FAKE_ENTRY size_t fakeReportStartedCount() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_started;
}

FAKE_ENTRY size_t fakeReportHeldCount() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_held.size();
}

// Whether the last report ran on a thread other than this one.
FAKE_ENTRY bool fakeReportRanElsewhere() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_lastThread != std::thread::id() && g_lastThread != std::this_thread::get_id();
}

int32_t GenFolioprint(const char* reportName, const char* outputPath, CMapStringToString* params, void* unused,
                      const char* sessionId, CMapStringToString* progress) {
  if (unused || !progress) return -1;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_lastThread = std::this_thread::get_id();
  }
  if (Hold(reportName, sessionId, params, progress) || HoldOnFile(reportName))
    return WriteLine(outputPath, std::string("pdf ") + reportName);
  if (std::string(reportName) == "Broken" || std::string(reportName) == "Logged") return Fail(reportName);
  if (std::string(reportName) == "Fields") {
    params->SetAt("answer", "got " + Value(params, "wanted"));
    std::string names;
    for (const auto& entry : *params) names += (names.empty() ? "" : ",") + entry.first;
    return WriteLine(outputPath, "fields " + names);
  }
  progress->SetAt(std::string(sessionId) + "Fake", "50");
  return WriteLine(outputPath,
                   std::string("pdf ") + reportName + " db=" + Value(params, "MainDBPath") + " session=" + sessionId);
}

int32_t GenSheetprint(const char* reportName, const char* templatePath, const char* outputPath,
                      CMapStringToString* params, void* unused, const char* sessionId, CMapStringToString* progress) {
  if (unused || !progress) return -1;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_lastThread = std::this_thread::get_id();
  }
  if (Hold(reportName, sessionId, params, progress)) return WriteLine(outputPath, std::string("xls ") + reportName);
  if (std::string(reportName) == "Broken" || std::string(reportName) == "Logged") return Fail(reportName);
  return WriteLine(outputPath, std::string("xls ") + reportName + " template=" + templatePath +
                                   " db=" + Value(params, "MainDBPath") + " session=" + sessionId);
}
