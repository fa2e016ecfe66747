#include "zstream.h"
