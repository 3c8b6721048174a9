// Capture filters compiled to BPF by libpcap. The libpcap backend installs
// them on its handle; the virtual segment runs them on each frame in user
// space, so both backends accept exactly the same frames for a filter text.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace brenlow {

// Compiles `text` for `handle` (a live handle, or a dead one for offline
// matching) into `program`. pcap_compile is serialised process-wide because
// older libpcap releases keep parser state in globals. Returns false and
// fills `error` when the text does not compile.
bool CompileCaptureFilter(pcap_t* handle, const char* text, bpf_program& program,
                          std::string& error);

// A filter for Ethernet frames, matched in user space. Immutable once
// compiled, so Matches may be called from any thread.
class EthernetFrameFilter {
 public:
  // Compiles `text`; Valid() tells whether it compiled.
  explicit EthernetFrameFilter(const char* text);
  ~EthernetFrameFilter();
  EthernetFrameFilter(const EthernetFrameFilter&) = delete;
  EthernetFrameFilter& operator=(const EthernetFrameFilter&) = delete;

  bool Valid() const { return valid_; }
  const std::string& Error() const { return error_; }
  // True when the frame (from its destination MAC on) passes the filter.
  bool Matches(const uint8_t* frame, size_t length) const;

 private:
  bpf_program program_{};
  bool valid_ = false;
  std::string error_;
};

}  // namespace brenlow
