#pragma once

// The layout of a front-end fuzz input: the environment and the processor
// count as lines of text, then the arguments.
//
//   LC_ALL=tr_TR.UTF-8      any of LC_ALL=, LC_MESSAGES=, LANG= (a later
//   cpus=8                  line replaces an earlier one), and cpus=
//   (empty line)            ends the header
//   core<NUL>3              the arguments, split at NUL bytes; nothing
//                           here means no arguments at all
//
// The locale and the count are named, not numbered, so the seeds keep their
// meaning whatever tables the target keeps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::fuzz {

struct FrontendInput {
  std::optional<std::string> lc_all;
  std::optional<std::string> lc_messages;
  std::optional<std::string> lang;
  int32_t processor_count = 0;
  std::vector<std::string> args;
};

/// The input that `bytes` spell; nullopt when the header does not follow the
/// layout (an unknown line, no cpus= line, a count that is no positive
/// 32-bit decimal, no empty line).
std::optional<FrontendInput> ReadFrontendInput(std::string_view bytes);

}  // namespace hestrovane::fuzz
