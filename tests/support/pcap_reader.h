// Reads a classic pcap file back for tests: checks the global header the
// writer promises and returns every record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brenlow::testing {

struct PcapRecord {
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  uint32_t originalLength = 0;
  std::vector<uint8_t> bytes;
};

struct PcapContents {
  bool valid = false;   // header as written by PcapFileWriter, every record whole
  std::string problem;  // why not valid
  uint32_t linkType = 0;
  uint32_t snapLength = 0;
  std::vector<PcapRecord> records;
};

PcapContents ReadPcapFile(const std::filesystem::path& path);

}  // namespace brenlow::testing
