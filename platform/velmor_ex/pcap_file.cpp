/*
 * Writes Ethernet frames to a classic pcap file, one open file at a time per writer. Open clears
 * the previous file's counts and error and writes the global header; WriteFrame then appends
 * records until Close or a failed write drops the descriptor. The byte total kept beside the
 * descriptor marks the end of the last whole record, which is where the file is cut back to when a
 * write breaks off.
 */
#include "platform/velmor_ex/pcap_file.h"

#include <unistd.h>

#include <cstring>

#include "platform/sockets/plain_file.h"

namespace brenlow {

PcapFileWriter::~PcapFileWriter() {
  Close();
}

bool PcapFileWriter::Open(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  file_.Reset();
  frames_ = 0;
  size_ = 0;
  failed_ = false;
  error_.clear();
  FileDescriptor file = CreateRegularFile(path.string(), error_);
  if (!file) return false;
  PcapFileHeader header{kPcapMagicMicroseconds, kPcapVersionMajor,    kPcapVersionMinor, 0, 0,
                        kPcapSnapLength,        kPcapLinkTypeEthernet};
  std::string reason;
  // The descriptor is still local here, so a failed header write leaves the writer not open.
  if (!WriteAll(file.Get(), &header, sizeof header, reason)) {
    error_ = path.string() + ": " + reason;
    return false;
  }
  size_ = sizeof header;
  file_ = std::move(file);
  return true;
}

bool PcapFileWriter::IsOpen() const {
  std::lock_guard lock(mutex_);
  return file_.Valid();
}

bool PcapFileWriter::WriteFrame(const uint8_t* frame, size_t length, TimePoint when) {
  using namespace std::chrono;
  // 1,500,000 us since the epoch gives seconds 1 and microseconds 500,000.
  const auto sinceEpoch = duration_cast<microseconds>(when.time_since_epoch());
  const auto wholeSeconds = duration_cast<seconds>(sinceEpoch);
  PcapRecordHeader record;
  record.seconds = static_cast<uint32_t>(wholeSeconds.count());
  record.microseconds = static_cast<uint32_t>((sinceEpoch - wholeSeconds).count());
  // A 70,000-byte frame gives capturedLength 65,535 and originalLength 70,000.
  const size_t kept = length < kPcapSnapLength ? length : kPcapSnapLength;
  record.capturedLength = static_cast<uint32_t>(kept);
  record.originalLength = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);

  std::lock_guard lock(mutex_);
  // An empty frame may come with a null pointer; it becomes a bare 16-byte record header.
  if (!file_ || (kept > 0 && frame == nullptr)) return false;
  // Header and frame in one write where they fit, so a record is rarely split.
  std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
  if (kept > 0) bytes.append(reinterpret_cast<const char*>(frame), kept);
  std::string reason;
  if (!WriteAll(file_.Get(), bytes.data(), bytes.size(), reason)) {
    error_ = "write failed after " + std::to_string(frames_) + " frames: " + reason;
    // The file keeps its whole records only.
    if (::ftruncate(file_.Get(), static_cast<off_t>(size_)) != 0) {
      error_ += "; the last record could not be cut off: " + std::string(std::strerror(errno));
    }
    failed_ = true;
    file_.Reset();
    return false;
  }
  // Advances only after a complete write: a first frame of 60 bytes moves it from 24 to 24 + 16 +
  // 60 = 100.
  size_ += bytes.size();
  ++frames_;
  return true;
}

void PcapFileWriter::Close() {
  std::lock_guard lock(mutex_);
  file_.Reset();
}

uint64_t PcapFileWriter::FramesWritten() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool PcapFileWriter::Failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::string PcapFileWriter::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace brenlow
