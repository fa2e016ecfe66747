// The tool's own helpers: full-length transfers, file checksums, the message
// hook.
#include "utils/zirf.h"
