// The discovery receive callback on arbitrary captured frames: current-
// protocol replies of any length and body length, legacy replies, frames of
// other kinds. Every accepted entry goes into a device table and is turned
// into the list's row texts, as on a real search.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devices/device_table.h"
#include "devices/records.h"
#include "discovery/discovery.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"

namespace {

using namespace brenlow;

class SilentMessenger : public Messenger {
 public:
  void Inform(std::string_view) override {}
  bool Ask(std::string_view, std::string_view) override { return false; }
};

// One PC port on a virtual segment; no capture is opened, the fuzzer calls
// the callback directly. No legacy step is set: nothing goes out on TCP.
struct Harness {
  Harness()
      : library(segment, {AddPort(segment)}),
        discovery(library, adapters, messenger,
                  [this](const DeviceEntry& entry, const ReplyDetails&) {
                    table.AddDevice(entry);
                    for (const std::string& text : DeviceRowTexts(entry)) {
                      textBytes += text.size();
                    }
                  }) {
    library.ListAdapters(adapters);
  }
  static VirtualPortId AddPort(VirtualSegment& segment) {
    VirtualPortConfig pc;
    pc.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    pc.caption = "pc0";
    return segment.AddPort(pc);
  }

  VirtualSegment segment;
  VirtualPacketLibrary library;
  AdapterTable adapters{};
  SilentMessenger messenger;
  DeviceTable table;
  size_t textBytes = 0;
  Discovery discovery;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness;  // lives for the whole run
  harness->discovery.OnFrame(data, size);
  // A real search starts each time from an empty table; keep it small.
  if (harness->table.Count() > 4096) harness->table.ClearDevices();
  return 0;
}
