// How the real executable takes the user's locale from the environment and
// what the locale changes: which of LC_ALL, LC_MESSAGES and LANG decides, C
// and POSIX, empty variables, and the case rules for the command word and
// "all".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/expected_texts.h"
#include "support/observed_processor_count.h"
#include "support/patience.h"
#include "support/proc_reader.h"
#include "support/workers.h"

namespace hestrovane::it {
namespace {

using namespace support;

// sv_SE writes its minus sign as U+2212; en_US, C and POSIX as "-" alone. So
// "count −0" is a count of 0, which starts nothing, only where sv_SE is the
// user's locale, and is refused wherever another locale decides.
const std::string kSwedishMinusZero = "\u22120";

struct Answer {
  const char* name;
  std::vector<std::string> env;  // PATH is added
  std::vector<std::string> args;
  std::string out;
  int exit_code;
  friend void PrintTo(const Answer& row, std::ostream* os) { *os << row.name; }
};

Answer SwedishWins(const char* name, std::vector<std::string> env) {
  return {name, std::move(env), {"count", kSwedishMinusZero}, "", 0};
}

Answer SwedishLoses(const char* name, std::vector<std::string> env) {
  return {name, std::move(env), {"count", kSwedishMinusZero}, kNoCount, 253};
}

class UserLocale : public testing::TestWithParam<Answer> {};

TEST_P(UserLocale, DecidesTheAnswer) {
  const Answer& row = GetParam();
  Spawn spawn;
  // One CPU: a row that wrongly starts workers keeps one core busy, not all.
  spawn.cpus = std::vector<int>{AllowedCpus().front()};
  spawn.env = row.env;
  spawn.env->push_back("PATH=/usr/bin:/bin");
  spawn.args = row.args;
  const Finished run = RunToEnd(spawn);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(ExitedWith(*run.status, row.exit_code)) << DescribeStatus(*run.status);
  EXPECT_EQ(run.out, row.out);
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Precedence, UserLocale,
    testing::Values(
        SwedishWins("LcAllBeforeTheOthers",
                    {"LC_ALL=sv_SE.UTF-8", "LC_MESSAGES=en_US.UTF-8", "LANG=en_US.UTF-8"}),
        SwedishLoses("LcAllHidesLcMessagesAndLang",
                     {"LC_ALL=en_US.UTF-8", "LC_MESSAGES=sv_SE.UTF-8", "LANG=sv_SE.UTF-8"}),
        SwedishWins("LcMessagesBeforeLang", {"LC_MESSAGES=sv_SE.UTF-8", "LANG=en_US.UTF-8"}),
        SwedishLoses("LcMessagesHidesLang", {"LC_MESSAGES=en_US.UTF-8", "LANG=sv_SE.UTF-8"}),
        SwedishWins("LangAlone", {"LANG=sv_SE.UTF-8"}),
        SwedishWins("LocaleWithoutCodeset", {"LANG=sv_SE"}),
        SwedishLoses("LcCtypeIsNotRead", {"LC_CTYPE=sv_SE.UTF-8", "LANG=en_US.UTF-8"}),
        SwedishLoses("OtherCategoriesAreNotRead", {"LC_CTYPE=sv_SE.UTF-8", "LC_NUMERIC=sv_SE.UTF-8",
                                                   "LC_COLLATE=sv_SE.UTF-8", "LANGUAGE=sv_SE"}),
        SwedishLoses("NoneSet", {})),
    CaseName<Answer>);

INSTANTIATE_TEST_SUITE_P(
    CAndPosix, UserLocale,
    testing::Values(SwedishLoses("LcAllCHidesTheOthers",
                                 {"LC_ALL=C", "LC_MESSAGES=sv_SE.UTF-8", "LANG=sv_SE.UTF-8"}),
                    SwedishLoses("LcAllPosixHidesLang", {"LC_ALL=POSIX", "LANG=sv_SE.UTF-8"}),
                    SwedishLoses("LcMessagesCWithCodesetHidesLang",
                                 {"LC_MESSAGES=C.UTF-8", "LANG=sv_SE.UTF-8"}),
                    SwedishLoses("LcMessagesPosixHidesLang",
                                 {"LC_MESSAGES=POSIX", "LANG=sv_SE.UTF-8"})),
    CaseName<Answer>);

// An empty variable counts as not set, so the next one decides.
INSTANTIATE_TEST_SUITE_P(
    EmptyVariables, UserLocale,
    testing::Values(SwedishWins("EmptyLcAllIsPassedOver",
                                {"LC_ALL=", "LC_MESSAGES=sv_SE.UTF-8", "LANG=en_US.UTF-8"}),
                    SwedishWins("EmptyLcAllAndLcMessagesArePassedOver",
                                {"LC_ALL=", "LC_MESSAGES=", "LANG=sv_SE.UTF-8"}),
                    SwedishLoses("EmptyLcAllLeavesLcMessagesToDecide",
                                 {"LC_ALL=", "LC_MESSAGES=en_US.UTF-8", "LANG=sv_SE.UTF-8"})),
    CaseName<Answer>);

// No command word holds an i, so a Turkic locale's dotless ı for I can never
// turn one into another; what must hold is that every other capital there is
// lower-cased as anywhere else.
INSTANTIATE_TEST_SUITE_P(
    TurkicCapitals, UserLocale,
    testing::Values(
        Answer{"TurkishCount", {"LANG=tr_TR.UTF-8"}, {"COUNT", "0"}, "", 0},
        Answer{"TurkishMixedCaseCount", {"LC_ALL=tr_TR.UTF-8"}, {"CoUnT", "-0"}, "", 0},
        Answer{"TurkishCore", {"LC_MESSAGES=tr_TR.UTF-8"}, {"CORE", "99999"}, kNoCore, 254},
        Answer{"TurkishCores", {"LANG=tr_TR.UTF-8"}, {"CORES"}, kNoCore, 254},
        Answer{"AzeriCount", {"LANG=az_AZ.UTF-8"}, {"COUNT", "0"}, "", 0}),
    CaseName<Answer>);

// "all" with accents is another word in every locale.
INSTANTIATE_TEST_SUITE_P(
    AccentedAll, UserLocale,
    testing::Values(
        Answer{"WelshAccented", {"LANG=cy_GB.UTF-8"}, {"count", "\u00E0lL"}, kNoCount, 253},
        Answer{"EnglishPosixAccented", {"LANG=en_US_POSIX"}, {"count", "\u00C0LL"}, kNoCount, 253}),
    CaseName<Answer>);

struct AllCase {
  const char* name;
  std::string env;
  std::string all;
  friend void PrintTo(const AllCase& row, std::ostream* os) { *os << row.name; }
};

class AllInAnyCase : public testing::TestWithParam<AllCase> {};

// Welsh and Albanian collate "ll" as one letter, so "lL" is two others, and
// en_US_POSIX orders capitals apart: "all" must still mean every core there.
TEST_P(AllInAnyCase, StartsAWorkerForEveryCore) {
  // CPU 0 alone, so that "all" means exactly one worker, which pins itself
  // to CPU 0.
  if (const auto why = WhyUnusable({0})) GTEST_SKIP() << *why;
  Spawn spawn;
  spawn.cpus = std::vector<int>{0};
  spawn.env = {GetParam().env, "PATH=/usr/bin:/bin"};
  spawn.args = {"count", GetParam().all};
  ChildProcess launcher(spawn);
  // A launcher that refused "all" ends at once: no need to wait for a worker.
  std::vector<Worker> workers;
  WaitUntil([&] {
    workers = WorkersOf(launcher.pid());
    return !workers.empty() || launcher.HasEnded();
  });
  launcher.Pump();
  ASSERT_EQ(workers.size(), 1u) << "stdout: " << launcher.out() << " stderr: " << launcher.err();
  EXPECT_EQ(workers[0].index, 0);
  EXPECT_EQ(launcher.out(), "");
  EXPECT_EQ(launcher.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tailorings, AllInAnyCase,
    testing::Values(AllCase{"WelshSmallThenCapitalL", "LANG=cy_GB.UTF-8", "alL"},
                    AllCase{"WelshCapitalA", "LC_ALL=cy_GB.UTF-8", "AlL"},
                    AllCase{"AlbanianAlbania", "LANG=sq_AL.UTF-8", "AlL"},
                    AllCase{"AlbanianNorthMacedonia", "LC_MESSAGES=sq_MK.UTF-8", "alL"},
                    AllCase{"EnglishPosixCapitals", "LANG=en_US_POSIX", "ALL"},
                    AllCase{"EnglishPosixCapitalA", "LANG=en_US_POSIX", "All"}),
    CaseName<AllCase>);

}  // namespace
}  // namespace hestrovane::it
