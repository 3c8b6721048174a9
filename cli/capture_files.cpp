/*
 * Records a run's frames and control messages in files the user named, and turns a late write
 * failure into a failed run. Frames are caught by a tap around the packet library, which commands
 * reach through a copied environment; trace text passes through a stream whose buffer writes only
 * when flushed. Both classes report failures from their destructors, so the given environment must
 * outlive them and its outputFailed flag is final only once they are gone.
 */
#include "cli/capture_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>

#include "cli/command_support.h"
#include "platform/sockets/plain_file.h"

namespace brenlow::cli {

bool FrameCapture::Open(const std::optional<std::string>& path) {
  if (!path) return true;
  path_ = *path;
  if (path->empty() || !file_.Open(*path)) {
    Fail(base_, kExitUsage,
         "--pcap: cannot create " + (path->empty() ? "an empty path" : file_.Error()));
    return false;
  }
  tap_ = std::make_unique<PacketLibraryTap>(base_.library, file_);
  // The fields are given by position and must follow the order in Environment. The copy has its
  // own outputFailed, so the destructor sets the flag on base_, where the caller reads it.
  tapped_.emplace(Environment{*tap_, base_.settings, base_.in, base_.out, base_.err, base_.macFiles,
                              base_.timeouts, base_.inFd, base_.now, base_.ledger, base_.station});
  return true;
}

FrameCapture::~FrameCapture() {
  if (!file_.Failed()) return;
  Fail(base_, kExitFailed,
       "--pcap: " + path_ + ": " + file_.Error() + "; the file ends after its last whole frame");
  base_.outputFailed = true;
}

// The trace's stream buffer: whole lines go to the file descriptor as the
// writer flushes each one. A write that fails cuts the file back to its
// last whole line and stops the trace; the reason is kept.
class MessageTraceFile::LineBuffer : public std::streambuf {
 public:
  explicit LineBuffer(FileDescriptor file) : file_(std::move(file)) {}
  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }

 protected:
  // No put area is set, so single characters arrive here and strings in xsputn; both only collect
  // text until sync writes it.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_ += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    pending_.append(text, static_cast<size_t>(count));
    return count;
  }
  int sync() override {
    if (Failed()) return -1;
    if (pending_.empty()) return 0;
    std::string reason;
    // size_ grows only after a complete write. If it is 120 and 10 bytes of a 40-byte line get
    // out, the file is cut from 130 back to 120. The cut needs the descriptor, so it comes before
    // Reset.
    if (!WriteAll(file_.Get(), pending_.data(), pending_.size(), reason)) {
      error_ = "write failed: " + reason;
      if (::ftruncate(file_.Get(), static_cast<off_t>(size_)) != 0) {
        error_ += "; the last line could not be cut off: " + std::string(std::strerror(errno));
      }
      file_.Reset();
      pending_.clear();
      return -1;
    }
    size_ += pending_.size();
    pending_.clear();
    return 0;
  }

 private:
  FileDescriptor file_;
  std::string pending_;
  uint64_t size_ = 0;  // bytes of the whole lines written
  std::string error_;
};

// A stream without a buffer starts in a failed state; the rdbuf call in Open clears it.
MessageTraceFile::MessageTraceFile() : stream_(nullptr) {}

MessageTraceFile::~MessageTraceFile() {
  // The writer goes first, while the stream it uses still exists. The flush then writes any text
  // still pending, so a failure there is reported as well.
  writer_.reset();
  if (!buffer_) return;
  stream_.flush();
  if (!buffer_->Failed() || !env_) return;
  Fail(
      *env_, kExitFailed,
      "--trace: " + path_ + ": " + buffer_->Error() + "; the trace ends after its last whole line");
  env_->outputFailed = true;
}

bool MessageTraceFile::Open(Environment& env, const std::optional<std::string>& path) {
  if (!path) return true;
  std::string error;
  FileDescriptor file = CreateRegularFile(*path, error);
  if (!file) {
    Fail(env, kExitUsage, "--trace: cannot create " + error);
    return false;
  }
  // Members are set only once the file exists, so after a failed Open the destructor finds no
  // buffer and reports nothing more.
  env_ = &env;
  path_ = *path;
  buffer_ = std::make_unique<LineBuffer>(std::move(file));
  stream_.rdbuf(buffer_.get());
  writer_ = std::make_unique<MessageTraceWriter>(stream_, env.now);
  return true;
}

}  // namespace brenlow::cli
