// One fuzz input through the drawing layer and the row operations; shared by
// the libFuzzer driver and the CI replay test.
#pragma once

#include <cstddef>
#include <cstdint>

// First byte even: a compound file; odd: a bare Workbook stream. The last six
// bytes choose the rows of one row copy and one row deletion on the first sheet.
int DrawingFuzzOne(const uint8_t* data, size_t size);
