// Every test ends with the descriptors it started with: one left open (by
// the code under test or by the test itself) fails the test that left it,
// with what the descriptor is.  A GoogleTest listener, appended before main
// runs.
#include <gtest/gtest.h>

#include "support/fs.h"

namespace {

class DescriptorCheck : public ::testing::EmptyTestEventListener {
	Descriptors before;

	void OnTestStart(const ::testing::TestInfo &) override
	{
		before = open_descriptors();
	}
	void OnTestEnd(const ::testing::TestInfo &) override
	{
		std::string changes = descriptor_changes(before, open_descriptors());
		EXPECT_EQ(changes, "") << "the test changed the open descriptors";
	}
};

struct Install {
	Install()
	{
		::testing::UnitTest::GetInstance()->listeners().Append(new DescriptorCheck);
	}
} install;

}	// namespace
