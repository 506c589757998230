#include "platform/icu_data.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unicode/udata.h>
#include <unicode/utypes.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define HESTROVANE_TEXT(x) #x
#define HESTROVANE_NAME(x) HESTROVANE_TEXT(x)

namespace hestrovane::platform {
namespace {

// True when `size` bytes from `offset` lie within `limit` bytes; the
// operands come from the file, so the test must not overflow.
bool Inside(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

// A copy of the structure at `offset`: nothing in the file promises that
// its tables are aligned for direct reads.
template <typename T>
std::optional<T> ReadAt(std::span<const std::byte> image, uint64_t offset) {
  if (!Inside(offset, sizeof(T), image.size())) return std::nullopt;
  T value;
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

std::optional<Elf64_Ehdr> SharedObjectHeader(std::span<const std::byte> image) {
  const auto header = ReadAt<Elf64_Ehdr>(image, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB ||
      header->e_type != ET_DYN || header->e_shentsize != sizeof(Elf64_Shdr) ||
      !Inside(header->e_shoff, uint64_t{header->e_shnum} * sizeof(Elf64_Shdr), image.size())) {
    return std::nullopt;
  }
  return header;
}

// Section `index`, only if its bytes (unless it has none in the file) lie
// within the image.
std::optional<Elf64_Shdr> SectionAt(std::span<const std::byte> image, const Elf64_Ehdr& header,
                                    uint64_t index) {
  if (index >= header.e_shnum) return std::nullopt;
  const auto section = ReadAt<Elf64_Shdr>(image, header.e_shoff + index * sizeof(Elf64_Shdr));
  if (!section) return std::nullopt;
  if (section->sh_type != SHT_NOBITS &&
      !Inside(section->sh_offset, section->sh_size, image.size())) {
    return std::nullopt;
  }
  return section;
}

bool NameIs(std::span<const std::byte> image, const Elf64_Shdr& strings, uint32_t at,
            std::string_view name) {
  // The name and its terminating zero byte must lie within the string table.
  if (!Inside(at, name.size() + 1, strings.sh_size)) return false;
  const std::byte* text = image.data() + strings.sh_offset + at;
  return std::memcmp(text, name.data(), name.size()) == 0 && text[name.size()] == std::byte{0};
}

// Where the bytes of a defined symbol lie in the file, through the section
// that holds it.
std::optional<FileExtent> SymbolBytes(std::span<const std::byte> image, const Elf64_Ehdr& header,
                                      const Elf64_Sym& symbol) {
  if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= SHN_LORESERVE) return std::nullopt;
  const auto section = SectionAt(image, header, symbol.st_shndx);
  if (!section || section->sh_type == SHT_NOBITS || symbol.st_value < section->sh_addr) {
    return std::nullopt;
  }
  const uint64_t within = symbol.st_value - section->sh_addr;
  if (!Inside(within, symbol.st_size, section->sh_size)) return std::nullopt;
  return FileExtent{static_cast<size_t>(section->sh_offset + within),
                    static_cast<size_t>(symbol.st_size)};
}

// ICU trusts the package that it is given, so what it reads first must lie
// within the object: the header, which names the package's format, and the
// table of contents that follows it, whose every entry points to an item's
// name and bytes, counted from the table's start.
bool HoldsIcuPackage(std::span<const std::byte> package) {
  constexpr uint64_t kFormat = 4 + offsetof(UDataInfo, dataFormat);
  const auto header_size = ReadAt<uint16_t>(package, 0);
  const auto format = ReadAt<std::array<char, 4>>(package, kFormat);
  if (!header_size || *header_size < 4 + sizeof(UDataInfo) || !format ||
      *format != std::array<char, 4>{'C', 'm', 'n', 'D'}) {
    return false;
  }
  const uint64_t table = *header_size;
  const auto count = ReadAt<uint32_t>(package, table);
  if (!count || !Inside(table + 4, uint64_t{*count} * 8, package.size())) return false;
  for (uint64_t entry = table + 4; entry < table + 4 + uint64_t{*count} * 8; entry += 4) {
    if (table + *ReadAt<uint32_t>(package, entry) >= package.size()) return false;
  }
  return true;
}

}  // namespace

std::optional<FileExtent> FindDynamicObject(std::span<const std::byte> image,
                                            std::string_view name) {
  const auto header = SharedObjectHeader(image);
  if (!header) return std::nullopt;
  for (uint64_t i = 0; i < header->e_shnum; ++i) {
    const auto table = SectionAt(image, *header, i);
    if (!table || table->sh_type != SHT_DYNSYM || table->sh_entsize != sizeof(Elf64_Sym)) continue;
    const auto strings = SectionAt(image, *header, table->sh_link);
    if (!strings || strings->sh_type != SHT_STRTAB) return std::nullopt;
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= table->sh_size; at += sizeof(Elf64_Sym)) {
      const auto symbol = ReadAt<Elf64_Sym>(image, table->sh_offset + at);
      if (symbol && ELF64_ST_TYPE(symbol->st_info) == STT_OBJECT &&
          NameIs(image, *strings, symbol->st_name, name)) {
        return SymbolBytes(image, *header, *symbol);
      }
    }
    return std::nullopt;  // a shared object has one dynamic symbol table
  }
  return std::nullopt;
}

std::string_view IcuDataSymbol() { return HESTROVANE_NAME(U_ICUDATA_ENTRY_POINT); }

bool UseIcuDataLibrary(const char* path, std::string_view symbol) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status = {};
  void* base = MAP_FAILED;
  size_t length = 0;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    length = static_cast<size_t>(status.st_size);
    base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  close(fd);  // the mapping holds the file
  if (base == MAP_FAILED) return false;

  const std::span<const std::byte> image(static_cast<const std::byte*>(base), length);
  const std::optional<FileExtent> package = FindDynamicObject(image, symbol);
  if (package && HoldsIcuPackage(image.subspan(package->offset, package->size))) {
    UErrorCode error = U_ZERO_ERROR;
    // ICU checks the header again and keeps the pointer for good.
    udata_setCommonData(image.data() + package->offset, &error);
    if (U_SUCCESS(error)) return true;
  }
  munmap(base, length);
  return false;
}

void EnsureIcuData() {
#ifdef HESTROVANE_ICU_DATA_LIBRARY
  // Once per process, whether or not the library could be used: a second
  // try would find the same file.
  [[maybe_unused]] static const bool used =
      UseIcuDataLibrary(HESTROVANE_ICU_DATA_LIBRARY, IcuDataSymbol());
#endif
}

}  // namespace hestrovane::platform
