#include "platform/velmor_ex/pcap_file.h"

#include <cerrno>
#include <cstring>

namespace brenlow {

PcapFileWriter::~PcapFileWriter() {
  Close();
}

bool PcapFileWriter::Open(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  frames_ = 0;
  error_.clear();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    error_ = path.string() + ": " + std::strerror(errno);
    return false;
  }
  PcapFileHeader header{kPcapMagicMicroseconds, kPcapVersionMajor,    kPcapVersionMinor, 0, 0,
                        kPcapSnapLength,        kPcapLinkTypeEthernet};
  if (std::fwrite(&header, sizeof header, 1, file_) != 1 || std::fflush(file_) != 0) {
    error_ = path.string() + ": " + std::strerror(errno);
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

bool PcapFileWriter::IsOpen() const {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

bool PcapFileWriter::WriteFrame(const uint8_t* frame, size_t length, TimePoint when) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<microseconds>(when.time_since_epoch());
  const auto wholeSeconds = duration_cast<seconds>(sinceEpoch);
  PcapRecordHeader record;
  record.seconds = static_cast<uint32_t>(wholeSeconds.count());
  record.microseconds = static_cast<uint32_t>((sinceEpoch - wholeSeconds).count());
  const size_t kept = length < kPcapSnapLength ? length : kPcapSnapLength;
  record.capturedLength = static_cast<uint32_t>(kept);
  record.originalLength = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);

  std::lock_guard lock(mutex_);
  if (!file_ || (kept > 0 && frame == nullptr)) return false;
  bool written = std::fwrite(&record, sizeof record, 1, file_) == 1 &&
                 (kept == 0 || std::fwrite(frame, kept, 1, file_) == 1) && std::fflush(file_) == 0;
  if (!written) {
    error_ = std::string("write failed: ") + std::strerror(errno);
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  ++frames_;
  return true;
}

void PcapFileWriter::Close() {
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

uint64_t PcapFileWriter::FramesWritten() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::string PcapFileWriter::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace brenlow
