/*
 * Simulates an Ethernet segment inside the process. Send copies a frame into the queue of each
 * open port it is addressed to, and a port's own thread takes frames out and passes them to its
 * handler. Ports made by AddPort are opened, started and closed by their user, while those made by
 * AttachPort run from creation until DetachPort or the segment's end. Where both locks are held,
 * the segment's mutex is taken before a port's. Handlers run with neither held, so they may send
 * in turn.
 */
#include "platform/velmor_ex/virtual_segment.h"

#include <algorithm>
#include <cstring>

#include "platform/velmor_ex/bpf_filter.h"

namespace brenlow {

namespace {

// The lowest bit of the first byte marks multicast and broadcast: ff and 01 have it set, 02 does
// not.
bool IsGroupAddress(const uint8_t* destination) {
  return (destination[0] & 0x01) != 0;
}

}  // namespace

// Held by shared_ptr: the delivery thread and callers that looked the port up keep it alive after
// it has left the segment's map.
struct VirtualSegment::Port {
  Port(VirtualPortId portId, const VirtualPortConfig& portConfig, bool isAttached)
      : id(portId), config(portConfig), attached(isAttached), subnets(portConfig.subnets) {}

  // Queues a frame for the port's thread when the port is open and its
  // filter accepts the frame. Called with the segment's mutex held.
  void Enqueue(const uint8_t* frame, size_t length) {
    std::lock_guard lock(mutex);
    // Being open is enough to collect frames; they wait in the queue until StartDelivery supplies
    // a thread.
    if (!open || stopping) return;
    if (filter && !filter->Matches(frame, length)) return;
    // A full queue loses the new frame and keeps the older ones.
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
      // The condition is tested before sleeping, so frames queued before the thread started are
      // not missed.
      port->wake.wait(lock, [&] { return port->stopping || !port->queue.empty(); });
      // Tested before the queue is read, so stopping does not wait for a backlog to be delivered.
      if (port->stopping) return;
      std::vector<uint8_t> frame = std::move(port->queue.front());
      port->queue.pop_front();
      ++port->stats.delivered;
      // A handler that sends needs this mutex again, because a port also receives its own frames.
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

  mutable std::mutex mutex;         // guards everything below
  std::vector<Ipv4Subnet> subnets;  // as now; config.subnets is the first set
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
    // Only the swap is done under mutex_. A handler may be blocked on it in Send, and joining that
    // thread with the mutex held would deadlock.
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

VirtualPortId VirtualSegment::AttachPort(const PortMac& mac, FrameHandler handler) {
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
  // Send cannot reach the port before this line, by which time its handler is set.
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
    // Out of the map first, so no later Send finds the port while its thread is being stopped.
    ports_.erase(it);
  }
  StopPort(*port);
}

std::shared_ptr<VirtualSegment::Port> VirtualSegment::Find(VirtualPortId id) const {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(id);
  return it == ports_.end() ? nullptr : it->second;
}

// Refuses new frames, discards the queued ones and ends the delivery thread if there is one. The
// port's mutex must not be held by the caller, nor during the join, because Deliver locks it again
// after its handler returns.
void VirtualSegment::StopPort(Port& port) {
  std::thread thread;
  {
    std::lock_guard lock(port.mutex);
    port.open = false;
    port.queue.clear();
    if (!port.thread.joinable()) return;
    port.stopping = true;
    // Moving the thread out under the lock leaves a second caller nothing to join, so it returns
    // early.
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

// Returns true once the frame has been offered, even if no port took it or a queue was full.
// Holding mutex_ throughout keeps the set of ports fixed and gives all ports the same order of
// frames from competing senders.
bool VirtualSegment::Send(VirtualPortId from, const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < 14) return false;
  std::lock_guard lock(mutex_);
  auto sender = ports_.find(from);
  if (sender == ports_.end()) return false;
  {
    // Released before the loop, where Enqueue locks this same mutex for the sender.
    std::lock_guard portLock(sender->second->mutex);
    if (!sender->second->open) return false;
  }
  bool group = IsGroupAddress(frame);
  for (auto& [id, port] : ports_) {
    // The sender gets its own frame back whatever the destination, subject to its filter.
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
  // Counts are reset on opening, not on closing, so PortStats still reports the last session of a
  // closed port.
  port->stats = {};
  return true;
}

bool VirtualSegment::SetPortFilter(VirtualPortId id, const char* text) {
  std::shared_ptr<Port> port = Find(id);
  if (!port || text == nullptr) return false;
  auto filter = std::make_shared<const EthernetFrameFilter>(text);
  // An invalid text leaves the previous filter in force.
  if (!filter->Valid()) return false;
  std::lock_guard lock(port->mutex);
  if (!port->open) return false;
  // Like a kernel filter, the new one also applies to frames not yet read.
  std::erase_if(port->queue, [&](const std::vector<uint8_t>& frame) {
    return !filter->Matches(frame.data(), frame.size());
  });
  // Set under the same lock as the purge, so no frame can slip in between under the old filter.
  // Purged frames are not counted as dropped.
  port->filter = std::move(filter);
  return true;
}

bool VirtualSegment::StartDelivery(VirtualPortId id, FrameHandler handler) {
  std::shared_ptr<Port> port = Find(id);
  if (!port || !handler) return false;
  std::lock_guard lock(port->mutex);
  // A joinable thread means delivery is already running; a second start is refused and the first
  // handler stays.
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
  // Affects later OpenPort calls only; a port already open goes on sending and receiving.
  port->available = available;
}

bool VirtualSegment::PortAvailable(VirtualPortId id) const {
  std::shared_ptr<Port> port = Find(id);
  if (!port) return false;
  std::lock_guard lock(port->mutex);
  return port->available;
}

bool VirtualSegment::PortConfig(VirtualPortId id, VirtualPortConfig& config) const {
  std::shared_ptr<Port> port = Find(id);
  if (!port) return false;
  // Port::config is const, so it can be copied without the lock; the subnets can change and are
  // then replaced with the current set.
  config = port->config;
  std::lock_guard lock(port->mutex);
  config.subnets = port->subnets;
  return true;
}

void VirtualSegment::SetPortSubnets(VirtualPortId id, std::vector<Ipv4Subnet> subnets) {
  std::shared_ptr<Port> port = Find(id);
  if (!port) return;
  std::lock_guard lock(port->mutex);
  port->subnets = std::move(subnets);
}

VirtualPortStats VirtualSegment::PortStats(VirtualPortId id) const {
  std::shared_ptr<Port> port = Find(id);
  if (!port) return {};
  std::lock_guard lock(port->mutex);
  return port->stats;
}

}  // namespace brenlow
