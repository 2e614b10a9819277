// smdr/reparse.h: parsing and rating stored raw calls again.
//
// ReparseCalls hands every selected raw line, in a call row, to a callback of the
// caller, which parses it and posts the row in mode "0"; the statements left in the
// row are collected in memory and swapped for the old calls, one transaction on the
// main database per batch.
#pragma once

#include <smdr/export.h>
#include <smdr/row.h>

#include <basekit/sqlw.h>

#include <stdint.h>

#include <string>

/// Type tags of SmdrVariant, numbered as the automation VARIANT numbers them.
enum : uint16_t {
  SMDR_VT_EMPTY = 0,
  SMDR_VT_I4 = 3,
  SMDR_VT_BOOL = 11,
  // A row handle. A pointer does not fit the 4-byte integer that 32-bit callers
  // carried the handle in, so it travels as a pointer of its own tag.
  SMDR_VT_ROW = 0x4000,
};

/// A value handed to and back from the callback.
struct SmdrVariant {
  uint16_t vt = SMDR_VT_EMPTY;
  union {
    int32_t lVal;     // SMDR_VT_I4
    int16_t boolVal;  // SMDR_VT_BOOL: non-zero is true
    CallRow* row;     // SMDR_VT_ROW
  };
  SmdrVariant() : row(nullptr) {}
};

/// Batch size from profile section Parser, key ReparseStepSize (default 7500).
SMDR_API int32_t ReparseStepSize();

/// Owned by the caller and passed through to its callback unchanged. The library
/// reads only the last two members.
struct ReparseContext {
  // The caller's own members.
  void* application = nullptr;
  void* storage = nullptr;
  void* ratingLibrary = nullptr;
  void* parserHosts = nullptr;
  int32_t driverMode = 0;
  std::string newDriverName;
  void* proxy = nullptr;
  // Read by the library: the main database file and the raw lines per batch (a value
  // below 1 is taken as 1).
  const std::string* mainDBPath = nullptr;
  int32_t stepSize = ReparseStepSize();
};

/// Called once per raw line with args[0] the row (SMDR_VT_ROW), argCount 1, result
/// empty, the progress percent, the context and the line's port. Success is a
/// SMDR_VT_BOOL true left in result; the return value is ignored.
using ReparseCallback = int32_t (*)(SmdrVariant* args, int32_t argCount, SmdrVariant* result,
                                    int32_t percent, ReparseContext* context, const char* commPort);

/// Re-parses limit raw lines after skipping offset (in raw_calls id order); where, when
/// not null, goes into the selection unchanged (the caller's own SQL, e.g. a where
/// clause). The number of calls re-posted, 0 on failure; batches committed before a
/// failure stay committed. Never throws.
SMDR_API int ReparseCalls(sqlw::SQLDB* database, int32_t limit, int32_t offset, const char* where,
                          ReparseCallback callback, ReparseContext* context);
