// The command dispatcher: Program::Main, and the answer to each command
// word, a refusal or a hand-over to the burner or the launcher.
#include "dispatcher.h"

#include <string>

#include "number_rule.h"
#include "platform/failure.h"
#include "platform/line_output.h"
#include "platform/locale_rules.h"
#include "platform/processor_count.h"

namespace hestrovane {
namespace {

using platform::LocaleRules;

// The plan comes in by value, so lines already gathered in it stay ahead of the refusal line.
// Cores relies on this to report each unknown number before the final refusal.
Plan Refusal(Plan plan, std::string_view line, int32_t result) {
  plan.lines.emplace_back(line);
  plan.action = Plan::Action::kReturn;
  plan.result = result;
  return plan;
}

Plan Usage() { return Refusal(Plan{}, kUsageText, kUsageResult); }

// An empty optional is ruled out before it is dereferenced. With 8 processors, 7 passes while 8
// and -1 fail.
bool IsValidIndex(const std::optional<int32_t>& index, int32_t processor_count) {
  return index && *index >= 0 && *index < processor_count;
}

Plan Core(const Program::Arguments& args, int32_t processor_count, const LocaleRules& rules) {
  // args[0] is the command word itself, so a size of 2 means exactly one index.
  if (args.size() != 2) return Usage();
  const std::optional<int32_t> index = ParseNumber(args[1], rules);
  if (!IsValidIndex(index, processor_count)) {
    return Refusal(Plan{}, kNoValidCore, kNoValidCoreResult);
  }
  Plan plan;
  plan.action = Plan::Action::kRunCore;
  plan.core = *index;
  return plan;
}

Plan Cores(const Program::Arguments& args, int32_t processor_count, const LocaleRules& rules) {
  Plan plan;
  // Entries keep their order and duplicates: "cores 2 2" plans two workers for CPU 2. A bad entry
  // costs only a line, and the valid ones still run.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::optional<int32_t> index = ParseNumber(args[i], rules);
    if (IsValidIndex(index, processor_count)) {
      plan.cores.push_back(*index);
    } else {
      plan.lines.push_back("Unknown core number \"" + platform::EncodeUtf8(args[i]) +
                           "\", ignore it.");
    }
  }
  // This also catches "cores" with nothing after it, which gets this refusal and not the usage
  // text.
  if (plan.cores.empty()) return Refusal(std::move(plan), kNoValidCore, kNoValidCoreResult);
  plan.action = Plan::Action::kRunCores;
  return plan;
}

// Text made only of ASCII digits, white space and plain signs holds no letter,
// so no locale's comparison can find it equal to "all"; only other text needs
// the collator, whose set-up is the costliest step of a launcher's start.
bool MayBeAll(std::u16string_view text) {
  for (const char16_t c : text) {
    const bool digit = c >= u'0' && c <= u'9';
    const bool blank = c == u' ' || (c >= u'\t' && c <= u'\r');
    if (!digit && !blank && c != u'+' && c != u'-') return true;
  }
  // Empty text ends here too; ParseNumber then turns it down for having no digits.
  return false;
}

Plan Count(const Program::Arguments& args, int32_t processor_count, const LocaleRules& rules) {
  if (args.size() != 2) return Usage();
  Plan plan;
  plan.action = Plan::Action::kRunCount;
  // The cheap test must stay on the left, so that "12" never reaches the collator. Text that
  // passes it without equalling "all" still gets its chance as a number below.
  if (MayBeAll(args[1]) && rules.EqualIgnoringCase(args[1], u"all")) {
    plan.count = processor_count;
    return plan;
  }
  const std::optional<int32_t> count = ParseNumber(args[1], rules);
  // Zero is accepted: Program::Run then has an empty list, starts no worker and returns 0.
  if (!count || *count < 0) return Refusal(Plan{}, kNoValidCount, kNoValidCountResult);
  plan.count = *count;
  // Too large a count is cut down, not refused. With 8 processors, "count 12" writes the notice
  // with both numbers and plans 8 workers.
  if (*count > processor_count) {
    plan.lines.push_back("The number exceeds the system core limit, use \"" +
                         std::to_string(processor_count) + "\" instead of \"" +
                         std::to_string(*count) + "\".");
    plan.count = processor_count;
  }
  return plan;
}

}  // namespace

void ProgramRunner::RunCore(int32_t index) { Program::RunCore(index); }
int32_t ProgramRunner::Run(int32_t count) { return Program::Run(count); }
int32_t ProgramRunner::Run(const Program::CoreList& cores) { return Program::Run(cores); }

Plan PlanCommand(const Program::Arguments& args, int32_t processor_count,
                 const LocaleRules& rules) {
  if (args.empty()) return Usage();
  // Only the command word is lowered; the other arguments go on as typed, so a message can quote
  // them unchanged.
  const std::u16string command = rules.LowerCase(args[0]);
  if (command == u"core") return Core(args, processor_count, rules);
  if (command == u"cores") return Cores(args, processor_count, rules);
  if (command == u"count") return Count(args, processor_count, rules);
  return Usage();
}

int32_t Dispatch(const Program::Arguments& args, int32_t processor_count, const LocaleRules& rules,
                 Runner& runner) {
  const Plan plan = PlanCommand(args, processor_count, rules);
  // Every line is out before any worker starts, as a user reads them.
  for (const std::string& line : plan.lines) platform::WriteLine(line);
  switch (plan.action) {
    case Plan::Action::kReturn:
      return plan.result;
    case Plan::Action::kRunCore:
      runner.RunCore(plan.core);
      // Program::RunCore loops without end, so this result matters only for a Runner whose RunCore
      // returns.
      return 0;
    case Plan::Action::kRunCount:
      return runner.Run(plan.count);
    case Plan::Action::kRunCores:
      return runner.Run(plan.cores);
  }
  // Each named action has returned by now; this gives the function a result for any other value.
  return plan.result;
}

}  // namespace hestrovane

int32_t Program::Main(const Arguments& args) {
  hestrovane::platform::CallScope scope(__PRETTY_FUNCTION__);
  // Fetched first, before the arguments are looked at.
  const int32_t processor_count = hestrovane::platform::ProcessorCount();
  hestrovane::ProgramRunner runner;
  return hestrovane::Dispatch(args, processor_count, hestrovane::platform::LocaleRules::User(),
                              runner);
}
