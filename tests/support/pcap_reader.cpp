/*
 * Loads a whole capture file into memory and walks it record by record. The walk stops at the
 * first defect, names it in `problem` and leaves `valid` false, while the records read before it
 * stay in the result. A file with a header and no records is valid.
 */
#include "tests/support/pcap_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/velmor_ex/pcap_file.h"

namespace brenlow::testing {

PcapContents ReadPcapFile(const std::filesystem::path& path) {
  PcapContents contents;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    contents.problem = "cannot open " + path.string();
    return contents;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PcapFileHeader header;
  if (data.size() < sizeof header) {
    contents.problem = "shorter than the global header";
    return contents;
  }
  std::memcpy(&header, data.data(), sizeof header);
  // The magic is compared in this machine's byte order, so a file written in the opposite order is
  // refused.
  if (header.magic != kPcapMagicMicroseconds || header.versionMajor != 2 ||
      header.versionMinor != 4 || header.thisZone != 0 || header.sigFigs != 0) {
    contents.problem = "unexpected global header";
    return contents;
  }
  contents.linkType = header.linkType;
  contents.snapLength = header.snapLength;
  size_t at = sizeof header;
  while (at < data.size()) {
    PcapRecordHeader record;
    if (data.size() - at < sizeof record) {
      contents.problem = "cut-off record header";
      return contents;
    }
    std::memcpy(&record, data.data() + at, sizeof record);
    at += sizeof record;
    // `at` never passes the end, so the unsigned subtraction cannot wrap; checking the length here
    // keeps the copy below within `data`.
    if (record.microseconds > 999999 || record.capturedLength > record.originalLength ||
        data.size() - at < record.capturedLength) {
      contents.problem = "bad or cut-off record";
      return contents;
    }
    PcapRecord frame{
        record.seconds, record.microseconds, record.originalLength,
        std::vector<uint8_t>(data.begin() + static_cast<long>(at),
                             data.begin() + static_cast<long>(at + record.capturedLength))};
    contents.records.push_back(std::move(frame));
    at += record.capturedLength;
  }
  contents.valid = true;
  return contents;
}

}  // namespace brenlow::testing
