// libFuzzer target over the command-line front end: the decoding of the
// arguments, the lower-casing of the command word, "all" and the number rule,
// in several locales and against several processor counts.
//
// An input names its environment and processor count as text, then gives the
// arguments (frontend_input.h has the layout). The dispatcher hands its
// commands to the support library's recording fake, so nothing is started or
// pinned; its standard output is captured while it runs. The outcome is
// checked for its properties (a result of 0, 1, -2 or -3; a call only on 0;
// indices and counts in range; UTF-8 as iconv reads and writes it) and
// against a model of the command line written from how users read it, with
// the tool's texts from the tests' own copy.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.h"
#include "frontend_input.h"
#include "iconv_utf.h"
#include "number_model.h"
#include "number_rule.h"
#include "platform/locale_rules.h"
#include "program.h"
#include "support/expected_texts.h"
#include "support/recording_runner.h"
#include "support/stdout_capture.h"

namespace {

using hestrovane::fuzz::FrontendInput;
using hestrovane::fuzz::IcuSigns;
using hestrovane::fuzz::ModelNumber;
using hestrovane::platform::LocaleRules;
using hestrovane::support::RecordedCalls;
using hestrovane::support::RecordingRunner;
using hestrovane::support::StdoutCapture;
namespace texts = hestrovane::support;

// ---------------------------------------------------------------------------
// The locale settings an input may name, and the ICU locale each stands for.
// Any other setting makes the input uninteresting.

struct LocaleSetting {
  const char* value;
  const char* id;
};

constexpr LocaleSetting kLocales[] = {
    {"tr_TR.UTF-8", "tr_TR"},       // Turkish casing of I
    {"tr", "tr"},                   //
    {"az", "az"},                   // Azeri casing of I
    {"az_Latn_AZ", "az_Latn_AZ"},   //
    {"de_DE.UTF-8@euro", "de_DE"},  // codeset and modifier dropped
    {"fa_IR", "fa_IR"},             // signs LRM + "+" and LRM + U+2212
    {"ar_EG.UTF-8", "ar_EG"},       // signs ALM + "+" and ALM + "-"
    {"he_IL.utf8", "he_IL"},        // signs LRM + "+" and LRM + "-"
    {"en_US.UTF-8", "en_US"},       //
    {"fr_FR.UTF-8", "fr_FR"},       //
    {"sv_SE.UTF-8", "sv_SE"},       // minus sign U+2212 alone
    {"ps_AF", "ps_AF"},             // signs with an LRM on both sides
    {"ckb_IQ.UTF-8", "ckb_IQ"},     // signs RLM + "+" and RLM + "-"
    {"C", ""},                      // the locale-independent rules
    {"POSIX", ""},                  //
    {"C.UTF-8", ""},                //
};

// The locale id that the environment of `input` must give: the first of
// LC_ALL, LC_MESSAGES and LANG that is set and not empty counts; none, the
// locale-independent rules. nullopt for a setting not in the list.
std::optional<std::string> ExpectedLocaleId(const FrontendInput& input) {
  for (const auto* setting : {&input.lc_all, &input.lc_messages, &input.lang}) {
    if (!*setting || (*setting)->empty()) continue;
    for (const LocaleSetting& known : kLocales) {
      if (**setting == known.value) return known.id;
    }
    return std::nullopt;
  }
  return "";
}

const LocaleRules& Rules(const std::string& id) {
  static std::map<std::string, std::unique_ptr<LocaleRules>> rules;
  auto& entry = rules[id];
  if (!entry) entry = std::make_unique<LocaleRules>(id);
  return *entry;
}

const IcuSigns& Signs(const std::string& id) {
  static std::map<std::string, IcuSigns> signs;
  const auto found = signs.find(id);
  return found != signs.end() ? found->second
                              : signs.emplace(id, hestrovane::fuzz::SignsOf(id)).first->second;
}

// ---------------------------------------------------------------------------
// Reporting a broken invariant.

std::string Escaped(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      text += '\\';
      text += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      text += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      text += hex;
    }
  }
  return text;
}

std::string Escaped(std::u16string_view text) {
  return Escaped(hestrovane::fuzz::IconvToUtf8(text).value_or("(lone surrogate)"));
}

std::string Describe(const RecordedCalls& calls) {
  std::string text = std::to_string(calls.calls) + " call(s)";
  if (calls.run_core) text += ", RunCore(" + std::to_string(*calls.run_core) + ")";
  if (calls.run_count) text += ", Run(" + std::to_string(*calls.run_count) + ")";
  if (calls.run_cores) {
    text += ", Run({";
    for (size_t i = 0; i < calls.run_cores->size(); ++i) {
      text += (i ? ", " : "") + std::to_string((*calls.run_cores)[i]);
    }
    text += "})";
  }
  return text;
}

std::string Show(std::optional<int32_t> value) {
  return value ? std::to_string(*value) : std::string("no value");
}

struct Case {
  FrontendInput input;
  std::string locale_id;
  Program::Arguments args;  // the arguments, decoded
};

[[noreturn]] void Fail(const Case& c, const std::string& what) {
  const auto show = [](const char* name, const std::optional<std::string>& value) {
    if (value) std::fprintf(stderr, "    %s=\"%s\"\n", name, Escaped(*value).c_str());
  };
  std::fprintf(stderr, "\n*** front-end invariant broken: %s\n", what.c_str());
  show("LC_ALL", c.input.lc_all);
  show("LC_MESSAGES", c.input.lc_messages);
  show("LANG", c.input.lang);
  std::fprintf(stderr, "    processor count %d, %zu argument(s):\n", c.input.processor_count,
               c.input.args.size());
  for (const std::string& arg : c.input.args) {
    std::fprintf(stderr, "      \"%s\"\n", Escaped(arg).c_str());
  }
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------------------
// Decoding, against iconv.

void CheckDecoding(const Case& c) {
  for (size_t i = 0; i < c.args.size(); ++i) {
    const std::u16string& decoded = c.args[i];
    const std::optional<std::string> encoded = hestrovane::fuzz::IconvToUtf8(decoded);
    if (!encoded) Fail(c, "decoding gave a lone surrogate");
    const hestrovane::fuzz::Utf8Decoding oracle = hestrovane::fuzz::IconvFromUtf8(c.input.args[i]);
    if (oracle.well_formed) {
      if (decoded != oracle.text) Fail(c, "well-formed UTF-8 decoded unlike iconv");
      if (*encoded != c.input.args[i]) Fail(c, "well-formed UTF-8 does not encode back");
    } else if (!decoded.starts_with(oracle.text) || decoded.size() == oracle.text.size() ||
               decoded[oracle.text.size()] != u'\uFFFD') {
      Fail(c, "ill-formed UTF-8 not decoded as iconv's well-formed part, then U+FFFD");
    }
  }
}

// ---------------------------------------------------------------------------
// The number rule, against the model and its own properties.

// The digits of `value`, with the locale's minus sign when negative.
std::u16string Formatted(int32_t value, const IcuSigns& signs) {
  const std::string digits = std::to_string(value < 0 ? -int64_t{value} : int64_t{value});
  return (value < 0 ? signs.minus : u"") + std::u16string(digits.begin(), digits.end());
}

void CheckNumber(const Case& c, const std::u16string& text) {
  const LocaleRules& rules = Rules(c.locale_id);
  const std::optional<int32_t> parsed = hestrovane::ParseNumber(text, rules);
  const ModelNumber model = hestrovane::fuzz::ModelOf(text, Signs(c.locale_id));
  const auto broken = [&](const std::string& what) {
    Fail(c, "number rule on \"" + Escaped(text) + "\" gave " + Show(parsed) + ": " + what);
  };
  switch (model.verdict) {
    case ModelNumber::kValue:
      if (parsed != model.value) broken("expected " + std::to_string(model.value));
      break;
    case ModelNumber::kNoValue:
      if (parsed) broken("expected no value");
      break;
    case ModelNumber::kValueOrNone:
      if (parsed && *parsed != model.value) broken("expected " + std::to_string(model.value));
      // Whether "-" stands for the locale's minus sign is the locale's, not
      // the digits' business.
      if (parsed.has_value() != hestrovane::ParseNumber(u"-1", rules).has_value()) {
        broken("a plain \"-\" taken unlike in \"-1\"");
      }
      break;
  }
  if (hestrovane::ParseNumber(u" \t" + text + u"\n ", rules) != parsed) {
    broken("white space around it changed the value");
  }
  if (parsed && hestrovane::ParseNumber(text + u"x", rules)) broken("a letter after it was taken");
  if (parsed && hestrovane::ParseNumber(Formatted(*parsed, Signs(c.locale_id)), rules) != parsed) {
    broken("the value does not re-parse from its digits and the locale's minus sign");
  }
}

// The number the rule gives for `text`, once CheckNumber has held.
std::optional<int32_t> Number(const Case& c, const std::u16string& text) {
  return hestrovane::ParseNumber(text, Rules(c.locale_id));
}

// ---------------------------------------------------------------------------
// The outcome of the dispatcher, against the model of the command line.

RecordingRunner runner;

// What the dispatcher is expected to hand on: nothing, or one call.
RecordedCalls NoCall() { return {}; }
RecordedCalls CoreCall(int32_t index) { return {std::nullopt, std::nullopt, index, 1}; }
RecordedCalls CountCall(int32_t count) { return {count, std::nullopt, std::nullopt, 1}; }
RecordedCalls ListCall(const Program::CoreList& cores) {
  return {std::nullopt, cores, std::nullopt, 1};
}

struct Outcome {
  int32_t result;
  std::string output;
};

void Expect(const Case& c, const Outcome& got, const Outcome& expected,
            const RecordedCalls& expected_calls) {
  const RecordedCalls& calls = runner.calls();
  if (got.result != expected.result || got.output != expected.output || calls != expected_calls) {
    Fail(c, "result " + std::to_string(got.result) + " (expected " +
                std::to_string(expected.result) + "), calls " + Describe(calls) + " (expected " +
                Describe(expected_calls) + "), output \"" + Escaped(got.output) +
                "\" (expected \"" + Escaped(expected.output) + "\")");
  }
}

void CheckProperties(const Case& c, const Outcome& got) {
  const int32_t count = c.input.processor_count;
  if (got.result != 0 && got.result != 1 && got.result != -2 && got.result != -3) {
    Fail(c, "result " + std::to_string(got.result) + " is none of 0, 1, -2, -3");
  }
  const RecordedCalls& calls = runner.calls();
  if (calls.calls > 1) Fail(c, "more than one call: " + Describe(calls));
  if (calls.calls == 1 && got.result != 0)
    Fail(c, "a call with result " + std::to_string(got.result));
  if (calls.run_cores) {
    for (const int32_t index : *calls.run_cores) {
      if (index < 0 || index >= count) Fail(c, "index " + std::to_string(index) + " out of range");
    }
  }
  if (calls.run_core && (*calls.run_core < 0 || *calls.run_core >= count)) {
    Fail(c, "index out of range");
  }
  if (calls.run_count && (*calls.run_count < 0 || *calls.run_count > count)) {
    Fail(c, "count out of range");
  }
  // Lower-casing maps each character to one of the same length.
  if (!c.args.empty() &&
      Rules(c.locale_id).LowerCase(c.args.front()).size() != c.args.front().size()) {
    Fail(c, "lower-casing changed the length of the first argument");
  }
}

// ASCII lower case; nullopt when the text holds any non-ASCII byte. No
// character outside ASCII has a lower-case form among the letters of the
// command words or of "all", so such a word can only be the ASCII one.
std::optional<std::string> AsciiLower(std::string_view bytes) {
  std::string lower;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lower;
}

void CheckCore(const Case& c, const Outcome& got) {
  if (c.args.size() != 2) return Expect(c, got, {1, texts::kUsage}, NoCall());
  const std::optional<int32_t> index = Number(c, c.args[1]);
  if (index && *index >= 0 && *index < c.input.processor_count) {
    return Expect(c, got, {0, ""}, CoreCall(*index));
  }
  Expect(c, got, {-2, texts::kNoCore}, NoCall());
}

void CheckCores(const Case& c, const Outcome& got) {
  std::string lines;
  Program::CoreList list;
  for (size_t i = 1; i < c.args.size(); ++i) {
    const std::optional<int32_t> index = Number(c, c.args[i]);
    if (index && *index >= 0 && *index < c.input.processor_count) {
      list.push_back(*index);
    } else {
      lines += texts::IgnoredLine(*hestrovane::fuzz::IconvToUtf8(c.args[i]));
    }
  }
  if (list.empty()) return Expect(c, got, {-2, lines + texts::kNoCore}, NoCall());
  Expect(c, got, {0, lines}, ListCall(list));
}

void CheckCount(const Case& c, const Outcome& got) {
  const int32_t count = c.input.processor_count;
  if (c.args.size() != 2) return Expect(c, got, {1, texts::kUsage}, NoCall());
  if (AsciiLower(c.input.args[1]) == "all") return Expect(c, got, {0, ""}, CountCall(count));
  const std::optional<int32_t> number = Number(c, c.args[1]);
  if (!number) {
    // Beyond the ASCII spellings, what else compares equal to "all" is the
    // locale collation's business (ignorable characters, width variants).
    if (got.result == 0 && Rules(c.locale_id).EqualIgnoringCase(c.args[1], u"all")) {
      return Expect(c, got, {0, ""}, CountCall(count));
    }
    return Expect(c, got, {-3, texts::kNoCount}, NoCall());
  }
  if (*number < 0) return Expect(c, got, {-3, texts::kNoCount}, NoCall());
  if (*number > count) {
    const std::string warning =
        texts::CoreLimitLine(std::to_string(count), std::to_string(*number));
    return Expect(c, got, {0, warning}, CountCall(count));
  }
  Expect(c, got, {0, ""}, CountCall(*number));
}

void CheckOutcome(const Case& c, const Outcome& got) {
  CheckProperties(c, got);
  const std::optional<std::string> word =
      c.input.args.empty() ? std::nullopt : AsciiLower(c.input.args.front());
  if (word == "core") return CheckCore(c, got);
  if (word == "cores") return CheckCores(c, got);
  if (word == "count") return CheckCount(c, got);
  Expect(c, got, {1, texts::kUsage}, NoCall());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<FrontendInput> input = hestrovane::fuzz::ReadFrontendInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input) return -1;
  const std::optional<std::string> expected_id = ExpectedLocaleId(*input);
  if (!expected_id) return -1;
  Case c{std::move(*input), *expected_id, {}};

  const auto c_str = [](const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
  };
  const std::string id = hestrovane::platform::LocaleIdFromEnvironment(
      c_str(c.input.lc_all), c_str(c.input.lc_messages), c_str(c.input.lang));
  if (id != c.locale_id) {
    Fail(c, "the environment names locale \"" + id + "\", expected \"" + c.locale_id + "\"");
  }
  for (const std::string& arg : c.input.args) {
    c.args.push_back(hestrovane::platform::DecodeUtf8(arg));
  }
  CheckDecoding(c);
  for (const std::u16string& arg : c.args) CheckNumber(c, arg);

  runner.Reset();
  StdoutCapture capture;
  const int32_t result = hestrovane::Dispatch(c.args, c.input.processor_count, Rules(id), runner);
  CheckOutcome(c, {result, capture.Finish()});
  return 0;
}
