// The bounded reader of /proc and /sys files: a file of up to its bound comes
// whole, in one read or in many; a longer one, a missing one and a directory
// are unreadable.

#include "platform/bounded_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "support/case_name.h"
#include "support/temp_dir.h"

namespace hestrovane::platform {
namespace {

enum class Entry { kFile, kDirectory, kMissing };

struct BoundCase {
  std::string name;
  Entry entry;
  size_t size;  // of the file
  size_t bound;
  bool read_whole;  // else unreadable
};

// A failing row is named, not dumped as bytes.
std::ostream& operator<<(std::ostream& out, const BoundCase& c) { return out << c.name; }

// Lines of varied bytes, so that a piece read twice or left out shows.
std::string TextOfSize(size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(i % 61 == 60 ? '\n' : static_cast<char>('a' + i % 26));
  }
  return text;
}

class BoundedFile : public testing::TestWithParam<BoundCase> {};

TEST_P(BoundedFile, IsReadWholeUpToItsBound) {
  const BoundCase& c = GetParam();
  const support::TempDir dir;
  const std::string path = dir / "file";
  const std::string text = TextOfSize(c.size);
  if (c.entry == Entry::kFile) std::ofstream(path, std::ios::binary) << text;
  if (c.entry == Entry::kDirectory) std::filesystem::create_directory(path);

  const std::optional<std::string> content = ReadBoundedFile(path, c.bound);
  if (c.read_whole) {
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, text);
  } else {
    EXPECT_EQ(content, std::nullopt);
  }
}

// 40000 bytes take more than one read of the reader's buffer.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundedFile,
    testing::Values(BoundCase{"EmptyFile", Entry::kFile, 0, 64, true},
                    BoundCase{"WellInsideTheBound", Entry::kFile, 10, 64, true},
                    BoundCase{"ExactlyTheBound", Entry::kFile, 64, 64, true},
                    BoundCase{"OneByteOverTheBound", Entry::kFile, 65, 64, false},
                    BoundCase{"ExactlyTheBoundInManyReads", Entry::kFile, 40000, 40000, true},
                    BoundCase{"OneByteOverTheBoundInManyReads", Entry::kFile, 40001, 40000, false},
                    BoundCase{"MissingFile", Entry::kMissing, 0, 64, false},
                    BoundCase{"Directory", Entry::kDirectory, 0, 64, false}),
    support::CaseName<BoundCase>);

}  // namespace
}  // namespace hestrovane::platform
