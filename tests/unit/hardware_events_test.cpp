// The hardware event counters on /proc and /sys trees made in a directory,
// in the kernel's own layouts: an x86 /proc/interrupts with an offline CPU,
// one of two CPUs, thermal_throttle directories and an EDAC tree of two
// memory controllers.

#include "platform/hardware_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/temp_dir.h"

namespace hestrovane::platform {
namespace {

namespace fs = std::filesystem;

// Four CPUs with CPU 2 offline: the header, and so every line, has three
// columns. Linux 6.1 on an x86 server.
constexpr const char* kFourCpusOneOffline = R"(           CPU0       CPU1       CPU3
  0:         36          0          0   IO-APIC   2-edge      timer
  1:          0          0          9   IO-APIC   1-edge      i8042
  8:          0          1          0   IO-APIC   8-edge      rtc0
  9:          0          4          0   IO-APIC   9-fasteoi   acpi
120:          0          0          0   PCI-MSI-0000:00:1c.0    0-edge      PCIe PME
124:      18542          0       2211   PCI-MSIX-0000:01:00.0    0-edge      nvme0q0
NMI:        123        130        124   Non-maskable interrupts
LOC:    5236482    4883275    4976201   Local timer interrupts
SPU:          0          0          0   Spurious interrupts
PMI:        123        130        124   Performance monitoring interrupts
IWI:          1          0          2   IRQ work interrupts
RTR:          0          0          0   APIC ICR read retries
RES:     160535     140028     143305   Rescheduling interrupts
CAL:     389155     364011     357654   Function call interrupts
TLB:      54263      52711      53123   TLB shootdowns
TRM:          0         17          2   Thermal event interrupts
THR:          0          0          0   Threshold APIC interrupts
DFR:          0          0          0   Deferred Error APIC interrupts
MCE:          0          1          0   Machine check exceptions
MCP:        145        145        145   Machine check polls
ERR:          0
MIS:          0
PIN:          0          0          0   Posted-interrupt notification event
)";

// Two CPUs, no MCE counts yet.
constexpr const char* kTwoCpus = R"(           CPU0       CPU1
  0:         44          0   IO-APIC   2-edge      timer
NMI:          0          0   Non-maskable interrupts
LOC:      72212      76844   Local timer interrupts
TRM:          0          0   Thermal event interrupts
MCE:          0          0   Machine check exceptions
MCP:         12         12   Machine check polls
)";

// A guest whose hypervisor shows it no thermal or machine-check vectors.
constexpr const char* kGuest = R"(           CPU0       CPU1
 10:          0       1533   PCI-MSIX-0000:00:04.0    0-edge      virtio1-config
NMI:          0          0   Non-maskable interrupts
LOC:      72212      76844   Local timer interrupts
ERR:          0
MIS:          0
)";

using Counts = std::map<int, uint64_t>;

// One row: a whole /proc/interrupts text, the label of the line wanted without its colon, and the
// counts by CPU number. An empty optional means that the line or a usable header is not there,
// which is not the same as counts of zero.
struct InterruptCase {
  std::string name;
  std::string text;
  std::string label;
  std::optional<Counts> counts;
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const InterruptCase& c) { return out << c.name; }

class Interrupts : public testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupts, GivesTheLinesCountsByTheHeadersCpus) {
  const InterruptCase& c = GetParam();
  EXPECT_EQ(InterruptsPerCpu(c.text, c.label), c.counts);
}

// The header names the CPU of each column, so with CPU 2 offline the third column belongs to CPU
// 3: "TRM: 0 17 2" gives 0 for CPU 0, 17 for CPU 1 and 2 for CPU 3. The ERR line has one number,
// and so an entry for CPU 0 only. "MC" begins both MCE and MCP but must match neither. In the last
// row the TRM line exists, yet without a header of CPUs its number cannot be given to one.
INSTANTIATE_TEST_SUITE_P(
    Table, Interrupts,
    testing::Values(InterruptCase{"ThermalColumnsFollowTheOnlineCpus", kFourCpusOneOffline, "TRM",
                                  Counts{{0, 0}, {1, 17}, {3, 2}}},
                    InterruptCase{"MachineChecksNotTheirPolls", kFourCpusOneOffline, "MCE",
                                  Counts{{0, 0}, {1, 1}, {3, 0}}},
                    InterruptCase{"ADevicesNumberedLine", kFourCpusOneOffline, "124",
                                  Counts{{0, 18542}, {1, 0}, {3, 2211}}},
                    InterruptCase{"ALineOfOneColumn", kFourCpusOneOffline, "ERR", Counts{{0, 0}}},
                    InterruptCase{"TwoCpus", kTwoCpus, "TRM", Counts{{0, 0}, {1, 0}}},
                    InterruptCase{"NoSuchLineInAGuest", kGuest, "TRM", std::nullopt},
                    InterruptCase{"OnlyTheWholeLabel", kFourCpusOneOffline, "MC", std::nullopt},
                    InterruptCase{"NoHeader", "", "TRM", std::nullopt},
                    InterruptCase{"HeaderNotOfCpus", "  0:  1  IO-APIC timer\nTRM:  0\n", "TRM",
                                  std::nullopt}),
    support::CaseName<InterruptCase>);

// A /proc and /sys tree below a directory.
class Host {
 public:
  // `path` is relative to the root. Missing directories are made on the way, and opening the file
  // empties it, so writing a path again replaces its content; the tests of Rises change their
  // counters that way.
  void Write(const std::string& path, const std::string& text) const {
    fs::create_directories(fs::path(root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  // Writes one CPU's throttle counters as cumulative totals, not as steps to add. The file of the
  // longest time lies beside them but is no count of events, and no expected total includes it.
  void Throttle(int cpu, uint64_t core, uint64_t package) const {
    const std::string dir =
        "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/thermal_throttle/";
    Write(dir + "core_throttle_count", std::to_string(core) + "\n");
    Write(dir + "package_throttle_count", std::to_string(package) + "\n");
    Write(dir + "core_throttle_max_time_ms", "0\n");
  }
  // Writes one memory controller's totals. The noinfo count and the name are neighbours in the
  // same directory that must not be taken for counters.
  void MemoryErrors(const std::string& mc, uint64_t corrected, uint64_t uncorrected) const {
    const std::string dir = "sys/devices/system/edac/mc/" + mc + "/";
    Write(dir + "ce_count", std::to_string(corrected) + "\n");
    Write(dir + "ue_count", std::to_string(uncorrected) + "\n");
    Write(dir + "ce_noinfo_count", "0\n");
    Write(dir + "mc_name", "Skylake Socket#0 IMC#0\n");
  }
  // The reference is good for as long as the Host lives.
  const std::string& root() const { return root_.path(); }

 private:
  support::TempDir root_;
};

// A two-socket x86 server's tree: CPUs 0, 1 and 3 online (CPU 2's
// directory stays, without thermal_throttle), two memory controllers.
void MakeServer(const Host& host) {
  // The same package count of 40 on CPUs 0 and 1 is one package seen from two CPUs; CPU 3 has a
  // count of its own.
  host.Write("proc/interrupts", kFourCpusOneOffline);
  host.Throttle(0, 5, 40);
  host.Throttle(1, 0, 40);
  host.Throttle(3, 0, 12);
  host.Write("sys/devices/system/cpu/cpu2/online", "0\n");
  // "cpufreq" starts like a CPU's directory but has no number, so a scan by the prefix alone would
  // go wrong here.
  host.Write("sys/devices/system/cpu/cpufreq/boost", "1\n");
  host.Write("sys/devices/system/cpu/online", "0-1,3\n");
  host.MemoryErrors("mc0", 10, 0);
  host.MemoryErrors("mc1", 0, 0);
  // "power" lies beside mc0 and mc1 without being a controller, which tests that the scan picks
  // directories by name.
  host.Write("sys/devices/system/edac/mc/power/control", "auto\n");
}

TEST(ReadHardwareEvents, RecordsEachSourceThatTheHostHas) {
  Host host;
  MakeServer(host);
  const HardwareEvents events = ReadHardwareEvents(host.root());
  // `available` tells which sources the host has at all, and `counts` holds their values, so a
  // source that is there and reads zero can be told from one that is missing.
  EXPECT_EQ(events.available, (std::set<EventSource>{
                                  EventSource::kCoreThrottle, EventSource::kPackageThrottle,
                                  EventSource::kThermalInterrupt, EventSource::kMachineCheck,
                                  EventSource::kCorrectedMemory, EventSource::kUncorrectedMemory}));
  // Looks a counter up by its full place. Sources per CPU leave the controller's name empty, and
  // memory sources have -1 for the CPU.
  const auto count = [&events](EventSource source, int cpu, const std::string& mc) {
    const auto found = events.counts.find(EventPlace{source, cpu, mc});
    return found == events.counts.end() ? std::nullopt : std::optional<uint64_t>(found->second);
  };
  EXPECT_EQ(count(EventSource::kCoreThrottle, 0, ""), 5u);
  EXPECT_EQ(count(EventSource::kPackageThrottle, 3, ""), 12u);
  // CPU 2 has a directory but no throttle files, so it has no entry at all; a 0 here would claim a
  // reading that was not made.
  EXPECT_EQ(count(EventSource::kCoreThrottle, 2, ""), std::nullopt);
  EXPECT_EQ(count(EventSource::kThermalInterrupt, 1, ""), 17u);
  EXPECT_EQ(count(EventSource::kMachineCheck, 1, ""), 1u);
  EXPECT_EQ(count(EventSource::kCorrectedMemory, -1, "mc0"), 10u);
  // A counter at zero is stored all the same, because a later rise is measured against it.
  EXPECT_EQ(count(EventSource::kUncorrectedMemory, -1, "mc1"), 0u);
  // Three CPUs of each per-CPU source, two controllers of each EDAC one.
  EXPECT_EQ(events.counts.size(), 3u * 4 + 2u * 2);
}

// Each source is missing in its own way: the interrupts have no TRM or MCE line, the CPU has no
// throttle directory, and the EDAC tree has no controller. The root that does not exist at the end
// must likewise give an empty reading and not an error.
TEST(ReadHardwareEvents, AHostWithoutTheSourcesHasNoneAvailableAndNoRise) {
  Host host;
  host.Write("proc/interrupts", kGuest);
  host.Write("sys/devices/system/cpu/cpu0/online", "1\n");
  host.Write("sys/devices/system/edac/mc/power/control", "auto\n");
  const HardwareEvents events = ReadHardwareEvents(host.root());
  EXPECT_TRUE(events.available.empty());
  EXPECT_TRUE(events.counts.empty());
  EXPECT_TRUE(Rises(events, ReadHardwareEvents(host.root())).empty());
  EXPECT_TRUE(ReadHardwareEvents(host.root() + "/absent").available.empty());
}

TEST(Rises, NameEachCounterThatRoseAndNoOther) {
  Host host;
  MakeServer(host);
  // This reading has to come before the files are written again, since both readings use the same
  // tree.
  const HardwareEvents before = ReadHardwareEvents(host.root());
  // CPU 1 throttled by 3, the package (CPUs 0 and 1 share it) by 2; a thermal
  // interrupt on CPU 3 and a machine check on CPU 0; machine-check polls and
  // timer interrupts rose everywhere, which is no event; mc1 corrected 4
  // errors and mc0's counters were reset, then counted 3.
  host.Throttle(0, 5, 42);
  // The package count goes from 40 to 42 on both CPUs, and the rise is reported for each of them,
  // not merged into one for the package.
  host.Throttle(1, 3, 42);
  std::string after_text = kFourCpusOneOffline;
  // The lambda has to return void, because ASSERT_NE leaves the function it stands in by a plain
  // return. It checks that the text was found, so that an edit of the table above cannot quietly
  // turn a replacement into nothing.
  const auto replace = [&after_text](const std::string& from, const std::string& to) {
    const size_t at = after_text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    after_text.replace(at, from.size(), to);
  };
  replace("TRM:          0         17          2", "TRM:          0         17          3");
  replace("MCE:          0          1          0", "MCE:          1          1          0");
  replace("MCP:        145        145        145", "MCP:        146        146        146");
  replace("LOC:    5236482    4883275    4976201", "LOC:    5236999    4883999    4976999");
  host.Write("proc/interrupts", after_text);
  // mc0 falls from 10 to 3. A count that went down is taken as started again from zero, so the
  // rise is 3, not -7 and not nothing.
  host.MemoryErrors("mc0", 3, 0);
  host.MemoryErrors("mc1", 4, 0);
  // The vectors are compared in order: by source first, then by CPU, then by controller. CPU 0's
  // core count stayed at 5 and so has no entry.
  const std::vector<EventRise> expected{
      {EventSource::kCoreThrottle, 1, "", 3},       {EventSource::kPackageThrottle, 0, "", 2},
      {EventSource::kPackageThrottle, 1, "", 2},    {EventSource::kThermalInterrupt, 3, "", 1},
      {EventSource::kMachineCheck, 0, "", 1},       {EventSource::kCorrectedMemory, -1, "mc0", 3},
      {EventSource::kCorrectedMemory, -1, "mc1", 4}};
  EXPECT_EQ(Rises(before, ReadHardwareEvents(host.root())), expected);
}

// A count needs a value in both readings to have risen. CPU 3's 900 and mc0's 7 and 1 may be from
// long before the first reading, so they must not be reported. That differs from a counter seen
// twice that fell, which does count from zero.
TEST(Rises, ASourceOrCpuFirstSeenAfterIsNoRise) {
  Host host;
  host.Write("proc/interrupts", kTwoCpus);
  const HardwareEvents before = ReadHardwareEvents(host.root());
  // CPU 3 came online with its count since boot; EDAC's driver loaded.
  host.Write("proc/interrupts",
             "           CPU0       CPU1       CPU3\n"
             "TRM:          0          0        900   Thermal event interrupts\n"
             "MCE:          0          0          0   Machine check exceptions\n");
  host.MemoryErrors("mc0", 7, 1);
  EXPECT_EQ(Rises(before, ReadHardwareEvents(host.root())), std::vector<EventRise>{});
}

TEST(EventSourceName, NamesEverySource) {
  // A set drops duplicates, so six entries mean that no two sources share a name. The list is
  // written by hand: a new source has to be added here, and the number below raised, for its name
  // to be checked.
  const std::set<std::string_view> names{EventSourceName(EventSource::kCoreThrottle),
                                         EventSourceName(EventSource::kPackageThrottle),
                                         EventSourceName(EventSource::kThermalInterrupt),
                                         EventSourceName(EventSource::kMachineCheck),
                                         EventSourceName(EventSource::kCorrectedMemory),
                                         EventSourceName(EventSource::kUncorrectedMemory)};
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(names.count("?"), 0u);
}

}  // namespace
}  // namespace hestrovane::platform
