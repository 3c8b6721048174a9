/*
 * Presents ports of a VirtualSegment as network adapters. ListAdapters writes a port's id as text
 * into the adapter record, and later calls read it back from there to find the port. OpenAdapter
 * enters the record's address in a map; capture, filter, sending, statistics and closing look the
 * port up by that address, so they need the very record that was opened, not a copy of it. The
 * map's mutex is released before the segment is asked to filter, deliver, send or close.
 */
#include "platform/velmor_ex/virtual_packet_library.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text/fixed_text.h"

namespace brenlow {

namespace {

// libraryData1 of an adapter record: the tag, then the port's id.
constexpr std::string_view kPortTag = "vport:";

}  // namespace

VirtualPacketLibrary::VirtualPacketLibrary(VirtualSegment& segment,
                                           std::vector<VirtualPortId> ports)
    : segment_(segment), ports_(std::move(ports)) {}

VirtualPacketLibrary::~VirtualPacketLibrary() {
  // The map is emptied under the lock but the ports are closed outside it: ClosePort can wait for
  // a callback that is itself waiting for mutex_ in SendFrame.
  std::map<const AdapterInfo*, VirtualPortId> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(open_);
  }
  for (auto& [adapter, port] : open) segment_.ClosePort(port);
}

int32_t VirtualPacketLibrary::ListAdapters(AdapterTable& table) {
  table.count = 0;
  for (VirtualPortId id : ports_) {
    if (table.count >= kMaxAdapters) break;
    VirtualPortConfig config;
    // An id the segment no longer knows is skipped without leaving a gap, since count moves on
    // only after a record is filled.
    if (!segment_.PortConfig(id, config)) continue;
    AdapterInfo& adapter = table.adapters[table.count];
    // The zeroes also supply the NUL behind the tag, which PortOf needs to find its end.
    std::memset(&adapter, 0, sizeof adapter);
    std::string tag = std::string(kPortTag) + std::to_string(id);
    std::memcpy(adapter.libraryData1, tag.data(), tag.size());
    std::memcpy(adapter.macAddress, config.mac.data(), 6);
    SetAdapterSubnets(adapter, config.subnets);
    WriteText(adapter.caption, config.caption);
    WriteText(adapter.detail, config.detail);
    ++table.count;
  }
  return table.count;
}

// Accepts a record only if its whole text is the tag and the id of a port in ports_. With port 3
// listed, "vport:3" gives 3, while "vport:3x" and "vport:" are refused; `port` is left untouched
// on failure.
bool VirtualPacketLibrary::PortOf(const AdapterInfo& adapter, VirtualPortId& port) const {
  const char* data = reinterpret_cast<const char*>(adapter.libraryData1);
  const void* nul = std::memchr(data, 0, sizeof adapter.libraryData1);
  if (nul == nullptr) return false;
  std::string_view text(data, static_cast<const char*>(nul) - data);
  if (!text.starts_with(kPortTag)) return false;
  text.remove_prefix(kPortTag.size());
  VirtualPortId id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if (std::find(ports_.begin(), ports_.end(), id) == ports_.end()) return false;
  port = id;
  return true;
}

bool VirtualPacketLibrary::OpenPortOf(const AdapterInfo& adapter, VirtualPortId& port) {
  VirtualPortId id = 0;
  if (!PortOf(adapter, id) || !segment_.OpenPort(id)) return false;
  port = id;
  return true;
}

AdapterLink VirtualPacketLibrary::LinkState(const AdapterInfo& adapter) {
  VirtualPortId id = 0;
  if (!PortOf(adapter, id)) return AdapterLink::kDown;
  return segment_.PortAvailable(id) ? AdapterLink::kUp : AdapterLink::kDown;
}

bool VirtualPacketLibrary::Statistics(const AdapterInfo& adapter, CaptureStats& stats) {
  VirtualPortId port = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(&adapter);
    if (it == open_.end()) return false;
    port = it->second;
  }
  VirtualPortStats counts = segment_.PortStats(port);
  // Frames still queued are in neither count: 300 delivered and 20 dropped give received 320.
  stats.received = counts.delivered + counts.dropped;
  stats.dropped = counts.dropped;
  stats.interfaceDropped = 0;
  return true;
}

int32_t VirtualPacketLibrary::OpenAdapter(AdapterInfo& adapter) {
  // Reopening a record starts afresh; the -1 for a record that was not open is ignored. A second
  // record naming the same port still fails below, because the segment refuses a port that is
  // already open.
  CloseAdapter(adapter);
  VirtualPortId port = 0;
  if (!OpenPortOf(adapter, port)) return -1;
  std::lock_guard lock(mutex_);
  open_[&adapter] = port;
  return 0;
}

int32_t VirtualPacketLibrary::SetCaptureFilter(AdapterInfo& adapter, const char* filter) {
  std::unique_lock lock(mutex_);
  auto it = open_.find(&adapter);
  if (it == open_.end()) return -1;
  VirtualPortId port = it->second;
  lock.unlock();
  return segment_.SetPortFilter(port, filter) ? 0 : -1;
}

int32_t VirtualPacketLibrary::StartCapture(AdapterInfo& adapter, ReceiveCallback callback,
                                           int32_t mode) {
  std::unique_lock lock(mutex_);
  auto it = open_.find(&adapter);
  if (it == open_.end() || !callback) return -1;
  VirtualPortId port = it->second;
  lock.unlock();
  bool started = segment_.StartDelivery(
      port, [callback = std::move(callback), mode](const uint8_t* frame, size_t length) {
        callback(mode, frame, static_cast<int32_t>(length));
      });
  return started ? 0 : -1;
}

int32_t VirtualPacketLibrary::SendFrame(AdapterInfo& adapter, const uint8_t* header14,
                                        const uint8_t* payload, int32_t payloadLength) {
  std::unique_lock lock(mutex_);
  auto it = open_.find(&adapter);
  if (it == open_.end() || header14 == nullptr || payloadLength < 0 ||
      (payload == nullptr && payloadLength > 0)) {
    return -1;
  }
  VirtualPortId port = it->second;
  lock.unlock();
  // The length is widened before the addition so that it cannot overflow int32_t. Short frames are
  // not padded: 14 + 20 bytes go out as 34.
  std::vector<uint8_t> frame(14 + static_cast<size_t>(payloadLength));
  std::memcpy(frame.data(), header14, 14);
  if (payloadLength > 0) std::memcpy(frame.data() + 14, payload, payloadLength);
  return segment_.Send(port, frame.data(), frame.size()) ? 0 : -1;
}

std::vector<Ipv4Subnet> VirtualPacketLibrary::CurrentSubnets(const AdapterInfo& adapter) {
  VirtualPortId id = 0;
  VirtualPortConfig config;
  // Works on a closed adapter too, as the port comes from the record's text and not from open_.
  if (!PortOf(adapter, id) || !segment_.PortConfig(id, config)) return {};
  return config.subnets;
}

int32_t VirtualPacketLibrary::CloseAdapter(AdapterInfo& adapter) {
  VirtualPortId port = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(&adapter);
    if (it == open_.end()) return -1;
    port = it->second;
    // Erased before the port is closed, so a second call finds nothing and returns -1.
    open_.erase(it);
  }
  segment_.ClosePort(port);
  return 0;
}

}  // namespace brenlow
