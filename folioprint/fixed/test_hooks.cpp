// fixed/test_hooks.cpp: the test seams of the library, exported so that tests which
// load libfolioprint.so as the program does can reach them.
#include <ctime>

#include "fixed/leg_rep.h"
#include "fixed/pdf_doc.h"

#define FOLIOPRINT_TEST_ENTRY extern "C" __attribute__((visibility("default")))

/// The date line's clock (0: the real clock).
FOLIOPRINT_TEST_ENTRY void folioprint_test_set_clock(long long t) {
  folioprint::CLegRep::setClockForTests(static_cast<time_t>(t));
}
/// The n-th libharu call of each later document fails (0: none).
FOLIOPRINT_TEST_ENTRY void folioprint_test_fail_at_call(long n) { folioprint::PdfDoc::failAtCall(n); }
/// How many libharu calls the last document made.
FOLIOPRINT_TEST_ENTRY long folioprint_test_last_call_count() { return folioprint::PdfDoc::lastCallCount(); }
