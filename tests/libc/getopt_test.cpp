#include <gtest/gtest.h>

#include "libc/system.h"

TEST(Getopt, Placeholder) { SUCCEED(); }
