// The reader in list mode over the fuzz input as its standard input.
//
// The input is the whole stream.  It is read with -m when it starts with the
// modes header, so that mutations of either variant get past the header, and
// with -r when its length is odd, for the carriage-return output.
#include <stddef.h>
#include <stdint.h>

#include "checks.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ReaderOptions o;
	o.modes = wants_modes(data, size);
	o.cr = size % 2 == 1;
	check_list(data, size, o);
	return 0;
}
