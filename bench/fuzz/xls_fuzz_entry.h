// One fuzz input through gridcore: the first byte chooses a whole compound file
// (even) or a bare Workbook stream (odd); the rest is loaded, saved and loaded
// again. Engine errors are expected answers; anything else is a finding.
#pragma once

#include <cstddef>
#include <cstdint>

int XlsFuzzOne(const uint8_t* data, size_t size);
