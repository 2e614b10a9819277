/* gridcore/gridcore.h: the handle functions of libgridcore.so, for callers that
 * fill a spreadsheet template cell by cell, and the generator entry.
 *
 * Rows and columns are 1-based. Functions give 1 on success and 0 on failure,
 * whose message gridcore_getlasterror then gives. Texts are UTF-8; returned
 * texts stay valid until the next call on the same handle. Compiles as C. */
#ifndef GRIDCORE_GRIDCORE_H
#define GRIDCORE_GRIDCORE_H

#include <stdint.h>

#include "gridcore/api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TGridcore* gridcore_handle;

GRIDCORE_API gridcore_handle gridcore_create(void);
GRIDCORE_API int32_t gridcore_destroy(gridcore_handle h);
GRIDCORE_API const char* gridcore_getlasterror(gridcore_handle h);
GRIDCORE_API int32_t gridcore_openfile(gridcore_handle h, const char* path);
GRIDCORE_API int32_t gridcore_save(gridcore_handle h, const char* path);
GRIDCORE_API int32_t gridcore_closefile(gridcore_handle h);
GRIDCORE_API const char* gridcore_get_cellvalue(gridcore_handle h, int32_t row, int32_t col);
GRIDCORE_API int32_t gridcore_set_cellvalue(gridcore_handle h, int32_t row, int32_t col, const char* text);
GRIDCORE_API int32_t gridcore_set_cellvalueint(gridcore_handle h, int32_t row, int32_t col, int32_t value);
GRIDCORE_API int32_t gridcore_set_cellvaluefloat(gridcore_handle h, int32_t row, int32_t col, double value);
GRIDCORE_API int32_t gridcore_insertandcopyrows(gridcore_handle h, int32_t first, int32_t last, int32_t dest,
                                                   int32_t count);
GRIDCORE_API int32_t gridcore_deleterows(gridcore_handle h, int32_t row, int32_t count);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace gridcore {
class IUnknown;
}
/* Fills the provider's template from its rows and writes its output path.
 * 0 on success, E_FAIL (0x80004005) on failure, reported to the provider's
 * IGenErrorSink when it has one. The interfaces are in <gridcore/dataprov.h>. */
extern "C" GRIDCORE_API int32_t gridcoreGenerate(gridcore::IUnknown* provider);
#endif

#endif
