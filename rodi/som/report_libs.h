// som/report_libs.h: the report libraries as the main program loads them.
//
// folioprint (libfolioprint.so) and sheetprint (libsheetprint.so) are loaded on first
// use by the report methods of the script object model. Each library exports plain C
// symbols, by these exact names, with default visibility. A library includes this
// header and defines the functions declared below; the declarations carry the
// visibility, and a definition whose types differ from them does not compile.
//
// The contract of all three entries:
// - Every argument belongs to the caller; the callee keeps nothing after it returns
//   (no pointer into a map, no string).
// - No exception leaves an entry: every failure becomes a result.
// - They run synchronously on a report worker thread (som/report_runner.h); several
//   may run at once (key MaxConcurrent of section Report), each on maps of its own
//   except the progress map. That map is shared and locks itself for each SetAt,
//   RemoveKey and Lookup (platform/strmap.h): the callee writes its progress keys
//   through those members (the session id followed by the report's progress name)
//   and removes them at the end, while pages read them on other threads.
// - A failure is best explained by a line in the main log: the main program hands the
//   callee's last main-log record of the run to the page (GetReportError).
// - The maps are platform::TStringMap instances (platform/strmap.h), built with the
//   same compiler and standard library as the program.
#pragma once

#include <platform/strmap.h>

#include <cstdint>
#include <string>

#define RODI_REPORT_ENTRY extern "C" __attribute__((visibility("default")))

/// folioprint: the template-report manager. objects is an empty map that the report
/// and its data providers may share; params is the request's form-field map; settings
/// holds "MainDBPath", "LocaleLng", "WebRoot", "CompressReport", "DateFormat",
/// "TimeFormat", "DisplaySeconds", "CurrencySymbol", "CurrencyPosition" and "SessionID"
/// (the web session of the request; empty for a scheduler script: the report then
/// keeps the page's "where" and "_privs_", otherwise it takes the session's). The
/// report name is params' "ReportName" ("+" as blanks, then percent-decoded).
/// 0 after the report ran (whatever its own outcome), -1 when it failed with an
/// exception (logged to the main log), -2 for a name that is none of the manager's
/// reports (then nothing is run or written).
RODI_REPORT_ENTRY int32_t generateReport3(CMapStringToPtr* objects, CMapStringToString* params,
                                          CMapStringToString* settings);

/// folioprint: the fixed PDF reports. reportName is compared exactly; outputPath is
/// the PDF file to write; params holds "MainDBPath" and the report's parameters;
/// unused is always null; sessionId names the web session whose rights apply;
/// progress is the shared progress map. 0 on success, -1 on any failure (also for an
/// unknown name).
RODI_REPORT_ENTRY int32_t GenFolioprint(const char* reportName, const char* outputPath, CMapStringToString* params,
                                        void* unused, const char* sessionId, CMapStringToString* progress);

/// sheetprint: the spreadsheet reports. templatePath is the XLS template to fill and
/// outputPath the workbook to save; the other arguments as GenFolioprint. 0 on
/// success, -1 for an unknown name or any failure.
RODI_REPORT_ENTRY int32_t GenSheetprint(const char* reportName, const char* templatePath, const char* outputPath,
                                        CMapStringToString* params, void* unused, const char* sessionId,
                                        CMapStringToString* progress);

using GenerateReport3Proc = decltype(&generateReport3);
using GenFolioprintProc = decltype(&GenFolioprint);
using GenSheetprintProc = decltype(&GenSheetprint);

/// The entries of folioprint, loaded on first use and kept for the life of the process.
struct FolioprintLib {
  static constexpr char kLibrary[] = "libfolioprint.so";
  GenerateReport3Proc generateReport3 = nullptr;
  GenFolioprintProc genFolioprint = nullptr;

  /// Throws std::runtime_error (dlerror's text) when the library or an entry cannot be
  /// found; the next call tries again.
  static const FolioprintLib& Get();
};

/// The entry of sheetprint, loaded like folioprint's.
struct SheetprintLib {
  static constexpr char kLibrary[] = "libsheetprint.so";
  GenSheetprintProc genSheetprint = nullptr;

  static const SheetprintLib& Get();
};

/// Loads the libraries from these files instead of searching for them by name (an
/// empty path restores the search) and forgets what was loaded, so that the next
/// report loads again. For tests.
void SetReportLibraryFiles(const std::string& folioprint, const std::string& sheetprint);
