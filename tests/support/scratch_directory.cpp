/*
 * Makes a uniquely named directory under the test framework's temporary directory, deletes it with
 * the object, and offers helpers that read and write files in binary mode.
 */
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace brenlow::testing {

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (std::filesystem::path(::testing::TempDir()) / "brenlow-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp replaced the X's in place, so pattern now holds the real path.
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // Errors land in ec and are ignored, as a destructor must not throw. Owner rights are restored
  // first in case a test removed them, which would block the deletion.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteWholeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Catches a failed open too, because the stream then stays in its failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace brenlow::testing
