// The runner's lines, in text and in JSON.
#include "runner/report.h"

#include <string.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/cpu_list.h"
#include "platform/line_output.h"
#include "platform/run_events.h"
#include "runner/json.h"

namespace hestrovane::runner {
namespace {

// Turns each event of a run into one line, either prefixed text or a JSON object, and hands it to
// a LineSink. Loaded and Fault describe their line once as a Line, which Form renders either way;
// methods whose two forms differ more build each by hand. JSON objects go to standard output,
// while in text mode notes, faults and a failed verdict go to standard error. Fault also keeps the
// count that the closing line reports, so faults have to be reported before Verdict, Refused or
// Stopped is called.
constexpr std::string_view kPrefix = "hestrovane-run: ";

// A value of a line, written alike in both forms where it can be: a number,
// a time or share with one decimal, a list of CPUs ("0-2,5" in text, an
// array in JSON) or words.
struct Decimal {
  double value;
};
using Value = std::variant<int64_t, Decimal, std::vector<int>, std::string>;

// One field of a line: its key in JSON, its value, and in text the words
// that come before it; a field with no words is left out of the text.
struct Field {
  std::string_view key;
  Value value;
  // What counts is presence, not length: an empty string here still writes the value into the
  // text, while nullopt leaves the whole field to JSON.
  std::optional<std::string_view> words_before;
};

// A line as both forms hold it: the event that JSON names, its fields in
// order, and the words that end the text.
struct Line {
  // The event, the keys and the words are views that own nothing, so what they point to must
  // outlive the Line; string literals do.
  std::string_view event;
  std::vector<Field> fields;
  std::string_view words_after;
};

std::string TextOf(const Value& value) {
  if (const auto* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
  if (const auto* decimal = std::get_if<Decimal>(&value)) return OneDecimal(decimal->value);
  if (const auto* cpus = std::get_if<std::vector<int>>(&value)) {
    return platform::FormatCpuList(*cpus);
  }
  // Throws std::bad_variant_access if Value gains an alternative that has no branch above.
  return std::get<std::string>(value);
}

std::string Text(const Line& line) {
  std::string text(kPrefix);
  for (const Field& field : line.fields) {
    if (field.words_before) text += std::string(*field.words_before) + TextOf(field.value);
  }
  return text + std::string(line.words_after);
}

std::string Json(const Line& line) {
  JsonObject object;
  object.Add("event", line.event);
  for (const Field& field : line.fields) {
    std::visit(
        [&](const auto& value) {
          using Type = std::decay_t<decltype(value)>;
          // The choice is made at compile time for each alternative, so Add is never instantiated
          // with a Decimal.
          if constexpr (std::is_same_v<Type, Decimal>) {
            object.AddDecimal(field.key, value.value);
          } else {
            object.Add(field.key, value);
          }
        },
        field.value);
  }
  return object.Text();
}

std::string Form(const Line& line, bool json) { return json ? Json(line) : Text(line); }

// The end of a run in JSON, after a verdict or a stop alike.
std::string JsonEnd(const RunEnd& end, int faults) {
  JsonObject object;
  object.Add("event", "end")
      .Add("status", int64_t{end.status})
      .Add("faults", int64_t{faults})
      .AddDecimal("elapsed", end.elapsed)
      .AddBool("complete", !end.stopped_by);
  // The key is absent unless a signal stopped the run. A run stopped by SIGINT (2) arrives from
  // Supervision with status 128 + 2 = 130 and gives "complete" false and "stopped_by" "SIGINT". A
  // run that failed with faults but was not stopped still has "complete" true.
  if (end.stopped_by) object.Add("stopped_by", SignalName(*end.stopped_by));
  return object.Text();
}

}  // namespace

std::string_view FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kNotLoaded:
      return "not-loaded";
    case FaultKind::kOutside:
      return "outside";
    case FaultKind::kEndedEarly:
      return "ended-early";
    case FaultKind::kReport:
      return "report";
    case FaultKind::kKilled:
      return "killed";
    case FaultKind::kToolEnded:
      return "tool-ended";
    case FaultKind::kUnpinned:
      return "unpinned";
    case FaultKind::kElsewhere:
      return "elsewhere";
    case FaultKind::kStopped:
      return "stopped";
    case FaultKind::kPaused:
      return "paused";
    case FaultKind::kNotAsked:
      return "not-asked";
    case FaultKind::kShare:
      return "share";
    case FaultKind::kSlow:
      return "slow";
    case FaultKind::kHardware:
      return "hardware";
  }
  // Reached only by a value that is none of the enumerators; without it such a value would run off
  // the end of the function.
  return "?";
}

namespace {

class Direct : public LineSink {
 public:
  void Out(std::string line) override { platform::WriteLine(line); }
  void Err(std::string line) override { platform::WriteLineTo(STDERR_FILENO, line); }
  void ErrBytes(std::string bytes) override {
    // These bytes need not form whole lines, so they bypass the line writers, and they are copied
    // because WriteAll is given a vector of char.
    platform::WriteAll(STDERR_FILENO, std::vector<char>(bytes.begin(), bytes.end()));
  }
};

}  // namespace

LineSink& DirectSink() {
  // Built on the first call and kept until the process exits, so the reference that a Report
  // stores stays valid.
  static Direct sink;
  return sink;
}

// The sink takes its string by value, so it owns a copy that it may still hold after this call
// returns.
void Report::Out(const std::string& line) { sink_.Out(line); }
void Report::Err(const std::string& line) { sink_.Err(line); }

// Leaves faults_ alone, so a note does not change the exit status that Supervision derives from
// the count.
void Report::Note(const std::string& text) {
  if (json_) {
    Out(JsonObject().Add("event", "note").Add("text", text).Text());
  } else {
    Err(std::string(kPrefix) + "note: " + text);
  }
}

// Does not look at json_: in JSON mode too the bytes go to standard error, which keeps them out of
// the stream of objects.
void Report::ToolErrors(const std::string& bytes) { sink_.ErrBytes(bytes); }

void Report::Start(const RunStart& start) {
  if (!json_) return;
  JsonObject object;
  object.Add("event", "start").Add("host", start.host).Add("started", start.started);
  // A run without a set time has no such key at all, rather than a null or a zero.
  if (start.seconds_asked) object.AddDecimal("seconds_asked", *start.seconds_asked);
  object.Add("command", start.command)
      .Add("version", start.version)
      .Add("icu", start.icu_version)
      .Add("asked", start.asked)
      .Add("allowed", start.allowed);
  Out(object.Text());
}

void Report::ToolLine(const std::string& text) {
  if (json_) {
    Out(JsonObject().Add("event", "tool").Add("text", text).Text());
  } else {
    // Written without the runner's prefix, so the tool's output reads as the tool wrote it.
    Out(text);
  }
}

void Report::Quota(double cpus, const std::optional<uint64_t>& periods,
                   const std::optional<uint64_t>& throttled, const std::optional<double>& seconds) {
  if (json_) {
    JsonObject object;
    object.Add("event", "quota").AddDecimal("cpus", cpus);
    // The three counters are given together or not at all; without them the line states only the
    // limit.
    if (periods && throttled && seconds) {
      object.Add("periods", static_cast<int64_t>(*periods))
          .Add("throttled", static_cast<int64_t>(*throttled))
          .AddDecimal("throttled_seconds", *seconds);
    }
    Out(object.Text());
    return;
  }
  std::string line = std::string(kPrefix) + "quota " + OneDecimal(cpus) + " CPUs";
  // With 1.5 CPUs, 100 periods, 40 of them throttled and 2.5 seconds, the line ends "quota 1.5
  // CPUs, held back in 40 of 100 periods, 2.5 s in all".
  if (periods && throttled && seconds) {
    line += ", held back in " + std::to_string(*throttled) + " of " + std::to_string(*periods) +
            " periods, " + OneDecimal(*seconds) + " s in all";
  }
  Out(line);
}

void Report::Hardware(const std::vector<std::string>& watched,
                      const std::vector<std::string>& missing) {
  if (json_) {
    Out(JsonObject()
            .Add("event", "hardware")
            .Add("watched", watched)
            .Add("missing", missing)
            .Text());
    return;
  }
  const auto list = [](const std::vector<std::string>& names) {
    std::string text;
    // The text is empty only before the first name, so a comma comes between names and not in
    // front of them.
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  std::string line = std::string(kPrefix) + "hardware events: ";
  line += watched.empty() ? "none watched" : "watched " + list(watched);
  if (!missing.empty()) line += "; not available here: " + list(missing);
  Out(line);
}

void Report::Loaded(const std::vector<int>& loaded, const std::vector<int>& asked,
                    const std::vector<int>& allowed) {
  // In text, loaded 0 to 2, asked 0, 1, 2 and 5, and allowed 0 to 7 read "loaded CPUs 0-2 of 0-2,5
  // asked, 0-7 allowed"; in JSON the same three lists are arrays.
  Out(Form({"loaded",
            {{"loaded", loaded, "loaded CPUs "},
             {"asked", asked, " of "},
             {"allowed", allowed, " asked, "}},
            " allowed"},
           json_));
}

// In text a fault goes to standard error, and its kind and CPU are left to
// the words.
void Report::Fault(FaultKind kind, std::optional<int> cpu, const std::string& text) {
  // Counted in both forms: Supervision returns kLoadFaultStatus when the count is above zero and
  // no signal stopped the run.
  ++faults_;
  const Field kind_field{"kind", std::string(FaultKindName(kind)), std::nullopt};
  const Field text_field{"text", text, "FAULT: "};
  // A fault that belongs to no single CPU leaves the "cpu" key out of the object.
  const Line line =
      cpu ? Line{"fault", {kind_field, {"cpu", int64_t{*cpu}, std::nullopt}, text_field}, ""}
          : Line{"fault", {kind_field, text_field}, ""};
  const std::string formed = Form(line, json_);
  if (json_) {
    Out(formed);
  } else {
    Err(formed);
  }
}

void Report::Worker(const WorkerSummary& worker) {
  if (json_) {
    JsonObject object;
    object.Add("event", "worker")
        .Add("cpu", int64_t{worker.cpu})
        .Add("pid", int64_t{worker.pid})
        .AddDecimal("seconds", worker.seconds)
        .AddDecimal("share", worker.share);
    if (worker.rate) object.AddDecimal("rate", *worker.rate);
    Out(object.Add("end", worker.end).Text());
    return;
  }
  // The text leaves out the pid and the way the worker ended, which only the JSON object carries.
  std::string line = std::string(kPrefix) + "CPU " + std::to_string(worker.cpu) + ": ran " +
                     OneDecimal(worker.seconds) + " s, " + OneDecimal(worker.share) +
                     " % of its CPU";
  if (worker.rate) {
    // The cast drops the fraction instead of rounding: a rate of 1999.9 is shown as 1999.
    line += ", " + std::to_string(static_cast<int64_t>(*worker.rate)) + " turns per CPU-second";
  }
  Out(line);
}

void Report::Refused(const RunEnd& end) {
  // Supervision calls this in place of the worker summaries and the verdict, when the tool planned
  // nothing and exited by itself.
  if (json_) Out(JsonEnd(end, faults_));
}

void Report::Verdict(const RunEnd& end) {
  const int status = end.status;
  if (json_) {
    Out(JsonEnd(end, faults_));
  } else if (status == 0) {
    // The text form goes by the status, not by faults_; Supervision passes 0 exactly when no fault
    // was counted.
    Out(std::string(kPrefix) + "ok");
  } else {
    Err(std::string(kPrefix) + "FAILED, " + std::to_string(faults_) + " fault(s)");
  }
}

void Report::Stopped(const RunEnd& end, std::optional<double> asked) {
  if (json_) {
    Out(JsonEnd(end, faults_));
    return;
  }
  // Goes to standard output even if faults were found, since each of those already had its own
  // line. SIGINT after 12.5 s of a 60 s run reads "stopped by SIGINT after 12.5 s of 60.0 s".
  Out(std::string(kPrefix) + "stopped by " + SignalName(end.stopped_by.value_or(0)) + " after " +
      OneDecimal(end.elapsed) + " s" +
      (asked ? " of " + OneDecimal(*asked) + " s" : std::string()));
}

std::string SignalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  // sigabbrev_np, a GNU extension, returns null for a signal it has no name for, such as a
  // real-time one, and a std::string must not be built from null.
  if (abbreviation == nullptr) return "signal " + std::to_string(signal);
  return std::string("SIG") + abbreviation;
}

std::string HowItEnded(int wait_status) {
  // Tested first because WEXITSTATUS means something only after a normal exit. On Linux a raw
  // status of 134 is signal 6 plus the core dump flag 128, so it reads "by SIGABRT", while
  // exit(134) gives the raw status 34304 and reads "with status 134".
  if (WIFSIGNALED(wait_status)) return "by " + SignalName(WTERMSIG(wait_status));
  return "with status " + std::to_string(WEXITSTATUS(wait_status));
}

}  // namespace hestrovane::runner
