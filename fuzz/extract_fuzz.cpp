// The reader in extract mode over the fuzz input, in a fresh sandbox per
// input (see sandbox.h for what it holds and checks.h for what is checked).
//
// The input is the whole stream.  It is read with -m when it starts with the
// modes header, and with -f when its length is odd: one byte more or less
// switches between the two ways of treating a path already taken.
#include <stddef.h>
#include <stdint.h>

#include "checks.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ReaderOptions o;
	o.modes = wants_modes(data, size);
	o.force = size % 2 == 1;
	check_extract(data, size, o);
	return 0;
}
