// Copies of files for the tests' fixtures. Apart from files.cpp because it
// reports through GoogleTest, which the readers there do without.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/files.h"

namespace hestrovane::support {

void CopyFile(const std::string& from, const std::string& to, unsigned mode) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) ADD_FAILURE() << "copy " << from << " to " << to << ": " << error.message();
  if (chmod(to.c_str(), static_cast<mode_t>(mode)) != 0) ADD_FAILURE() << "chmod " << to;
}

}  // namespace hestrovane::support
