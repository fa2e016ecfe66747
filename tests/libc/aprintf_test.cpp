// Formatted heap strings of any size.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libc/system.h"

namespace {

// Lengths around every retry boundary of the two-character format "%s": the
// first buffer holds 66 bytes, a text of 65 characters (size - 1) is taken as
// cut and retried at 132, one of 100 is retried at exactly 102.
TEST(Aprintf, TextsAroundTheRetryBoundaries)
{
	for (size_t n : {0, 1, 63, 64, 65, 66, 67, 100, 101, 102, 130, 131, 132, 133, 264, 100000}) {
		SCOPED_TRACE(n);
		std::string text(n, 'x');
		for (size_t i = 0; i < n; i++) text[i] = (char)('a' + i % 26);
		char *got = aprintf("%s", text.c_str());
		ASSERT_NE(got, nullptr);
		EXPECT_EQ(std::string(got), text);
		free(got);
	}
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXACT_MALLOC_SIZES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define EXACT_MALLOC_SIZES 1
#endif

// Under AddressSanitizer malloc_usable_size is the size asked for, which
// shows the buffer that was kept.
TEST(Aprintf, BufferSizes)
{
#ifndef EXACT_MALLOC_SIZES
	GTEST_SKIP() << "needs exact malloc sizes (AddressSanitizer build)";
#else
	const struct {
		size_t len, size;
	} rows[] = {{0, 66}, {64, 66}, {65, 132}, {100, 102}, {131, 133}, {200, 202}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.len);
		char *got = aprintf("%s", std::string(r.len, 'y').c_str());
		EXPECT_EQ(malloc_usable_size(got), r.size);
		free(got);
	}
#endif
}

TEST(Aprintf, FormatsLikePrintf)
{
	char *got = aprintf("%s%c|%5d|%-3s|%x|%%", "/bin", ':', 42, "ab", 255u);
	EXPECT_STREQ(got, "/bin:|   42|ab |ff|%");
	free(got);
	std::string longfmt(300, 'f');
	got = aprintf("%s%d", longfmt.c_str(), 7);
	EXPECT_EQ(std::string(got), longfmt + "7");
	free(got);
}

// A format the C library cannot produce at all fails the same way at every
// size: the process ends instead of doubling the buffer without end.
TEST(Aprintf, FormatThatAlwaysFailsEndsTheProcess)
{
	static const wchar_t bad[] = {0x10ffff, 0};
	char buf[8];
	if (snprintf(buf, sizeof buf, "%ls", bad) >= 0) GTEST_SKIP() << "this C library converts it";
	EXPECT_DEATH(aprintf("%ls", bad), "aprintf.cpp:[0-9]+: assertion failed: ");
}

} // namespace
