// Reading ICU's data package out of the system's shared data library: the ELF reader on
// the real file and on damaged copies of it, and ICU working once it is handed over.

#include "platform/icu_data.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/locale_rules.h"

namespace hestrovane::platform {
namespace {

using Bytes = std::vector<std::byte>;

const char* SystemLibrary() { return HESTROVANE_TEST_ICU_DATA_LIBRARY; }

// In one read: the library is 30 MB, which a character-by-character copy
// takes seconds over in a sanitizer build.
Bytes ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(std::filesystem::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(bytes.size())) << path;
  return bytes;
}

// Where the pieces of the library lie, found the plain way, for the cases
// that damage them.
template <typename T>
T* At(Bytes& bytes, uint64_t offset) {
  return reinterpret_cast<T*>(bytes.data() + offset);
}
Elf64_Ehdr* Header(Bytes& bytes) { return At<Elf64_Ehdr>(bytes, 0); }
Elf64_Shdr* Section(Bytes& bytes, uint64_t index) {
  return At<Elf64_Shdr>(bytes, Header(bytes)->e_shoff + index * sizeof(Elf64_Shdr));
}
uint64_t DynsymIndex(Bytes& bytes) {
  for (uint64_t i = 0;; ++i) {
    if (Section(bytes, i)->sh_type == SHT_DYNSYM) return i;
  }
}
Elf64_Shdr* Dynsym(Bytes& bytes) { return Section(bytes, DynsymIndex(bytes)); }
Elf64_Shdr* Strings(Bytes& bytes) { return Section(bytes, Dynsym(bytes)->sh_link); }
Elf64_Sym* Package(Bytes& bytes) {
  const Elf64_Shdr* table = Dynsym(bytes);
  const char* names = At<const char>(bytes, Strings(bytes)->sh_offset);
  for (uint64_t at = 0;; at += sizeof(Elf64_Sym)) {
    auto* symbol = At<Elf64_Sym>(bytes, table->sh_offset + at);
    if (IcuDataSymbol() == names + symbol->st_name) return symbol;
  }
}
Elf64_Shdr* Holder(Bytes& bytes) { return Section(bytes, Package(bytes)->st_shndx); }

// A file of its own for a case; removed when the case ends.
class ScratchFile {
 public:
  explicit ScratchFile(std::span<const std::byte> bytes) {
    const int fd = mkstemp(path_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  ~ScratchFile() { std::filesystem::remove(path_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const char* Path() const { return path_; }

 private:
  char path_[32] = "/tmp/icu-data-XXXXXX";
};

// The system's data library, read once, with where its pieces lie, as the
// cases below need to damage them.
class SystemLibraryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (*SystemLibrary() != '\0') image_ = new Bytes(ReadFile(SystemLibrary()));
  }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }
  void SetUp() override {
    if (image_ == nullptr) GTEST_SKIP() << "no shared ICU data library was found at configure time";
  }

  static Bytes* image_;
};

Bytes* SystemLibraryTest::image_ = nullptr;

TEST_F(SystemLibraryTest, FindsThePackageWhereTheDynamicLoaderPutsIt) {
  const std::optional<FileExtent> found = FindDynamicObject(*image_, IcuDataSymbol());
  ASSERT_TRUE(found);
  EXPECT_GT(found->size, 1u << 20);
  // The loader's view of the same symbol holds the same bytes, as many.
  const std::unique_ptr<void, int (*)(void*)> library(dlopen(SystemLibrary(), RTLD_NOW), dlclose);
  ASSERT_TRUE(library) << dlerror();
  const void* loaded = dlsym(library.get(), std::string(IcuDataSymbol()).c_str());
  ASSERT_NE(loaded, nullptr);
  Dl_info info{};
  Elf64_Sym* symbol = nullptr;
  ASSERT_NE(dladdr1(loaded, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT), 0);
  EXPECT_EQ(symbol->st_size, found->size);
  EXPECT_EQ(std::memcmp(loaded, image_->data() + found->offset, found->size), 0);
}

TEST_F(SystemLibraryTest, FindsNoOtherName) {
  const std::string name(IcuDataSymbol());
  for (const std::string& other : {name.substr(0, name.size() - 1), name + "x", std::string("")}) {
    EXPECT_FALSE(FindDynamicObject(*image_, other)) << other;
  }
}

TEST_F(SystemLibraryTest, RefusesEveryTruncatedCopy) {
  const uint64_t table_end =
      Header(*image_)->e_shoff + Header(*image_)->e_shnum * sizeof(Elf64_Shdr);
  const size_t lengths[] = {0,
                            4,
                            sizeof(Elf64_Ehdr) - 1,
                            sizeof(Elf64_Ehdr),
                            4096,
                            static_cast<size_t>(Header(*image_)->e_shoff),
                            static_cast<size_t>(table_end - 1),
                            image_->size() / 2};
  for (const size_t length : lengths) {
    const std::span<const std::byte> cut(image_->data(), length);
    EXPECT_FALSE(FindDynamicObject(cut, IcuDataSymbol())) << length << " bytes";
  }
}

// One field of the file set to a value that makes it unusable.
struct Damage {
  const char* name;
  std::function<void(Bytes&, size_t size)> apply;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedLibraryTest : public SystemLibraryTest, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedLibraryTest, IsRefusedWithoutReadingOutside) {
  Bytes copy = *image_;
  GetParam().apply(copy, copy.size());
  EXPECT_FALSE(FindDynamicObject(copy, IcuDataSymbol()));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DamagedLibraryTest,
    testing::Values(
        Damage{"NoElfMagic", [](Bytes& b, size_t) { Header(b)->e_ident[EI_MAG1] = 'X'; }},
        Damage{"ThirtyTwoBit", [](Bytes& b, size_t) { Header(b)->e_ident[EI_CLASS] = ELFCLASS32; }},
        Damage{"BigEndian", [](Bytes& b, size_t) { Header(b)->e_ident[EI_DATA] = ELFDATA2MSB; }},
        Damage{"NoSharedObject", [](Bytes& b, size_t) { Header(b)->e_type = ET_REL; }},
        Damage{"SectionEntrySize", [](Bytes& b, size_t) { Header(b)->e_shentsize = 32; }},
        Damage{"SectionTablePastTheEnd", [](Bytes& b, size_t n) { Header(b)->e_shoff = n; }},
        Damage{"SectionTableOffsetWraps",
               [](Bytes& b, size_t) { Header(b)->e_shoff = UINT64_MAX - 63; }},
        Damage{"MoreSectionsThanTheFileHolds",
               [](Bytes& b, size_t) { Header(b)->e_shnum = UINT16_MAX; }},
        Damage{"SymbolTablePastTheEnd", [](Bytes& b, size_t n) { Dynsym(b)->sh_offset = n; }},
        Damage{"SymbolTableSizeWraps",
               [](Bytes& b, size_t) { Dynsym(b)->sh_size = UINT64_MAX - 7; }},
        Damage{"SymbolEntrySize", [](Bytes& b, size_t) { Dynsym(b)->sh_entsize = 16; }},
        Damage{"StringTableIndexOutOfRange",
               [](Bytes& b, size_t) { Dynsym(b)->sh_link = Header(b)->e_shnum; }},
        Damage{
            "StringTableIsNoStringTable",
            [](Bytes& b, size_t) { Dynsym(b)->sh_link = static_cast<Elf64_Word>(DynsymIndex(b)); }},
        Damage{"StringTableEndsInsideTheName",
               [](Bytes& b, size_t) {
                 Strings(b)->sh_size = Package(b)->st_name + IcuDataSymbol().size();
               }},
        Damage{"NameOffsetPastTheStrings",
               [](Bytes& b, size_t) { Package(b)->st_name = UINT32_MAX; }},
        Damage{"SymbolIsAFunction",
               [](Bytes& b, size_t) { Package(b)->st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC); }},
        Damage{"SymbolUndefined", [](Bytes& b, size_t) { Package(b)->st_shndx = SHN_UNDEF; }},
        Damage{"SymbolSectionOutOfRange",
               [](Bytes& b, size_t) { Package(b)->st_shndx = Header(b)->e_shnum; }},
        Damage{"SymbolBeforeItsSection",
               [](Bytes& b, size_t) { Package(b)->st_value = Holder(b)->sh_addr - 1; }},
        Damage{"SymbolLongerThanItsSection",
               [](Bytes& b, size_t) { Package(b)->st_size = Holder(b)->sh_size + 1; }},
        Damage{"SymbolSizeWraps", [](Bytes& b, size_t) { Package(b)->st_size = UINT64_MAX; }},
        Damage{"SectionHasNoBytesInTheFile",
               [](Bytes& b, size_t) { Holder(b)->sh_type = SHT_NOBITS; }},
        Damage{"SectionPastTheEnd", [](Bytes& b, size_t n) { Holder(b)->sh_offset = n - 16; }}));

TEST_F(SystemLibraryTest, RefusesAFileThatCannotServe) {
  const ScratchFile truncated{std::span<const std::byte>(*image_).first(image_->size() / 2)};
  const ScratchFile empty{std::span<const std::byte>()};
  for (const char* path : {truncated.Path(), empty.Path(), "/tmp", "/nonexistent/libicudata.so"}) {
    EXPECT_FALSE(UseIcuDataLibrary(path, IcuDataSymbol())) << path;
  }
}

// One field of ICU's package inside the library set to a value that ICU
// must not be handed: its header and its table of contents.
struct PackageDamage {
  const char* name;
  uint64_t at;  // from the package's start; the table follows its header
  bool in_table;
  uint32_t value;
  size_t width;
};

void PrintTo(const PackageDamage& damage, std::ostream* out) { *out << damage.name; }

class DamagedPackageTest : public SystemLibraryTest,
                           public testing::WithParamInterface<PackageDamage> {};

TEST_P(DamagedPackageTest, IsNotHandedToIcu) {
  const PackageDamage& damage = GetParam();
  Bytes copy = *image_;
  const std::optional<FileExtent> package = FindDynamicObject(copy, IcuDataSymbol());
  ASSERT_TRUE(package);
  uint16_t header_size = 0;
  std::memcpy(&header_size, copy.data() + package->offset, sizeof(header_size));
  const uint64_t at = package->offset + (damage.in_table ? header_size : 0) + damage.at;
  std::memcpy(copy.data() + at, &damage.value, damage.width);
  const ScratchFile file(copy);
  EXPECT_FALSE(UseIcuDataLibrary(file.Path(), IcuDataSymbol()));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DamagedPackageTest,
    testing::Values(PackageDamage{"NoMagic", 2, false, 0, 1},
                    PackageDamage{"HeaderShorterThanItsInfo", 0, false, 8, 2},
                    PackageDamage{"NoCommonDataFormat", 12, false, 0x50436f54, 4},  // "ToCP"
                    PackageDamage{"MoreEntriesThanThePackageHolds", 0, true, 0x7fffffff, 4},
                    PackageDamage{"NamePastThePackage", 4, true, 0xfffffff0, 4},
                    PackageDamage{"FirstItemPastThePackage", 8, true, 0xfffffff0, 4}));

TEST_F(SystemLibraryTest, UsingTheSystemLibraryGivesIcuItsData) {
  EXPECT_TRUE(UseIcuDataLibrary(SystemLibrary(), IcuDataSymbol()));
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::Collator> collator(
      icu::Collator::createInstance(icu::Locale("de"), status));
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
}

TEST(EnsureIcuData, LeavesIcuWithItsDataInEveryBuild) {
  EnsureIcuData();
  EnsureIcuData();  // a second call changes nothing
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::Collator> collator(
      icu::Collator::createInstance(icu::Locale("sv_SE"), status));
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  // Swedish sorts å after z, which root's order does not.
  EXPECT_EQ(collator->compare(icu::UnicodeString(u"\u00E5"), icu::UnicodeString(u"z")),
            UCOL_GREATER);
}

// Each of the locale rules that reads ICU's data gets it by itself, in a
// process where nothing else asked for it (CTest runs every case alone):
// without data the collator falls back to case folding, which keeps
// full-width letters apart, and the signs fall back to ASCII.
TEST(LocaleRulesData, TheCollatorHasIcuData) {
  EXPECT_TRUE(LocaleRules("").EqualIgnoringCase(u"\uFF21\uFF4C\uFF4C", u"all"));
}

TEST(LocaleRulesData, TheSignsHaveIcuData) {
  EXPECT_EQ(LocaleRules("sv_SE").Signs().negative, u"\u2212");
}

}  // namespace
}  // namespace hestrovane::platform
