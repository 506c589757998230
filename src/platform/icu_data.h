#pragma once

// ICU's data for a program that links ICU's code statically but not its data.
//
// ICU's data package is 30 MB, nearly all of it tables that this program
// never reads, so the static executable leaves it out and takes the package
// from the system's shared data library instead. That library is not loaded
// as a shared library: a static executable has no dynamic loader, and a
// loader would cost every worker start-up time and memory. The file is
// mapped read-only the first time something needs ICU's data (a collator, a
// locale's number symbols); ICU's case mapping and UTF conversion have their
// tables in the code, so a worker and a command line that needs no data
// never map it. The package's place in the file is found through the file's
// dynamic symbol table, under the name ICU's own headers give it.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace hestrovane::platform {

/// The bytes of one defined object in a file: where they start and how many.
struct FileExtent {
  size_t offset;
  size_t size;
};

/// Finds the object `name` in the dynamic symbol table of the ELF shared
/// object `image` (a 64-bit little-endian file, as x86-64 has). nullopt when
/// the image is no such file, has no such defined symbol, or any of its
/// offsets, sizes or counts points outside it.
std::optional<FileExtent> FindDynamicObject(std::span<const std::byte> image,
                                            std::string_view name);

/// The symbol under which ICU's headers in this build name its data package
/// ("icudt72_dat" for ICU 72).
std::string_view IcuDataSymbol();

/// Maps the shared library `path` read-only and hands ICU the data package
/// that its symbol `symbol` defines; the mapping then lasts for the life of
/// the process. False, with nothing mapped and ICU left as it was, when the
/// file is missing or unreadable, lacks the symbol, or ICU rejects the bytes.
bool UseIcuDataLibrary(const char* path, std::string_view symbol);

/// Gives ICU its data, once per process, in the build that links ICU's code
/// without its data; nothing in other builds, whose ICU has its data already.
/// Call it right before creating an ICU service that reads data. When the
/// library cannot be used, ICU stays without data and its services fail, as
/// the callers already allow for.
void EnsureIcuData();

}  // namespace hestrovane::platform
