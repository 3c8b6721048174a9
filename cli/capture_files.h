// --pcap and --trace: the capture file of a run's frames and the text trace
// of its control messages. Each is opened before anything is sent, so a
// path that cannot be written, or that is no regular file (a FIFO, a device
// such as /dev/full, a directory), is bad input (exit 2) and costs no
// traffic. A write that fails later (a full disk) is reported on stderr when
// the run ends, the file is cut back to its last whole record or line, and
// the run exits 1 at best (Environment::outputFailed).
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "cli/cli.h"
#include "control/message_trace.h"
#include "platform/velmor_ex/packet_library_tap.h"
#include "platform/velmor_ex/pcap_file.h"

namespace brenlow::cli {

// The environment of a run whose frames go to a pcap file when a path was
// given. Declare it before the search session that uses Env(), so the file
// outlives the capture.
class FrameCapture {
 public:
  explicit FrameCapture(Environment& env) : base_(env) {}
  // Reports a failed write (see above).
  ~FrameCapture();
  FrameCapture(const FrameCapture&) = delete;
  FrameCapture& operator=(const FrameCapture&) = delete;

  // Without a path nothing changes. With one, creates the file; false, with
  // the reason on stderr, when it cannot.
  bool Open(const std::optional<std::string>& path);
  // The run's environment: the given one, or a copy whose packet library
  // records into the file.
  Environment& Env() { return tapped_ ? *tapped_ : base_; }

 private:
  Environment& base_;
  std::string path_;
  PcapFileWriter file_;
  std::unique_ptr<PacketLibraryTap> tap_;
  std::optional<Environment> tapped_;
};

// The control-message trace of a run when a path was given.
class MessageTraceFile {
 public:
  MessageTraceFile();
  // Reports a failed write (see above).
  ~MessageTraceFile();
  MessageTraceFile(const MessageTraceFile&) = delete;
  MessageTraceFile& operator=(const MessageTraceFile&) = delete;

  // Without a path nothing changes; with one, creates the file (false, with
  // the reason on stderr, when it cannot).
  bool Open(Environment& env, const std::optional<std::string>& path);
  // The observer for the session's connection; nullptr without a trace.
  MessageObserver* Observer() { return writer_.get(); }

 private:
  class LineBuffer;
  Environment* env_ = nullptr;
  std::string path_;
  std::unique_ptr<LineBuffer> buffer_;
  std::ostream stream_;
  std::unique_ptr<MessageTraceWriter> writer_;
};

}  // namespace brenlow::cli
