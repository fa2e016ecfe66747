// The reader in extract mode over the fuzz input, in a fresh sandbox per
// input (see sandbox.h for what it holds and checks.h for what is checked).
//
// The input is the whole stream.  It is read with -m when it starts with the
// modes header, and with -f when its length is odd: one byte more or less
// switches between the two ways of treating a path already taken.  The next
// two bits of the length choose the ways of resolving folders and of
// making new files' data (zirf_fallback), so that the walk and the hidden
// names meet every input too.
#include <stddef.h>
#include <stdint.h>

#include "checks.h"
#include "utils/confine.h"
#include "utils/zirf.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ReaderOptions o;
	o.modes = wants_modes(data, size);
	o.force = size % 2 == 1;
	zirf_fallback =
		((size >> 1) & 1 ? ZIRF_NO_OPENAT2 : 0) | ((size >> 2) & 1 ? ZIRF_NO_TMPFILE : 0);
	check_extract(data, size, o);
	zirf_fallback = 0;
	return 0;
}
