// Data buffers: chunk placement, handed-over blocks, the record that follows
// the array as it grows, and flattening.
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "libc/system.h"

namespace {

dinfo *
rec(char **space)
{
	return (dinfo *)space[1];
}

// The buffer's invariants: the record is sized for the array, the chunks fill
// slots 2..len[1] with nothing after them, their counts add up to bytes and
// none exceeds 64 KiB - 1, and the chunk being filled has its room.
void
check_data(char **space, u32 want_bytes)
{
	if (!space) {
		EXPECT_EQ(want_bytes, 0u);
		EXPECT_EQ(data_length(space), 0);
		return;
	}
	dinfo *s = rec(space);
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(s->len[0], (u32)LSIZ(space));
	ASSERT_GE(s->len[1], 1u);
	ASSERT_LT(s->len[1], s->len[0]);
	EXPECT_EQ(nLines(space), (int)s->len[1]);
	u64 sum = 0;
	for (u32 i = 2; i <= s->len[1]; i++) {
		EXPECT_NE(space[i], nullptr) << "chunk " << i;
		EXPECT_GT(s->len[i], 0u) << "chunk " << i;
		EXPECT_LE(s->len[i], 65535u) << "chunk " << i;
		sum += s->len[i];
	}
	for (u32 i = s->len[1] + 1; i < s->len[0]; i++) EXPECT_EQ(s->len[i], 0u);
	EXPECT_EQ(sum, s->bytes);
	EXPECT_EQ(s->bytes, want_bytes);
	EXPECT_EQ(data_length(space), (int)want_bytes);
	if (s->buf) {
		EXPECT_LE(s->left, s->buflen);
		EXPECT_EQ(s->buf, space[s->len[1]]) << "buf is the last chunk";
		EXPECT_EQ(s->buflen - s->left, s->len[s->len[1]]);
	} else {
		EXPECT_EQ(s->left, 0u);
	}
}

// A heap copy of n bytes of text, for handing over.
char *
gift_of(const std::string &text)
{
	char *p = (char *)malloc(text.size());
	memcpy(p, text.data(), text.size());
	return p;
}

std::string
pullup(char **space, u32 *count = 0)
{
	u32 n = 0;
	char *p = _pullup(&n, space, 1);
	EXPECT_EQ(p[n], 0) << "NUL after the bytes";
	std::string out(p, n);
	free(p);
	if (count) *count = n;
	return out;
}

TEST(LinesData, PackingIntoTheLastChunk)
{
	std::string all;
	auto add = [&](char **space, size_t n) {
		std::string piece(n, (char)('a' + all.size() % 26));
		all += piece;
		return data_append(space, piece.data(), (int)n, 0);
	};
	// 10 bytes make a chunk of 40; 29 fit (strictly below left 30); the
	// last 1 byte does not fit left 1 and makes a chunk of 4.
	char **space = add(0, 10);
	EXPECT_EQ(rec(space)->buflen, 40u);
	EXPECT_EQ(rec(space)->left, 30u);
	check_data(space, 10);
	space = add(space, 29);
	EXPECT_EQ(rec(space)->left, 1u);
	EXPECT_EQ(rec(space)->len[1], 2u);
	check_data(space, 39);
	space = add(space, 1);
	EXPECT_EQ(rec(space)->len[1], 3u);
	EXPECT_EQ(rec(space)->buflen, 4u);
	EXPECT_EQ(rec(space)->left, 3u);
	EXPECT_EQ(rec(space)->len[2], 39u);
	EXPECT_EQ(rec(space)->len[3], 1u);
	check_data(space, 40);
	EXPECT_EQ(LSIZ(space), 4) << "the record and two chunks fill 4 slots";

	// 1000 bytes make a chunk of exactly 1000 with no room left; 999 get
	// four times their size.
	space = add(space, 1000);
	EXPECT_EQ(rec(space)->buflen, 1000u);
	EXPECT_EQ(rec(space)->left, 0u);
	space = add(space, 999);
	EXPECT_EQ(rec(space)->buflen, 3996u);
	check_data(space, 2039);
	// The third chunk grew the array to 8 slots and the record followed
	// it with the counts carried over.
	EXPECT_EQ(LSIZ(space), 8);
	EXPECT_EQ(rec(space)->len[4], 1000u);
	EXPECT_EQ(rec(space)->len[5], 999u);

	u32 n;
	EXPECT_EQ(pullup(space, &n), all);
	EXPECT_EQ(n, 2039u);
}

TEST(LinesData, HandedOverBlocks)
{
	// Over 32 bytes a block that does not fit becomes a chunk as it is.
	std::string all = "0123456789";
	char **space = data_append(0, all.data(), 10, 0);
	char *block = gift_of(std::string(33, 'G'));
	space = data_append(space, block, 33, 1);
	all += std::string(33, 'G');
	EXPECT_EQ(space[3], block);
	EXPECT_EQ(rec(space)->buf, nullptr);
	check_data(space, 43);
	// Nothing fits after a handed-over chunk: 1 byte starts a new one.
	space = data_append(space, "x", 1, 0);
	all += "x";
	EXPECT_EQ(rec(space)->len[1], 4u);
	check_data(space, 44);

	// 32 bytes are copied into a new chunk of 128 and the block released
	// (the sanitizers see a leak or a double free).
	block = gift_of(std::string(32, 'h'));
	space = data_append(space, block, 32, 1);
	all += std::string(32, 'h');
	EXPECT_NE(space[5], block);
	EXPECT_EQ(rec(space)->buflen, 128u);
	// A handed-over block that fits is copied in and released too.
	space = str_append(space, gift_of(std::string("tail", 5)), 1);
	all += "tail";
	check_data(space, 80);
	EXPECT_EQ(pullup(space), all);

	// 0 bytes: NULL stays NULL, and a handed-over block is released.
	EXPECT_EQ(data_append(0, "", 0, 0), nullptr);
	EXPECT_EQ(data_append(0, (char *)malloc(8), 0, 1), nullptr);
	EXPECT_EQ(data_append(0, 0, 0, 1), nullptr);
	EXPECT_EQ(str_append(0, "", 0), nullptr);
}

TEST(LinesData, PullupOfNullAndWithoutNul)
{
	u32 n = 99;
	char *p = _pullup(&n, 0, 1);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "");
	EXPECT_EQ(n, 0u);
	free(p);
	n = 99;
	EXPECT_EQ(_pullup(&n, 0, 0), nullptr);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(_pullup(0, 0, 0), nullptr);

	char **space = str_append(0, "abc", 0);
	p = _pullup(0, space, 0);
	EXPECT_EQ(std::string(p, 3), "abc");
	free(p);
}

TEST(LinesData, LargestAppendAndTheLimit)
{
	std::string big(65535, 'Z');
	big[0] = 'A';
	big[65534] = 'B';
	char **space = data_append(0, big.data(), 65535, 0);
	EXPECT_EQ(rec(space)->buflen, 65535u);
	check_data(space, 65535);
	EXPECT_DEATH(data_append(space, big.data(), 65536, 0), "assertion failed: len < 64<<10");
	space = data_append(space, gift_of(big), 65535, 1);
	check_data(space, 2 * 65535);
	EXPECT_EQ(pullup(space), big + big);
}

// Random sizes up to 65535 (most of them small, so that packing happens) and
// random gifts; the flattened result must be the concatenation.
TEST(LinesData, RandomAppendsFlattenToTheConcatenation)
{
	std::mt19937 rng(12345);
	for (int round = 0; round < 4; round++) {
		SCOPED_TRACE(round);
		std::string all;
		char **space = 0;
		for (int i = 0; i < 300; i++) {
			int kind = std::uniform_int_distribution<int>(0, 9)(rng);
			int max = kind == 0 ? 65535 : kind < 3 ? 2000 : 40;
			int n = std::uniform_int_distribution<int>(0, max)(rng);
			std::string piece(n, 0);
			for (char &c : piece) c = (char)rng();
			bool gift = std::uniform_int_distribution<int>(0, 1)(rng);
			space = data_append(space, gift ? gift_of(piece) : piece.data(), n, gift);
			all += piece;
			check_data(space, (u32)all.size());
			if (::testing::Test::HasFailure()) break;
		}
		EXPECT_EQ(pullup(space), all);
	}
}

// A run of one-byte appends needs a chunk per 3 bytes; past 32766 chunks the
// buffer goes on growing.
TEST(LinesData, MoreThan32766Chunks)
{
	std::string all;
	char **space = 0;
	for (int i = 0; i < 120000; i++) {
		char c = (char)('a' + i % 26);
		space = data_append(space, &c, 1, 0);
		all += c;
	}
	EXPECT_EQ(rec(space)->len[1], 40001u);
	EXPECT_EQ(LSIZ(space), 65536);
	check_data(space, 120000);
	EXPECT_EQ(pullup(space), all);
}

TEST(LinesData, NotADataBuffer)
{
	char **lines = allocLines(4);
	EXPECT_DEATH(data_append(lines, "x", 1, 0), "assertion failed: s\n");
	freeLines(lines, 0);
}

} // namespace
