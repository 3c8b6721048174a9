// Capture files in the classic pcap format (the one tcpdump writes and every
// version of Wireshark opens): a 24-byte global header with the
// microsecond magic 0xa1b2c3d4 in the host's (little-endian) byte order,
// link type 1 (Ethernet), then one 16-byte record header and the frame's
// bytes per frame.
//
// Threading: WriteFrame may be called from any thread at once (the capture
// threads of several adapters and the sending thread); each record is
// written whole under the writer's mutex, so records never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/sockets/file_descriptor.h"

namespace brenlow {

inline constexpr uint32_t kPcapMagicMicroseconds = 0xa1b2c3d4;
inline constexpr uint16_t kPcapVersionMajor = 2;
inline constexpr uint16_t kPcapVersionMinor = 4;
inline constexpr uint32_t kPcapLinkTypeEthernet = 1;
inline constexpr uint32_t kPcapSnapLength = 65535;

// Global header of a classic pcap file, 24 bytes.
struct PcapFileHeader {
  uint32_t magic;         // 0: 0xa1b2c3d4, microsecond timestamps
  uint16_t versionMajor;  // 4: 2
  uint16_t versionMinor;  // 6: 4
  int32_t thisZone;       // 8: 0, timestamps are UTC
  uint32_t sigFigs;       // 12: 0
  uint32_t snapLength;    // 16: longest frame kept whole
  uint32_t linkType;      // 20: 1, Ethernet
};
static_assert(sizeof(PcapFileHeader) == 24);

// Header of one record, 16 bytes.
struct PcapRecordHeader {
  uint32_t seconds;         // 0: since 1970-01-01 UTC
  uint32_t microseconds;    // 4: 0 to 999999
  uint32_t capturedLength;  // 8: bytes that follow
  uint32_t originalLength;  // 12: the frame's length on the wire
};
static_assert(sizeof(PcapRecordHeader) == 16);

class PcapFileWriter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  PcapFileWriter() = default;
  // Flushes and closes the file.
  ~PcapFileWriter();
  PcapFileWriter(const PcapFileWriter&) = delete;
  PcapFileWriter& operator=(const PcapFileWriter&) = delete;

  // Creates (or empties) the regular file `path` and writes the global
  // header. False, with the reason in Error(), when the path is no regular
  // file (a FIFO, a device such as /dev/full, a directory) or cannot be
  // created or written.
  bool Open(const std::filesystem::path& path);
  bool IsOpen() const;
  // Appends one frame stamped `when`; frames longer than the snap length are
  // cut to it (the record keeps the original length). Each record goes to
  // the file at once so a run that is killed still leaves a readable file.
  // False when no file is open or the write failed; after a failed write
  // (a full disk) the part of the record written is cut off again, so the
  // file ends after its last whole record, Failed() says so, and the writer
  // stops.
  bool WriteFrame(const uint8_t* frame, size_t length, TimePoint when);
  bool WriteFrame(const uint8_t* frame, size_t length) {
    return WriteFrame(frame, length, std::chrono::system_clock::now());
  }
  void Close();

  uint64_t FramesWritten() const;
  // A write after Open failed: the file holds only the frames before it.
  bool Failed() const;
  std::string Error() const;

 private:
  mutable std::mutex mutex_;  // guards every member below
  FileDescriptor file_;
  uint64_t frames_ = 0;
  uint64_t size_ = 0;  // bytes of the whole records written
  bool failed_ = false;
  std::string error_;
};

}  // namespace brenlow
