// The fleet report: runs gathered from many nodes' --json lines, one table.
#include "runner/fleet_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/line_output.h"
#include "runner/options.h"
#include "runner/statuses.h"

namespace hestrovane::runner {
namespace {

using Json = nlohmann::json;

// Turns report arguments into a table and an exit status. RunFleetReport loads each input whole,
// BuildFleetReport folds its lines into runs through Take, keeps one run per node and holds it
// against the fleet's median, and FormatFleetReport lays out the result. A row fills in stages:
// node, loads and shares while lines are read, rate once a run's lines are all in, and slower
// last, since it needs the median of the kept nodes. Messages and table are collected in a
// ReportOutcome, which FleetReportMain writes out at the end.
constexpr double kDefaultSlower = 10;

// Works on its own copy, since it sorts. The caller must pass at least one value: for an empty
// vector `middle - 1` would wrap around. For 4, 1, 3 the result is 3; for 4, 1, 3, 2 it is (2 + 3)
// / 2 = 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A run being read: its node's row and the rates of its workers.
struct RunBeingRead {
  NodeRun row;
  std::vector<double> rates;
  int64_t fault_objects = 0;
};

// The arrays list CPUs, and their length alone matters here. An empty array gives 0, while a
// missing key or another type gives nullopt, which the table shows as "-".
std::optional<size_t> ArraySize(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return std::nullopt;
  return found->size();
}

// Takes integers and fractions alike; a number written as a JSON string gives nullopt.
std::optional<double> Number(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// A missing key and a value that is not a string both come back empty, which the callers read as
// "not given".
std::string Text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// Takes in one object of a run.
void Take(RunBeingRead& run, const std::string& event, const Json& object) {
  NodeRun& row = run.row;
  if (event == "start") {
    row.started = true;
    // The prefix, set when the run was created, wins over the host that the run names itself.
    if (row.node.empty()) row.node = Text(object, "host");
    row.asked = ArraySize(object, "asked");
  } else if (event == "loaded") {
    row.loaded = ArraySize(object, "loaded");
    // The start object's count stays in place when the loaded object has none of its own.
    if (const std::optional<size_t> asked = ArraySize(object, "asked")) row.asked = asked;
  } else if (event == "fault") {
    // Counted even without a kind; the sum stands in for the end object's count when the run never
    // ends.
    ++run.fault_objects;
    const std::string kind = Text(object, "kind");
    if (!kind.empty() &&
        std::find(row.fault_kinds.begin(), row.fault_kinds.end(), kind) == row.fault_kinds.end()) {
      row.fault_kinds.push_back(kind);
    }
  } else if (event == "worker") {
    if (const std::optional<double> share = Number(object, "share")) {
      // The first share is compared with itself and so becomes the minimum: 99.5 then 97.0 leaves
      // 97.0.
      row.lowest_share = std::min(row.lowest_share.value_or(*share), *share);
    }
    if (const std::optional<double> rate = Number(object, "rate")) run.rates.push_back(*rate);
  } else if (event == "end") {
    row.ended = true;
    const auto status = object.find("status");
    // An end object without an integer status counts as status 1, so that it cannot pass for a
    // success.
    row.status = status != object.end() && status->is_number_integer() ? status->get<int64_t>() : 1;
    const auto faults = object.find("faults");
    if (faults != object.end() && faults->is_number_integer()) row.faults = faults->get<int64_t>();
    const auto complete = object.find("complete");
    // Anything but a literal true, a missing key included, leaves the run not complete.
    row.complete = complete != object.end() && complete->is_boolean() && complete->get<bool>();
    row.stopped_by = Text(object, "stopped_by");
  }
  // "tool" objects, and kinds that later runners may add, say nothing here.
}

// pdsh's "host: " before a line: the host has no blank and no colon.
std::pair<std::string, std::string_view> SplitPrefix(std::string_view line) {
  // A line that opens with a brace is plain JSON, and a ": " inside it must not be taken for the
  // end of a host name.
  if (line.empty() || line.front() == '{') return {"", line};
  const size_t colon = line.find(": ");
  if (colon == 0 || colon == std::string_view::npos) return {"", line};
  const std::string_view host = line.substr(0, colon);
  // A sentence such as "some warning: text" has a blank before the colon, so it stays whole and
  // later fails to parse as JSON.
  if (host.find_first_of(" \t:") != std::string_view::npos) return {"", line};
  // The host is copied, but the body remains a view into the caller's text. "node7: {}" gives
  // "node7" and "{}".
  return {std::string(host), line.substr(colon + 2)};
}

// Names ordered with their digits as numbers: node2 before node10.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // Leading zeros are skipped so that 007 and 7 compare as equal numbers. For digits that are
      // all zeros the search runs to or past their end, or gives npos; the std::min below then
      // makes the number an empty view.
      const size_t a_start = a.find_first_not_of('0', i), b_start = b.find_first_not_of('0', j);
      size_t a_end = i, b_end = j;
      while (a_end < a.size() && digit(a[a_end])) ++a_end;
      while (b_end < b.size() && digit(b[b_end])) ++b_end;
      const std::string_view a_number =
          std::string_view(a).substr(std::min(a_start, a_end), a_end - std::min(a_start, a_end));
      const std::string_view b_number =
          std::string_view(b).substr(std::min(b_start, b_end), b_end - std::min(b_start, b_end));
      // Without leading zeros the longer number is the greater, and equal lengths compare digit by
      // digit. Nothing is converted to an integer, so no length of digits can overflow.
      if (a_number.size() != b_number.size()) return a_number.size() < b_number.size();
      if (a_number != b_number) return a_number < b_number;
      // Equal numbers are stepped over whole, since their digit counts may differ, as in node02a
      // and node2a.
      i = a_end;
      j = b_end;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // At least one name is used up here, so the one with less left comes first: node before node2.
  // When both are used up, plain comparison settles names that differ in zeros alone, putting
  // node02 before node2; sorting needs such a consistent order.
  return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

// A name as it may be shown at a terminal: control bytes as '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    // The cast keeps bytes of 0x80 and up, the parts of UTF-8 letters, from counting as negative
    // and being replaced.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text.empty() ? "?" : text;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string ResultText(const NodeRun& row) {
  std::string result;
  // Asked first because a run without an end object still has its initial status of 0 and would
  // otherwise read as "ok".
  if (!row.ended) {
    result = "incomplete";
  } else if (!row.stopped_by.empty()) {
    result =
        "stopped by " + Printable(row.stopped_by) + " (status " + std::to_string(row.status) + ")";
  } else if (row.status != 0) {
    result = "failed (status " + std::to_string(row.status) + ")";
  } else {
    result = "ok";
  }
  // Slowness is added to whatever came before, as in "failed (status 3), slower".
  if (row.slower) result += ", slower";
  return result;
}

// Gives the bare count, or the count with its kinds, as in "3 (a, b)". The kinds are distinct, so
// there may be fewer of them than faults.
std::string FaultsText(const NodeRun& row) {
  std::string text = std::to_string(row.faults);
  if (row.fault_kinds.empty()) return text;
  text += " (";
  for (size_t i = 0; i < row.fault_kinds.size(); ++i) {
    text += (i > 0 ? ", " : "") + Printable(row.fault_kinds[i]);
  }
  return text + ")";
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Grows to the longest row seen so far and never shrinks, so rows may differ in length.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the column's width plus a gap of two: a cell of 2 in a column of 6 gets 6 blanks.
      // The last cell gets none, so lines carry no trailing blanks from padding.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

std::string NameList(const std::vector<const NodeRun*>& rows) {
  std::string text;
  for (const NodeRun* row : rows) text += (text.empty() ? "" : ", ") + Printable(row->node);
  return text;
}

// The whole of descriptor `fd`, read with read(2) rather than a stream:
// the streams' start-up would run in every process of this executable, the
// workers included. nullopt with errno when a read fails.
std::optional<std::string> ReadWhole(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read before any byte arrives is no failure; the read is simply
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

bool FleetReport::Failed() const {
  // The empty case needs its own test, because any_of over no nodes is false and would report
  // success.
  return nodes.empty() || std::any_of(nodes.begin(), nodes.end(), [](const NodeRun& row) {
           return row.Failed() || row.slower;
         });
}

FleetReport BuildFleetReport(const std::vector<ReportInput>& inputs, double slower_percent) {
  FleetReport report;
  // Runs are referred to by index, since push_back may move them and would leave pointers
  // dangling.
  std::vector<RunBeingRead> runs;
  for (size_t input = 0; input < inputs.size(); ++input) {
    // The run that each prefix of this input is reading, by its index in `runs`.
    std::map<std::string, size_t> current;
    std::string_view text = inputs[input].second;
    while (!text.empty()) {
      // A last line without a line feed ends at the end of the text; both std::min calls turn npos
      // or one past the end into a valid length.
      const size_t end = std::min(text.find('\n'), text.size());
      std::string_view line = text.substr(0, end);
      text.remove_prefix(std::min(end + 1, text.size()));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Blank lines are passed over without being counted as skipped.
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      const auto [prefix, body] = SplitPrefix(line);
      // With exceptions off, bad JSON yields a discarded value, which is no object and so falls to
      // the skip below.
      const Json object = Json::parse(body, nullptr, /*allow_exceptions=*/false);
      const auto event = object.is_object() ? object.find("event") : object.end();
      if (!object.is_object() || event == object.end() || !event->is_string()) {
        ++report.skipped_lines;
        continue;
      }
      const std::string kind = event->get<std::string>();
      const auto reading = current.find(prefix);
      // A start opens a new run even when the prefix's previous one never ended; that one then
      // stays incomplete.
      if (kind == "start" || reading == current.end()) {
        if (kind != "start" && prefix.empty()) {
          ++report.skipped_lines;  // no start, no prefix: no node to give it to
          continue;
        }
        runs.push_back(RunBeingRead{});
        runs.back().row.node = prefix;
        current[prefix] = runs.size() - 1;
      }
      // An end object does not close the run: later lines with this prefix still go to it until
      // the next start.
      Take(runs[current[prefix]], kind, object);
    }
  }

  // Each node's kept run: its last complete one, else its last.
  std::map<std::string, size_t> kept;
  std::map<std::string, size_t> count;
  for (size_t i = 0; i < runs.size(); ++i) {
    RunBeingRead& run = runs[i];
    if (run.row.node.empty()) run.row.node = "?";
    if (!run.row.ended) run.row.faults = run.fault_objects;
    if (!run.rates.empty()) run.row.rate = Median(run.rates);
    ++count[run.row.node];
    const auto was = kept.find(run.row.node);
    // Runs are visited in input order, so a complete run replaces whatever was kept, while an
    // incomplete one replaces only another incomplete one. Complete, complete, incomplete keeps
    // the second.
    if (was == kept.end() || run.row.complete || !runs[was->second].row.complete) {
      kept[run.row.node] = i;
    }
  }
  std::vector<double> node_rates;
  for (const auto& [node, index] : kept) {
    NodeRun row = runs[index].row;
    row.runs = count[node];
    // A node without a rate is left out of the median rather than counted as zero.
    if (row.rate) node_rates.push_back(*row.rate);
    report.nodes.push_back(std::move(row));
  }
  // The map yields names in byte order, with node10 before node2, so they are sorted again.
  std::sort(report.nodes.begin(), report.nodes.end(),
            [](const NodeRun& a, const NodeRun& b) { return NaturalLess(a.node, b.node); });
  if (!node_rates.empty()) report.median_rate = Median(node_rates);
  if (report.median_rate && slower_percent > 0) {
    // With a median of 1000 and 10 percent the floor is 900: a node at 899 is slower, one at
    // exactly 900 is not.
    const double floor = *report.median_rate * (1 - slower_percent / 100);
    for (NodeRun& row : report.nodes) row.slower = row.rate && *row.rate < floor;
  }
  return report;
}

std::string FormatFleetReport(const FleetReport& report, double slower_percent) {
  std::vector<std::vector<std::string>> rows{
      {"NODE", "LOADED", "LOWEST SHARE", "RATE", "OF MEDIAN", "FAULTS", "RESULT"}};
  for (const NodeRun& row : report.nodes) {
    const std::string loaded = row.loaded ? std::to_string(*row.loaded) : "-";
    const std::string asked = row.asked ? std::to_string(*row.asked) : "-";
    // A median of zero would make the division below meaningless, so the column shows "-" instead.
    const bool relative = row.rate && report.median_rate && *report.median_rate > 0;
    rows.push_back({Printable(row.node), loaded + "/" + asked,
                    row.lowest_share ? Fixed(*row.lowest_share, 1) + "%" : "-",
                    row.rate ? Fixed(*row.rate, 0) + "/s" : "-",
                    relative ? Fixed(*row.rate / *report.median_rate * 100, 1) + "%" : "-",
                    FaultsText(row), ResultText(row)});
  }
  std::string text = Table(rows);
  if (report.median_rate) {
    text += "fleet median rate: " + Fixed(*report.median_rate, 0) + "/s, of the nodes' medians\n";
  }
  std::vector<const NodeRun*> slower, failed;
  size_t bad = 0;
  for (const NodeRun& row : report.nodes) {
    if (row.slower) slower.push_back(&row);
    if (row.Failed()) failed.push_back(&row);
    // A node that is both slower and failed appears in both lists but counts once here.
    if (row.slower || row.Failed()) ++bad;
  }
  if (!slower.empty()) {
    text += "slower than the fleet's median by more than " + Fixed(slower_percent, 1) +
            "%: " + NameList(slower) + "\n";
  }
  if (!failed.empty()) text += "failed or incomplete: " + NameList(failed) + "\n";
  text += report.Failed() ? "FAILED, " + std::to_string(bad) + " of " +
                                std::to_string(report.nodes.size()) + " node(s)"
                          : "ok, " + std::to_string(report.nodes.size()) + " node(s)";
  return text + "\n";
}

ReportOutcome RunFleetReport(const std::vector<std::string>& args,
                             const InputReader& read_standard_input) {
  ReportOutcome outcome;
  // Fills the shared outcome and returns a copy of it, so each caller can return the call
  // directly.
  const auto usage = [&outcome](const std::string& error) {
    outcome.status = kRunnerUsageStatus;
    outcome.err = "hestrovane-run: " + error + "\n" + std::string(kReportUsage) + "\n";
    return outcome;
  };
  double slower = kDefaultSlower;
  std::vector<std::string> files;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The test for an empty argument comes before arg[0] is looked at. After "--", even a name
    // such as "--slower" is a file.
    if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
      files.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--help") {
      outcome.out = std::string(kReportUsage) + "\n";
      return outcome;
    } else if (arg == "--slower" || arg.starts_with("--slower=")) {
      const bool inline_value = arg != "--slower";
      // Checked before ++i below, which would otherwise step past the last argument.
      if (!inline_value && i + 1 == args.size()) return usage("--slower needs a PCT");
      // 9 is the length of "--slower=". When the option is repeated, the last value holds.
      const std::string value = inline_value ? arg.substr(9) : args[++i];
      const std::optional<double> percent = ParsePercent(value);
      if (!percent) return usage("invalid percentage '" + value + "'");
      slower = *percent;
    } else {
      return usage("unknown option '" + arg + "'");
    }
  }
  if (files.empty()) files.push_back("-");

  std::vector<ReportInput> inputs;
  for (const std::string& file : files) {
    std::optional<std::string> text;
    if (file == "-") {
      text = read_standard_input();
      if (!text) return usage("cannot read standard input");
    } else {
      // A directory opens, and its first read says what it is (EISDIR).
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        text = ReadWhole(fd);
        // close may change errno, and the message below needs the error of the read.
        const int error = errno;
        close(fd);
        errno = error;
      }
      // One unreadable input ends the whole command, so no table is made from part of the fleet.
      if (!text) return usage("cannot read '" + file + "': " + std::strerror(errno));
    }
    inputs.emplace_back(file, std::move(*text));
  }

  const FleetReport report = BuildFleetReport(inputs, slower);
  for (const NodeRun& row : report.nodes) {
    if (row.runs > 1) {
      outcome.err += "hestrovane-run: " + Printable(row.node) + ": " + std::to_string(row.runs) +
                     " runs in the input; the table shows the last " +
                     (row.complete ? "complete one" : "one, none being complete") + "\n";
    }
  }
  if (report.skipped_lines > 0) {
    outcome.err += "hestrovane-run: skipped " + std::to_string(report.skipped_lines) +
                   " line(s) that are no run's JSON object\n";
  }
  if (report.nodes.empty()) outcome.err += "hestrovane-run: no run in the input\n";
  // Without a node there is no table, and standard output stays empty.
  if (!report.nodes.empty()) outcome.out = FormatFleetReport(report, slower);
  outcome.status = report.Failed() ? kLoadFaultStatus : 0;
  return outcome;
}

int FleetReportMain(const std::vector<std::string>& args) {
  const ReportOutcome outcome = RunFleetReport(args, [] { return ReadWhole(STDIN_FILENO); });
  // Each part goes out in one write, its last line feed left to WriteLine.
  const auto write = [](int fd, const std::string& text) {
    // Empty text is left out, since its size minus one would wrap around. Text that is not empty
    // ends in a line feed, which is cut here because WriteLineTo adds its own.
    if (!text.empty()) platform::WriteLineTo(fd, std::string_view(text).substr(0, text.size() - 1));
  };
  write(STDOUT_FILENO, outcome.out);
  write(STDERR_FILENO, outcome.err);
  return outcome.status;
}

}  // namespace hestrovane::runner
