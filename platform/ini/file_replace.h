// Whole-file reads and crash-safe replacement of small files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brenlow {

struct FileText {
  enum class Status { kRead, kMissing, kFailed };
  Status status = Status::kFailed;
  std::string text;  // the whole file when kRead
};

// Reads a whole regular file. kMissing when nothing exists at the path,
// kFailed for any other error (no permission, a directory, an I/O error).
FileText ReadFileText(const std::filesystem::path& path);

// Replaces the file's content so that a crash or power loss at any moment
// leaves either the old or the new content, never an empty or torn file:
// the content goes to a new file beside the target, is flushed to disk,
// renamed over the target, and the directory entry is flushed. A target that
// is a symbolic link is replaced at the file it points to. An existing
// target's permission bits carry over; a new file gets 0666 less the umask.
// False on any error. An error before the rename leaves the target as it was
// (the temporary file is removed); a failed flush of the directory after the
// rename is reported too, with the new content in place but not known to be
// on disk.
bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace brenlow
