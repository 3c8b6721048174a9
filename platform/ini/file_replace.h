// Whole-file reads and crash-safe replacement of small files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace brenlow {

struct FileText {
  enum class Status { kRead, kMissing, kFailed };
  Status status = Status::kFailed;
  std::string text;     // the whole file when kRead
  struct stat info {};  // the file's status when kRead
  std::string reason;   // why, when kFailed
};

// Reads a whole regular file of at most `maxBytes`. The path is opened
// without waiting (O_NONBLOCK) and checked with fstat before anything is
// read, so a FIFO or a device at the path is refused at once. kMissing when
// nothing exists at the path, kFailed for anything else that is not a
// readable regular file within the size.
FileText ReadFileText(const std::filesystem::path& path, size_t maxBytes);

// Replaces the file's content so that a crash or power loss at any moment
// leaves either the old or the new content, never an empty or torn file:
// the content goes to a new file "NAME.tmp.PID.N" beside the target, is
// flushed to disk, renamed over the target, and the directory entry is
// flushed. A target that is a symbolic link is replaced at the file it
// points to. An existing target keeps its permission bits, and its owner and
// group where this process may set them; when the group cannot be kept and
// the permission bits give the group other rights than everyone else, the
// target is left alone and false returned. A new file gets 0666 less the
// umask. False on any error, with the reason in `reason` when given. An
// error before the rename leaves the target as it was (the temporary file is
// removed); a failed flush of the directory after the rename is reported
// too, with the new content in place but not known to be on disk.
bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content,
                           std::string* reason = nullptr);

// Removes the temporary files that ReplaceFileAtomically left beside `path`
// when its process died between creating one and the rename: names
// "NAME.tmp.PID.N" whose process no longer exists. Only safe while no other
// process can be replacing the same file (under the file's lock). Returns
// how many were removed.
int RemoveStaleTemporaries(const std::filesystem::path& path);

}  // namespace brenlow
