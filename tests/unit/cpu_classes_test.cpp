// The classes of comparable CPUs, on /sys trees made in a directory as a
// hybrid Intel machine, an asymmetric ARM one and plain ones lay them out.

#include "platform/cpu_classes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/case_name.h"
#include "support/temp_dir.h"

namespace hestrovane::platform {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;
using Classes = std::map<int, std::string>;

struct ClassCase {
  std::string name;
  Files files;  // path below the root, content
  std::vector<int> cpus;
  Classes classes;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const ClassCase& c) { return out << c.name; }

std::string Capacity(int cpu) {
  return "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpu_capacity";
}

class Classify : public testing::TestWithParam<ClassCase> {};

TEST_P(Classify, GivesEachCpuItsClass) {
  const ClassCase& c = GetParam();
  support::TempDir root;
  for (const auto& [path, text] : c.files) {
    std::filesystem::create_directories(std::filesystem::path(root / path).parent_path());
    std::ofstream(root / path) << text;
  }
  EXPECT_EQ(CpuClasses(root.path(), c.cpus), c.classes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    testing::Values(
        // An Alder Lake: 8 performance cores with SMT (0-15), 8 efficient (16-23).
        ClassCase{"HybridIntelByCoreType",
                  {{"sys/devices/cpu_core/cpus", "0-15\n"},
                   {"sys/devices/cpu_atom/cpus", "16-23\n"},
                   {"sys/devices/cpu_core/type", "4\n"},
                   {Capacity(0), "1024\n"},
                   {Capacity(16), "1024\n"}},
                  {0, 15, 16, 23},
                  {{0, "core"}, {15, "core"}, {16, "atom"}, {23, "atom"}}},
        // The core type wins over capacities that differ (ITMT ranks the
        // performance cores among themselves).
        ClassCase{"CoreTypeBeforeCapacity",
                  {{"sys/devices/cpu_core/cpus", "0-1\n"},
                   {"sys/devices/cpu_atom/cpus", "2\n"},
                   {Capacity(0), "1024\n"},
                   {Capacity(1), "1000\n"},
                   {Capacity(2), "600\n"}},
                  {0, 1, 2},
                  {{0, "core"}, {1, "core"}, {2, "atom"}}},
        ClassCase{"CpuInNoTypeListIsOfNoClass",
                  {{"sys/devices/cpu_core/cpus", "0-1\n"}, {"sys/devices/cpu_atom/cpus", "2\n"}},
                  {1, 2, 3},
                  {{1, "core"}, {2, "atom"}, {3, ""}}},
        // A plain machine's one PMU has no list of CPUs.
        ClassCase{"PlainPmuIsNoCoreType",
                  {{"sys/devices/cpu/type", "4\n"}, {"sys/devices/cpu/caps/pmu_name", "skylake\n"}},
                  {0, 1},
                  {{0, ""}, {1, ""}}},
        // A Raspberry-Pi-like big.LITTLE: Cortex-A55 at 446, Cortex-A76 at 1024.
        ClassCase{
            "ArmBigLittleByCapacity",
            {{Capacity(0), "446\n"},
             {Capacity(1), "446\n"},
             {Capacity(4), "1024\n"},
             {Capacity(5), "1024\n"}},
            {0, 1, 4, 5},
            {{0, "capacity 446"}, {1, "capacity 446"}, {4, "capacity 1024"}, {5, "capacity 1024"}}},
        ClassCase{"CapacityUnreadableForOneCpu",
                  {{Capacity(0), "446\n"}, {Capacity(1), "1024\n"}, {Capacity(2), "big\n"}},
                  {0, 1, 2},
                  {{0, "capacity 446"}, {1, "capacity 1024"}, {2, ""}}},
        ClassCase{"OneCapacityForAllIsOneClass",
                  {{Capacity(0), "1024\n"}, {Capacity(1), "1024\n"}},
                  {0, 1},
                  {{0, ""}, {1, ""}}},
        ClassCase{"NothingListedIsOneClass", {}, {0, 1, 2}, {{0, ""}, {1, ""}, {2, ""}}}),
    support::CaseName<ClassCase>);

TEST(CpuClasses, ReadsThisSystem) {
  const Classes classes = CpuClasses("", {0});
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_TRUE(classes.contains(0));
}

}  // namespace
}  // namespace hestrovane::platform
