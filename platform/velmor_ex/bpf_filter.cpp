/*
 * Compiles filter texts with libpcap, for a caller's handle or, through a temporary dead handle,
 * for matching frames in user space.
 */
#include "platform/velmor_ex/bpf_filter.h"

#include <mutex>

namespace brenlow {

namespace {

// Large enough for any Ethernet frame, jumbo frames included.
constexpr int kFilterSnaplen = 65535;

std::mutex& CompileMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool CompileCaptureFilter(pcap_t* handle, const char* text, bpf_program& program,
                          std::string& error) {
  std::lock_guard lock(CompileMutex());
  if (pcap_compile(handle, &program, text, 1, PCAP_NETMASK_UNKNOWN) != 0) {
    error = pcap_geterr(handle);
    return false;
  }
  return true;
}

EthernetFrameFilter::EthernetFrameFilter(const char* text) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, kFilterSnaplen);
  if (dead == nullptr) {
    error_ = "pcap_open_dead failed";
    return;
  }
  // The compiled program has its own memory, so it outlives the dead handle and is freed in the
  // destructor.
  valid_ = CompileCaptureFilter(dead, text != nullptr ? text : "", program_, error_);
  pcap_close(dead);
}

EthernetFrameFilter::~EthernetFrameFilter() {
  if (valid_) pcap_freecode(&program_);
}

bool EthernetFrameFilter::Matches(const uint8_t* frame, size_t length) const {
  // A filter that did not compile passes every frame; only Valid() reveals this.
  if (!valid_) return true;
  pcap_pkthdr header{};
  // Both lengths are equal because the caller hands over the whole frame, not a truncated capture.
  header.caplen = static_cast<bpf_u_int32>(length);
  header.len = static_cast<bpf_u_int32>(length);
  return pcap_offline_filter(&program_, &header, frame) != 0;
}

}  // namespace brenlow
