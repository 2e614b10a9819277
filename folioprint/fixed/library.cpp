// fixed/library.cpp: libfolioprint.so. Its entries (som/report_libs.h) and test seams
// live in folioprint_core, which the library takes whole.
