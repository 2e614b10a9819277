// BIFF8 record ids, in one place.
#pragma once

#include <cstdint>

namespace gridcore::rid {

// Create in records.cpp picks a record's class by these ids; one without a case there, such as
// kNote, becomes a plain TBaseRecord that keeps its id and bytes.
inline constexpr uint16_t kFormula = 0x0006;
inline constexpr uint16_t kEOF = 0x000A;
inline constexpr uint16_t kExternSheet = 0x0017;
inline constexpr uint16_t kExternName = 0x0023;
inline constexpr uint16_t kName = 0x0018;
inline constexpr uint16_t kHPageBreak = 0x001B;
inline constexpr uint16_t kNote = 0x001C;
// Announces an encrypted workbook; Create raises PasswordProtected on meeting it, so loading stops
// there.
inline constexpr uint16_t kFilePass = 0x002F;
inline constexpr uint16_t kFont = 0x0031;
// Carries on the data of the record before it; LoadRecord hangs it on that record's chain.
inline constexpr uint16_t kContinue = 0x003C;
inline constexpr uint16_t kWindow1 = 0x003D;
inline constexpr uint16_t kDefColWidth = 0x0055;
inline constexpr uint16_t kXCT = 0x0059;
inline constexpr uint16_t kCRN = 0x005A;
inline constexpr uint16_t kObj = 0x005D;
inline constexpr uint16_t kColInfo = 0x007D;
inline constexpr uint16_t kBoundSheet = 0x0085;
inline constexpr uint16_t kPalette = 0x0092;
// One record for a run of cells in a row; Split turns it into single RK cells.
inline constexpr uint16_t kMulRK = 0x00BD;
inline constexpr uint16_t kMulBlank = 0x00BE;
inline constexpr uint16_t kDBCell = 0x00D7;
inline constexpr uint16_t kXF = 0x00E0;
inline constexpr uint16_t kMergedCells = 0x00E5;
inline constexpr uint16_t kMsoDrawingGroup = 0x00EB;
inline constexpr uint16_t kMsoDrawing = 0x00EC;
inline constexpr uint16_t kMsoDrawingSelection = 0x00ED;
inline constexpr uint16_t kSST = 0x00FC;
// A text cell that holds an index into the SST table instead of the text.
inline constexpr uint16_t kLabelSST = 0x00FD;
inline constexpr uint16_t kExtSST = 0x00FF;
inline constexpr uint16_t kSupBook = 0x01AE;
inline constexpr uint16_t kCondFmt = 0x01B0;
inline constexpr uint16_t kCF = 0x01B1;
inline constexpr uint16_t kDVal = 0x01B2;
inline constexpr uint16_t kTXO = 0x01B6;
inline constexpr uint16_t kBlank = 0x0201;
inline constexpr uint16_t kDimensions = 0x0200;
inline constexpr uint16_t kNumber = 0x0203;
inline constexpr uint16_t kLabel = 0x0204;
inline constexpr uint16_t kBoolErr = 0x0205;
// Text result of a formula. LoadRecord raises when it follows a record other than FORMULA,
// SHRFMLA, TABLE or ARRAY, or a CONTINUE of one.
inline constexpr uint16_t kString = 0x0207;
inline constexpr uint16_t kRow = 0x0208;
inline constexpr uint16_t kIndex = 0x020B;
inline constexpr uint16_t kArray = 0x0221;
inline constexpr uint16_t kDefRowHeight = 0x0225;
// Belongs to the FORMULA directly before it; LoadRecord attaches it there.
inline constexpr uint16_t kTable = 0x0236;
inline constexpr uint16_t kWindow2 = 0x023E;
inline constexpr uint16_t kRK = 0x027E;
inline constexpr uint16_t kStyle = 0x0293;
inline constexpr uint16_t kFormat = 0x041E;
inline constexpr uint16_t kShrFmla = 0x04BC;
inline constexpr uint16_t kBOF = 0x0809;
inline constexpr uint16_t kChartAI = 0x1051;

// Dropped on load and never written back (XCT and CRN are kept where they
// follow their SUPBOOK).
inline constexpr uint16_t kIgnored[] = {kXCT, kCRN, kDBCell, kMsoDrawingSelection,
                                        kExtSST, 0x01C1, kDimensions, kIndex};

// BOF section types.
inline constexpr uint16_t kBiff8 = 0x0600;
// The second word of a BOF, after the version, tells which kind of section it opens.
inline constexpr uint16_t kSectGlobals = 0x0005;
inline constexpr uint16_t kSectWorksheet = 0x0010;
inline constexpr uint16_t kSectChart = 0x0020;

}  // namespace gridcore::rid
