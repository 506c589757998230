// The choice of program by the name a process was started by, as a table.

#include "program_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/case_name.h"

namespace hestrovane {
namespace {

struct NameRow {
  std::string name;
  std::string argv0;
  ProgramKind kind;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name; without it, a
  // failure would show the struct's raw bytes.
  friend void PrintTo(const NameRow& row, std::ostream* os) { *os << row.name; }
};

class ProgramForName : public testing::TestWithParam<NameRow> {};

// The path is part of the failure message because the row's name alone does not show which text
// was tried.
TEST_P(ProgramForName, IsTheRunnerForTheRunnersNameOnly) {
  EXPECT_EQ(ProgramFor(GetParam().argv0), GetParam().kind) << GetParam().argv0;
}

// Only the part after the last slash counts, compared whole and with case.
// "/opt/hestrovane-run/Hestrovane" is judged by "Hestrovane" and is the tool, and
// "hestrovane-run/" leaves nothing after its slash. Whatever does not match, the empty name
// included, is the tool.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgramForName,
    testing::Values(NameRow{"BareRunner", "hestrovane-run", ProgramKind::kRunner},
                    NameRow{"RunnerByPath", "/usr/bin/hestrovane-run", ProgramKind::kRunner},
                    NameRow{"RunnerRelative", "./hestrovane-run", ProgramKind::kRunner},
                    NameRow{"Tool", "Hestrovane", ProgramKind::kTool},
                    NameRow{"ToolByPath", "/usr/bin/Hestrovane", ProgramKind::kTool},
                    NameRow{"LowerCase", "hestrovane", ProgramKind::kTool},
                    NameRow{"Renamed", "foo", ProgramKind::kTool},
                    NameRow{"Empty", "", ProgramKind::kTool},
                    NameRow{"TrailingSlash", "hestrovane-run/", ProgramKind::kTool},
                    NameRow{"RunnerDirectory", "/opt/hestrovane-run/Hestrovane",
                            ProgramKind::kTool},
                    NameRow{"Suffix", "hestrovane-run.orig", ProgramKind::kTool},
                    NameRow{"Prefix", "my-hestrovane-run", ProgramKind::kTool},
                    NameRow{"UpperCase", "HESTROVANE-RUN", ProgramKind::kTool}),
    support::CaseName<NameRow>);

}  // namespace
}  // namespace hestrovane
