#include "platform/velmor_ex/virtual_segment.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "devices/fixed_text.h"
#include "platform/velmor_ex/bpf_filter.h"

namespace brenlow {

namespace {

constexpr std::string_view kPortTag = "vport:";

bool IsGroupAddress(const uint8_t* destination) {
  return (destination[0] & 0x01) != 0;
}

}  // namespace

struct VirtualSegment::Port {
  Port(VirtualPortId portId, const VirtualPortConfig& portConfig, bool isAttached)
      : id(portId), config(portConfig), attached(isAttached) {}

  // Queues a frame for the port's thread when the port is open and its
  // filter accepts the frame. Called with the segment's mutex held.
  void Enqueue(const uint8_t* frame, size_t length) {
    std::lock_guard lock(mutex);
    if (!open || stopping) return;
    if (filter && !filter->Matches(frame, length)) return;
    if (queue.size() >= kPortQueueLimit) {
      ++stats.dropped;
      return;
    }
    queue.emplace_back(frame, frame + length);
    wake.notify_one();
  }

  // The delivery thread: one frame at a time, handler called unlocked.
  static void Deliver(std::shared_ptr<Port> port) {
    std::unique_lock lock(port->mutex);
    for (;;) {
      port->wake.wait(lock, [&] { return port->stopping || !port->queue.empty(); });
      if (port->stopping) return;
      std::vector<uint8_t> frame = std::move(port->queue.front());
      port->queue.pop_front();
      ++port->stats.delivered;
      lock.unlock();
      // `handler` is set before the thread starts and cleared only after it
      // has been joined.
      port->handler(frame.data(), frame.size());
      lock.lock();
    }
  }

  const VirtualPortId id;
  const VirtualPortConfig config;
  const bool attached;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  bool available = true;
  bool open = false;
  bool stopping = false;  // set while the port's thread is being stopped
  std::shared_ptr<const EthernetFrameFilter> filter;
  std::deque<std::vector<uint8_t>> queue;
  FrameHandler handler;
  std::thread thread;
  VirtualPortStats stats;
};

VirtualSegment::VirtualSegment() = default;

VirtualSegment::~VirtualSegment() {
  std::map<VirtualPortId, std::shared_ptr<Port>> ports;
  {
    std::lock_guard lock(mutex_);
    ports.swap(ports_);
  }
  for (auto& [id, port] : ports) StopPort(*port);
}

VirtualPortId VirtualSegment::AddPort(const VirtualPortConfig& config) {
  std::lock_guard lock(mutex_);
  VirtualPortId id = nextId_++;
  ports_[id] = std::make_shared<Port>(id, config, false);
  return id;
}

VirtualPortId VirtualSegment::AttachPort(const MacAddress& mac, FrameHandler handler) {
  VirtualPortConfig config;
  config.mac = mac;
  std::lock_guard lock(mutex_);
  VirtualPortId id = nextId_++;
  auto port = std::make_shared<Port>(id, config, true);
  {
    std::lock_guard portLock(port->mutex);
    port->open = true;
    port->handler = std::move(handler);
    port->thread = std::thread(&Port::Deliver, port);
  }
  ports_[id] = port;
  return id;
}

void VirtualSegment::DetachPort(VirtualPortId id) {
  std::shared_ptr<Port> port;
  {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(id);
    if (it == ports_.end() || !it->second->attached) return;
    port = std::move(it->second);
    ports_.erase(it);
  }
  StopPort(*port);
}

std::shared_ptr<VirtualSegment::Port> VirtualSegment::Find(VirtualPortId id) const {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(id);
  return it == ports_.end() ? nullptr : it->second;
}

void VirtualSegment::StopPort(Port& port) {
  std::thread thread;
  {
    std::lock_guard lock(port.mutex);
    port.open = false;
    port.queue.clear();
    if (!port.thread.joinable()) return;
    port.stopping = true;
    thread = std::move(port.thread);
    port.wake.notify_all();
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    // A handler closing its own port: the thread ends when the handler returns.
    thread.detach();
  } else {
    thread.join();
  }
  std::lock_guard lock(port.mutex);
  port.stopping = false;
  port.handler = nullptr;
}

bool VirtualSegment::Send(VirtualPortId from, const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < 14) return false;
  std::lock_guard lock(mutex_);
  auto sender = ports_.find(from);
  if (sender == ports_.end()) return false;
  {
    std::lock_guard portLock(sender->second->mutex);
    if (!sender->second->open) return false;
  }
  bool group = IsGroupAddress(frame);
  for (auto& [id, port] : ports_) {
    if (id == from || group || std::memcmp(port->config.mac.data(), frame, 6) == 0) {
      port->Enqueue(frame, length);
    }
  }
  return true;
}

bool VirtualSegment::OpenPort(VirtualPortId id) {
  std::shared_ptr<Port> port = Find(id);
  if (!port || port->attached) return false;
  std::lock_guard lock(port->mutex);
  if (!port->available || port->open || port->stopping) return false;
  port->open = true;
  port->filter.reset();
  port->stats = {};
  return true;
}

bool VirtualSegment::SetPortFilter(VirtualPortId id, const char* text) {
  std::shared_ptr<Port> port = Find(id);
  if (!port || text == nullptr) return false;
  auto filter = std::make_shared<const EthernetFrameFilter>(text);
  if (!filter->Valid()) return false;
  std::lock_guard lock(port->mutex);
  if (!port->open) return false;
  // Like a kernel filter, the new one also applies to frames not yet read.
  std::erase_if(port->queue, [&](const std::vector<uint8_t>& frame) {
    return !filter->Matches(frame.data(), frame.size());
  });
  port->filter = std::move(filter);
  return true;
}

bool VirtualSegment::StartDelivery(VirtualPortId id, FrameHandler handler) {
  std::shared_ptr<Port> port = Find(id);
  if (!port || !handler) return false;
  std::lock_guard lock(port->mutex);
  if (!port->open || port->thread.joinable()) return false;
  port->handler = std::move(handler);
  port->thread = std::thread(&Port::Deliver, port);
  return true;
}

void VirtualSegment::ClosePort(VirtualPortId id) {
  std::shared_ptr<Port> port = Find(id);
  if (!port || port->attached) return;
  StopPort(*port);
  std::lock_guard lock(port->mutex);
  port->filter.reset();
}

void VirtualSegment::SetPortAvailable(VirtualPortId id, bool available) {
  std::shared_ptr<Port> port = Find(id);
  if (!port) return;
  std::lock_guard lock(port->mutex);
  port->available = available;
}

bool VirtualSegment::PortConfig(VirtualPortId id, VirtualPortConfig& config) const {
  std::shared_ptr<Port> port = Find(id);
  if (!port) return false;
  config = port->config;
  return true;
}

VirtualPortStats VirtualSegment::PortStats(VirtualPortId id) const {
  std::shared_ptr<Port> port = Find(id);
  if (!port) return {};
  std::lock_guard lock(port->mutex);
  return port->stats;
}

VirtualPacketLibrary::VirtualPacketLibrary(VirtualSegment& segment,
                                           std::vector<VirtualPortId> ports)
    : segment_(segment), ports_(std::move(ports)) {}

VirtualPacketLibrary::~VirtualPacketLibrary() {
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
    if (!segment_.PortConfig(id, config)) continue;
    AdapterInfo& adapter = table.adapters[table.count];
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

bool VirtualPacketLibrary::OpenPortOf(const AdapterInfo& adapter, VirtualPortId& port) {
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
  if (!segment_.OpenPort(id)) return false;
  port = id;
  return true;
}

int32_t VirtualPacketLibrary::OpenAdapter(AdapterInfo& adapter) {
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
  std::vector<uint8_t> frame(14 + static_cast<size_t>(payloadLength));
  std::memcpy(frame.data(), header14, 14);
  if (payloadLength > 0) std::memcpy(frame.data() + 14, payload, payloadLength);
  return segment_.Send(port, frame.data(), frame.size()) ? 0 : -1;
}

int32_t VirtualPacketLibrary::CloseAdapter(AdapterInfo& adapter) {
  VirtualPortId port = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(&adapter);
    if (it == open_.end()) return -1;
    port = it->second;
    open_.erase(it);
  }
  segment_.ClosePort(port);
  return 0;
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
  stats.received = counts.delivered + counts.dropped;
  stats.dropped = counts.dropped;
  stats.interfaceDropped = 0;
  return true;
}

}  // namespace brenlow
