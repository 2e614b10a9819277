// sheetprint/src/library.cpp: the shared library's own translation unit; the entry
// lives in sheetprint_core, linked whole.
