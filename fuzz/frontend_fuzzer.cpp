// libFuzzer target over the command-line front end: the decoding of the
// arguments, the lower-casing of the command word, "all" and the number rule,
// in several locales and against several processor counts.
//
// Input layout: byte 0 chooses a locale setting and the environment variable
// it stands in (LC_ALL, LC_MESSAGES or LANG), byte 1 the processor count, and
// the rest, split at NUL bytes, is the argument vector (nothing after the two
// bytes means no arguments at all).
//
// The dispatcher hands its commands to a recording fake of the launcher and
// the burner, so nothing is started or pinned. Standard output is captured
// while the dispatcher runs, and the outcome is checked for its properties
// (a result of 0, 1, -2 or -3; a call only on 0; indices in range) and
// against a small model of what the command line must do.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.h"
#include "number_rule.h"
#include "platform/locale_rules.h"
#include "program.h"
#include "support/recording_runner.h"
#include "support/stdout_capture.h"

namespace {

using hestrovane::platform::LocaleRules;
using hestrovane::support::RecordedCalls;
using hestrovane::support::RecordingRunner;
using hestrovane::support::StdoutCapture;

// ---------------------------------------------------------------------------
// The choices that the first two bytes make.

// A locale setting as the environment gives it, and the locale it names.
struct LocaleSetting {
  const char* value;
  const char* id;
};

constexpr std::array<LocaleSetting, 16> kLocales = {{
    {"", ""},                       // the locale-independent rules
    {"tr_TR.UTF-8", "tr_TR"},       // Turkish casing of I
    {"az", "az"},                   // Azeri casing of I
    {"de_DE.UTF-8@euro", "de_DE"},  //
    {"fa_IR", "fa_IR"},             // signs LRM + "+" and LRM + U+2212
    {"ar_EG.UTF-8", "ar_EG"},       // signs ALM + "+" and ALM + "-"
    {"he_IL.utf8", "he_IL"},        // signs LRM + "+" and LRM + "-"
    {"en_US.UTF-8", "en_US"},       //
    {"sv_SE.UTF-8", "sv_SE"},       // minus sign U+2212 alone
    {"ps_AF", "ps_AF"},             // signs with an LRM on both sides
    {"ckb_IQ.UTF-8", "ckb_IQ"},     // signs RLM + "+" and RLM + "-"
    {"az_Latn_AZ", "az_Latn_AZ"},   //
    {"C", ""},                      //
    {"POSIX", ""},                  //
    {"C.UTF-8", ""},                //
    {"tr", "tr"},                   //
}};

constexpr std::array<int32_t, 16> kProcessorCounts = {
    1, 2, 3, 4, 5, 7, 8, 10, 12, 16, 63, 64, 100, 1024, 65536, 2147483647,
};

const LocaleRules& Rules(size_t which) {
  static std::array<std::unique_ptr<LocaleRules>, kLocales.size()> rules;
  if (!rules[which]) rules[which] = std::make_unique<LocaleRules>(kLocales[which].id);
  return *rules[which];
}

// The setting stands in LC_ALL, LC_MESSAGES or LANG, with the variables
// before it unset or empty; the first one that is set and not empty counts.
struct Environment {
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
};

Environment Place(const char* value, unsigned slot) {
  switch (slot % 4) {
    case 0:
      return {value, nullptr, nullptr};
    case 1:
      return {"", value, *value != '\0' ? "fr_FR.UTF-8" : nullptr};
    case 2:
      return {nullptr, "", value};
    default:
      return {nullptr, nullptr, value};
  }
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

// What the dispatcher is expected to hand on: nothing, or one call.
RecordedCalls NoCall() { return {}; }
RecordedCalls CoreCall(int32_t index) { return {std::nullopt, std::nullopt, index, 1}; }
RecordedCalls CountCall(int32_t count) { return {count, std::nullopt, std::nullopt, 1}; }
RecordedCalls ListCall(const Program::CoreList& cores) {
  return {std::nullopt, cores, std::nullopt, 1};
}

RecordingRunner runner;

struct Case {
  std::string locale;  // where the setting stood, for the report
  int32_t processor_count;
  std::vector<std::string> raw;  // the arguments as bytes
  Program::Arguments args;       // the same, decoded
};

[[noreturn]] void Fail(const Case& c, const std::string& what) {
  std::fprintf(stderr, "\n*** front-end invariant broken: %s\n", what.c_str());
  std::fprintf(stderr, "    locale %s, processor count %d, %zu argument(s):\n", c.locale.c_str(),
               c.processor_count, c.raw.size());
  for (const std::string& arg : c.raw) std::fprintf(stderr, "      \"%s\"\n", Escaped(arg).c_str());
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------------------
// Independent helpers: UTF-8 in and out, ASCII case, digits.

// Strict UTF-8 decoding; nullopt for anything that is not well-formed.
std::optional<std::u16string> DecodeStrict(std::string_view bytes) {
  std::u16string text;
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    uint32_t cp;
    size_t length;
    uint32_t min;
    if (lead < 0x80) {
      cp = lead, length = 1, min = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1Fu, length = 2, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0Fu, length = 3, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07u, length = 4, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + length > bytes.size()) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0u) != 0x80u) return std::nullopt;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp >= 0x10000) {
      text += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      text += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      text += static_cast<char16_t>(cp);
    }
    i += length;
  }
  return text;
}

bool HasLoneSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// UTF-16 without lone surrogates to UTF-8.
std::string EncodeUtf8(std::u16string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
    }
    if (cp < 0x80) {
      bytes += static_cast<char>(cp);
    } else if (cp < 0x800) {
      bytes += static_cast<char>(0xC0 | (cp >> 6));
      bytes += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      bytes += static_cast<char>(0xE0 | (cp >> 12));
      bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (cp >> 18));
      bytes += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return bytes;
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

std::string Digits(int64_t value) { return std::to_string(value); }

std::u16string Digits16(int64_t value) {
  const std::string digits = Digits(value);
  return std::u16string(digits.begin(), digits.end());
}

// The number rule as written for users: optional white space, an optional
// sign, ASCII digits, optional white space, within the signed 32-bit range.
std::optional<int32_t> ReferenceNumber(std::u16string_view text, const LocaleRules& rules) {
  const auto is_space = [](char16_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; };
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;

  const std::u16string& plus = rules.Signs().positive;
  const std::u16string& minus = rules.Signs().negative;
  const std::u16string_view rest = text.substr(i);
  bool negative = false;
  if (plus == u"+" && minus == u"-") {
    if (rest.starts_with(u'+')) {
      ++i;
    } else if (rest.starts_with(u'-')) {
      negative = true;
      ++i;
    }
  } else if (!plus.empty() && rest.starts_with(plus)) {
    i += plus.size();
  } else if (!minus.empty() && rest.starts_with(minus)) {
    negative = true;
    i += minus.size();
  } else if (minus.size() == 1 &&
             std::u16string_view(u"\u2012\u207B\u208B\u2212\u2796\uFE63\uFF0D").find(minus[0]) !=
                 std::u16string_view::npos &&
             rest.starts_with(u'-')) {
    negative = true;
    ++i;
  }

  const size_t first_digit = i;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - u'0');
    if (magnitude > (int64_t{1} << 32)) magnitude = int64_t{1} << 32;  // out of range anyway
  }
  if (i == first_digit) return std::nullopt;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i != text.size()) return std::nullopt;
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string Show(std::optional<int32_t> value) {
  return value ? std::to_string(*value) : std::string("no value");
}

// ---------------------------------------------------------------------------
// The checks.

void CheckDecoding(const Case& c) {
  for (size_t i = 0; i < c.raw.size(); ++i) {
    const std::u16string& decoded = c.args[i];
    if (HasLoneSurrogate(decoded)) Fail(c, "decoding gave a lone surrogate");
    if (const std::optional<std::u16string> strict = DecodeStrict(c.raw[i])) {
      if (*strict != decoded) Fail(c, "well-formed UTF-8 decoded differently");
    } else if (decoded.find(u'\uFFFD') == std::u16string::npos) {
      Fail(c, "ill-formed UTF-8 decoded without U+FFFD");
    }
  }
}

void CheckNumberRule(const Case& c, const LocaleRules& rules) {
  for (const std::u16string& arg : c.args) {
    const std::optional<int32_t> parsed = hestrovane::ParseNumber(arg, rules);
    const std::optional<int32_t> expected = ReferenceNumber(arg, rules);
    if (parsed != expected) {
      Fail(c, "number rule on \"" + Escaped(EncodeUtf8(arg)) + "\" gave " + Show(parsed) +
                  ", expected " + Show(expected));
    }
    if (parsed) {
      // Formatted back as plain digits, a negative value after the locale's
      // own minus sign, it reads as the same value.
      std::u16string formatted = Digits16(*parsed < 0 ? -int64_t{*parsed} : *parsed);
      if (*parsed < 0) formatted.insert(0, rules.Signs().negative);
      if (hestrovane::ParseNumber(formatted, rules) != parsed) {
        Fail(c, "value " + std::to_string(*parsed) + " does not re-parse after formatting");
      }
    }
  }
}

void CheckReparse(const Case& c, const LocaleRules& rules, int32_t value) {
  if (hestrovane::ParseNumber(Digits16(value), rules) != value) {
    Fail(c, "value " + std::to_string(value) + " passed on does not re-parse from its digits");
  }
}

void Expect(const Case& c, int32_t result, const std::string& output, int32_t expected_result,
            const std::string& expected_output, const RecordedCalls& expected_calls) {
  const RecordedCalls& calls = runner.calls();
  if (result != expected_result || output != expected_output || calls != expected_calls) {
    Fail(c, "result " + std::to_string(result) + " (expected " + std::to_string(expected_result) +
                "), calls " + Describe(calls) + " (expected " + Describe(expected_calls) +
                "), output \"" + Escaped(output) + "\" (expected \"" + Escaped(expected_output) +
                "\")");
  }
}

void CheckOutcome(const Case& c, const LocaleRules& rules, int32_t result,
                  const std::string& output) {
  const std::string usage = std::string(hestrovane::kUsageText) + "\n";
  const std::string no_core = std::string(hestrovane::kNoValidCore) + "\n";
  const std::string no_count = std::string(hestrovane::kNoValidCount) + "\n";
  const int32_t count = c.processor_count;

  if (result != 0 && result != 1 && result != -2 && result != -3) {
    Fail(c, "result " + std::to_string(result) + " is none of 0, 1, -2, -3");
  }
  const RecordedCalls& calls = runner.calls();
  if (calls.calls > 1) Fail(c, "more than one call: " + Describe(calls));
  if (calls.calls == 1 && result != 0) Fail(c, "a call with result " + std::to_string(result));
  if (calls.run_cores) {
    for (const int32_t index : *calls.run_cores) {
      if (index < 0 || index >= count) Fail(c, "index " + std::to_string(index) + " out of range");
      CheckReparse(c, rules, index);
    }
  }
  if (calls.run_core) {
    if (*calls.run_core < 0 || *calls.run_core >= count) Fail(c, "index out of range");
    CheckReparse(c, rules, *calls.run_core);
  }
  if (calls.run_count) {
    if (*calls.run_count < 0 || *calls.run_count > count) Fail(c, "count out of range");
    CheckReparse(c, rules, *calls.run_count);
  }

  // Lower-casing maps each character to one of the same length.
  if (!c.args.empty() && rules.LowerCase(c.args.front()).size() != c.args.front().size()) {
    Fail(c, "lower-casing changed the length of the first argument");
  }
  const std::optional<std::string> word = c.raw.empty() ? std::nullopt : AsciiLower(c.raw.front());
  if (!word || (*word != "core" && *word != "cores" && *word != "count")) {
    Expect(c, result, output, 1, usage, NoCall());
    return;
  }
  if (*word == "core") {
    if (c.args.size() != 2) return Expect(c, result, output, 1, usage, NoCall());
    const std::optional<int32_t> index = ReferenceNumber(c.args[1], rules);
    if (index && *index >= 0 && *index < count) {
      return Expect(c, result, output, 0, "", CoreCall(*index));
    }
    return Expect(c, result, output, -2, no_core, NoCall());
  }

  if (*word == "cores") {
    std::string lines;
    Program::CoreList list;
    for (size_t i = 1; i < c.args.size(); ++i) {
      const std::optional<int32_t> index = ReferenceNumber(c.args[i], rules);
      if (index && *index >= 0 && *index < count) {
        list.push_back(*index);
      } else {
        lines += "Unknown core number \"" + EncodeUtf8(c.args[i]) + "\", ignore it.\n";
      }
    }
    if (list.empty()) return Expect(c, result, output, -2, lines + no_core, NoCall());
    return Expect(c, result, output, 0, lines, ListCall(list));
  }

  // count
  if (c.args.size() != 2) return Expect(c, result, output, 1, usage, NoCall());
  if (AsciiLower(c.raw[1]) == "all") {
    return Expect(c, result, output, 0, "", CountCall(count));
  }
  const std::optional<int32_t> number = ReferenceNumber(c.args[1], rules);
  if (!number) {
    // Beyond the ASCII spellings, what else compares equal to "all" is the
    // locale collation's business (ignorable characters, width variants).
    if (result == 0 && rules.EqualIgnoringCase(c.args[1], u"all")) {
      return Expect(c, result, output, 0, "", CountCall(count));
    }
    return Expect(c, result, output, -3, no_count, NoCall());
  }
  if (*number < 0) return Expect(c, result, output, -3, no_count, NoCall());
  if (*number > count) {
    const std::string warning = "The number exceeds the system core limit, use \"" + Digits(count) +
                                "\" instead of \"" + Digits(*number) + "\".\n";
    return Expect(c, result, output, 0, warning, CountCall(count));
  }
  return Expect(c, result, output, 0, "", CountCall(*number));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t locale = data[0] % kLocales.size();
  const unsigned slot = data[0] / kLocales.size();
  const Environment environment = Place(kLocales[locale].value, slot);
  Case c{std::string(slot % 4 == 0   ? "LC_ALL"
                     : slot % 4 == 1 ? "LC_MESSAGES"
                                     : "LANG") +
             "=\"" + kLocales[locale].value + "\"",
         kProcessorCounts[data[1] % kProcessorCounts.size()],
         {},
         {}};
  const std::string id = hestrovane::platform::LocaleIdFromEnvironment(
      environment.lc_all, environment.lc_messages, environment.lang);
  if (id != kLocales[locale].id) {
    Fail(c,
         "the environment names locale \"" + id + "\", expected \"" + kLocales[locale].id + "\"");
  }

  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (!rest.empty()) {
    for (size_t start = 0;;) {
      const size_t end = rest.find('\0', start);
      c.raw.emplace_back(rest.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  for (const std::string& arg : c.raw) c.args.push_back(hestrovane::platform::DecodeUtf8(arg));

  const LocaleRules& rules = Rules(locale);
  CheckDecoding(c);
  CheckNumberRule(c, rules);

  runner.Reset();
  StdoutCapture capture;
  const int32_t result = hestrovane::Dispatch(c.args, c.processor_count, rules, runner);
  const std::string output = capture.Finish();

  CheckOutcome(c, rules, result, output);
  return 0;
}
