// The zav stand-in: zirf's usage for "help -s zirf", its own usage otherwise.
#include <string>
#include <vector>

#include "support/support.h"

TEST(Zav, HelpForZirf)
{
	RunResult r = run({build_path("zav"), "help", "-s", "zirf"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// The version first, then the usage, and how the stream comes in and
	// where a listing goes.
	EXPECT_EQ(r.out.rfind("zirf " ZIRF_VERSION ": ", 0), 0u) << r.out;
	EXPECT_NE(r.out.find("\nusage: zirf "), std::string::npos);
	EXPECT_NE(r.out.find("zirf -m -p < archive 2>&1 | less"), std::string::npos);
	// One line per option of zirf's option string, and the environment.
	for (char c : std::string("aAbBCefHijKlmopPqrs")) {
		SCOPED_TRACE(std::string(1, c));
		EXPECT_NE(r.out.find(std::string("\n  -") + c), std::string::npos);
	}
	for (const char *v : {"ZAV_NO_ZIRF_PREFIX", "_ZAV_VIA_REMOTE", "_ZAV_ALLOW_BAD_CRC",
			      "Exit status"}) {
		SCOPED_TRACE(v);
		EXPECT_NE(r.out.find(v), std::string::npos);
	}
	// The manual is named last, after an empty line.
	const std::string tail = "\n\nSee zirf(1).\n";
	ASSERT_GE(r.out.size(), tail.size());
	EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST(Zav, AnythingElseIsUsage)
{
	std::vector<std::vector<std::string>> rows = {
		{}, {"help"}, {"help", "-s"}, {"help", "-s", "tar"}, {"help", "-s", "zirf", "x"}, {"run"},
	};
	for (const auto &args : rows) {
		std::string name;
		for (const auto &a : args) name += a + " ";
		SCOPED_TRACE(name);
		std::vector<std::string> argv{build_path("zav")};
		argv.insert(argv.end(), args.begin(), args.end());
		RunResult r = run(argv);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "usage: zav help -s zirf\n");
	}
}
