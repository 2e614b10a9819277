// app/patchwell_lib.h: the database patcher patchwell, loaded on first use.
#pragma once

#include <patchwell/patch.h>

#include <cstdint>

class CUpgradeMonitor;

struct PatchwellLib {
  PatchMainDBProc patchMainDB = nullptr;
  CUpgradeMonitor* (*monitorCreate)(int32_t* result) = nullptr;
  void (*monitorComplete)(CUpgradeMonitor* monitor) = nullptr;
  void (*monitorDelete)(CUpgradeMonitor* monitor) = nullptr;

  /// The library's entries; loaded once and kept for the life of the process.
  /// Throws std::runtime_error (with dlerror's text) when libpatchwell.so or one
  /// of its entries cannot be found; the next call tries again.
  static const PatchwellLib& Get();
};
