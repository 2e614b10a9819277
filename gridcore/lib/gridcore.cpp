// libgridcore.so: built from gridcore_core with hidden visibility. The exported
// interface (GRIDCORE_API) joins later; for now the library exports nothing.
#include "gridcore/api.h"
