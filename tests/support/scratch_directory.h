// A fresh directory for one test, removed with everything in it when the
// object goes (also when the test fails).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brenlow::testing {

class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures; ReadWholeFile gives "" for a missing file.
void WriteWholeFile(const std::filesystem::path& path, std::string_view content);
std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace brenlow::testing
