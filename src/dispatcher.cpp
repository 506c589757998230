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
using platform::WriteLine;

int32_t Usage() {
  WriteLine(kUsageText);
  return kUsageResult;
}

bool IsValidIndex(const std::optional<int32_t>& index, int32_t processor_count) {
  return index && *index >= 0 && *index < processor_count;
}

int32_t Core(const Program::Arguments& args, int32_t processor_count, const LocaleRules& rules,
             Runner& runner) {
  if (args.size() != 2) return Usage();
  const std::optional<int32_t> index = ParseNumber(args[1], rules);
  if (!IsValidIndex(index, processor_count)) {
    WriteLine(kNoValidCore);
    return kNoValidCoreResult;
  }
  runner.RunCore(*index);
  return 0;
}

int32_t Cores(const Program::Arguments& args, int32_t processor_count, const LocaleRules& rules,
              Runner& runner) {
  Program::CoreList cores;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::optional<int32_t> index = ParseNumber(args[i], rules);
    if (IsValidIndex(index, processor_count)) {
      cores.push_back(*index);
    } else {
      WriteLine("Unknown core number \"" + platform::EncodeUtf8(args[i]) + "\", ignore it.");
    }
  }
  if (cores.empty()) {
    WriteLine(kNoValidCore);
    return kNoValidCoreResult;
  }
  return runner.Run(cores);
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
  return false;
}

int32_t Count(const Program::Arguments& args, int32_t processor_count, const LocaleRules& rules,
              Runner& runner) {
  if (args.size() != 2) return Usage();
  if (MayBeAll(args[1]) && rules.EqualIgnoringCase(args[1], u"all")) {
    return runner.Run(processor_count);
  }
  std::optional<int32_t> count = ParseNumber(args[1], rules);
  if (!count || *count < 0) {
    WriteLine(kNoValidCount);
    return kNoValidCountResult;
  }
  if (*count > processor_count) {
    WriteLine("The number exceeds the system core limit, use \"" + std::to_string(processor_count) +
              "\" instead of \"" + std::to_string(*count) + "\".");
    count = processor_count;
  }
  return runner.Run(*count);
}

}  // namespace

void ProgramRunner::RunCore(int32_t index) { Program::RunCore(index); }
int32_t ProgramRunner::Run(int32_t count) { return Program::Run(count); }
int32_t ProgramRunner::Run(const Program::CoreList& cores) { return Program::Run(cores); }

int32_t Dispatch(const Program::Arguments& args, int32_t processor_count, const LocaleRules& rules,
                 Runner& runner) {
  if (args.empty()) return Usage();
  const std::u16string command = rules.LowerCase(args[0]);
  if (command == u"core") return Core(args, processor_count, rules, runner);
  if (command == u"cores") return Cores(args, processor_count, rules, runner);
  if (command == u"count") return Count(args, processor_count, rules, runner);
  return Usage();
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
