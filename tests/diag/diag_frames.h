// Frames for the capture-file and dissector tests, built with the system's
// own builders and records: both probes, a search reply whose fields all
// differ, a set-network request, a legacy reply, a change-IP frame, and
// control messages inside a synthetic TCP/IPv4 stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/records.h"
#include "devices/records.h"

namespace brenlow::testing {

// A TCP/IPv4 conversation between a PC (10.83.0.1, port 40000) and a
// device's control port (10.83.0.2:5198), one message per segment, with
// sequence numbers that follow each direction's bytes.
class ControlStream {
 public:
  // A request from the PC: the header as the transport builds it.
  std::vector<uint8_t> Request(uint32_t command, const void* body, size_t length);
  // A reply from the device with `status` in the header.
  std::vector<uint8_t> Reply(uint32_t command, const void* body, size_t length,
                             uint32_t status = 0);

 private:
  std::vector<uint8_t> Segment(bool fromPc, const std::vector<uint8_t>& payload);
  uint32_t pcSequence_ = 1000;
  uint32_t deviceSequence_ = 5000;
};

// The message bytes: a MessageHeader (marker 1) and the body.
std::vector<uint8_t> ControlMessage(uint32_t command, const void* body, size_t length,
                                    uint32_t status);

// Two entries whose every field differs from the other's and from zero.
DeviceEntry FrontDoorEntry();
DeviceEntry BackDoorEntry();
LegacyDeviceInfo LegacyInfoWithDistinctFields();

}  // namespace brenlow::testing
