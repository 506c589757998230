// The user's locale rules: which locale the environment names, case mapping,
// comparison by collation and the locale's signs, with ICU's data as it is
// linked with its code.

#pragma once

#include <unicode/uversion.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

U_NAMESPACE_BEGIN
class Collator;
U_NAMESPACE_END

namespace hestrovane::platform {

/// The ICU locale id for the first of LC_ALL, LC_MESSAGES and LANG that is set
/// and not empty; "" (ICU's root locale, the locale-independent rules) when
/// none is set or it is C or POSIX. Codeset and modifier are dropped.
std::string LocaleIdFromEnvironment(const char* lc_all, const char* lc_messages, const char* lang);

/// The positive and negative sign strings of a locale.
struct SignStrings {
  std::u16string positive;
  std::u16string negative;
};

/// The user's locale rules that the command line needs. Each piece of locale
/// data is loaded only when it is first asked for.
class LocaleRules {
 public:
  explicit LocaleRules(std::string locale_id);
  ~LocaleRules();
  LocaleRules(const LocaleRules&) = delete;
  LocaleRules& operator=(const LocaleRules&) = delete;

  /// The rules of the locale that the environment names.
  static LocaleRules& User();

  const std::string& LocaleId() const { return locale_id_; }

  /// Every code point by its simple lower-case mapping (the length never
  /// changes), with the Turkish and Azeri rule for I and U+0130.
  std::u16string LowerCase(std::u16string_view text) const;

  /// Equal by the locale's collation once both sides are case-folded (ICU's
  /// full folding, Turkic for I in Turkish and Azeri): case never counts,
  /// whatever the tailoring, while accents still do. Sides that are the same
  /// once folded are equal without the collator being set up.
  bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) const;

  /// Whether the locale's collator has been set up, which reads ICU's data.
  bool HasCollator() const { return collator_ != nullptr; }

  /// The locale's plus and minus sign strings.
  const SignStrings& Signs() const;

 private:
  uint32_t FoldOptions() const;

  std::string locale_id_;
  bool turkic_;
  mutable std::unique_ptr<icu::Collator> collator_;
  mutable std::unique_ptr<SignStrings> signs_;
};

/// UTF-8 to UTF-16, each invalid byte sequence becoming U+FFFD.
std::u16string DecodeUtf8(std::string_view bytes);

/// UTF-16 to UTF-8.
std::string EncodeUtf8(std::u16string_view text);

}  // namespace hestrovane::platform
