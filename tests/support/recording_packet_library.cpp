/*
 * Stands in for a packet library without touching a network, turning calls into text and frames a
 * test can inspect. ListAdapters fills the caller's table and remembers its address; later calls
 * work out an adapter's index from its position there. So ListAdapters has to run first, the table
 * has to outlive the calls, and adapters have to be passed as references into it, not as copies.
 */
#include "tests/support/recording_packet_library.h"

#include <cstring>

#include "platform/text/fixed_text.h"

namespace brenlow::testing {

// mac must hold at least 6 bytes, since that many are copied whatever its size.
AdapterInfo RecordingPacketLibrary::MakeAdapter(const std::vector<uint8_t>& mac,
                                                const std::string& caption) {
  AdapterInfo info;
  std::memset(&info, 0, sizeof info);
  std::memcpy(info.macAddress, mac.data(), 6);
  WriteText(info.caption, caption);
  WriteText(info.detail, caption + " detail");
  return info;
}

int32_t RecordingPacketLibrary::ListAdapters(AdapterTable& table) {
  table_ = &table;
  table.count = 0;
  for (const AdapterInfo& a : adapters_) {
    // Adapters beyond kMaxAdapters are left out, and the call still returns 0.
    if (table.count == kMaxAdapters) break;
    table.adapters[table.count++] = a;
  }
  calls.push_back("ListAdapters");
  return 0;
}

// Pointer subtraction counts whole records, so a reference to table.adapters[2] gives 2. Before
// the first ListAdapters the result is -1.
int RecordingPacketLibrary::IndexOf(const AdapterInfo& adapter) const {
  if (!table_) return -1;
  return static_cast<int>(&adapter - table_->adapters);
}

int32_t RecordingPacketLibrary::StartCapture(AdapterInfo& adapter, ReceiveCallback cb,
                                             int32_t mode) {
  calls.push_back("StartCapture(" + std::to_string(IndexOf(adapter)) + "," + std::to_string(mode) +
                  ")");
  // Copied before the next line moves from cb; the other way round the map would get an emptied
  // callback.
  callbacks[IndexOf(adapter)] = cb;
  callback = std::move(cb);
  return 0;
}

int32_t RecordingPacketLibrary::OpenAdapter(AdapterInfo& adapter) {
  calls.push_back("OpenAdapter(" + std::to_string(IndexOf(adapter)) + ")");
  dropped.erase(IndexOf(adapter));  // a new capture's counters start at 0
  // A scripted failure is still logged and still resets the drop counter.
  return failOpen ? 1 : 0;
}

int32_t RecordingPacketLibrary::SetCaptureFilter(AdapterInfo& adapter, const char* filter) {
  calls.push_back("SetCaptureFilter(" + std::to_string(IndexOf(adapter)) + "," + filter + ")");
  return 0;
}

int32_t RecordingPacketLibrary::SendFrame(AdapterInfo& adapter, const uint8_t* header14,
                                          const uint8_t* payload, int32_t payloadLength) {
  calls.push_back("SendFrame(" + std::to_string(IndexOf(adapter)) + "," +
                  std::to_string(payloadLength) + ")");
  // Joins the 14 header bytes and the payload: a payloadLength of 46 gives a frame of 60 bytes.
  SentFrame frame{IndexOf(adapter), std::vector<uint8_t>(header14, header14 + 14)};
  frame.bytes.insert(frame.bytes.end(), payload, payload + payloadLength);
  sent.push_back(std::move(frame));
  return 0;
}

bool RecordingPacketLibrary::Statistics(const AdapterInfo& adapter, CaptureStats& stats) {
  stats = {};
  // Looks up with find so that asking adds no entry; an adapter without one reports 0.
  if (auto found = dropped.find(IndexOf(adapter)); found != dropped.end())
    stats.dropped = found->second;
  return true;
}

int32_t RecordingPacketLibrary::CloseAdapter(AdapterInfo& adapter) {
  calls.push_back("CloseAdapter(" + std::to_string(IndexOf(adapter)) + ")");
  callback = nullptr;
  return 0;
}

}  // namespace brenlow::testing
