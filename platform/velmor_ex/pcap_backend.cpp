#include "platform/velmor_ex/pcap_backend.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/background_close.h"
#include "platform/host/interface_addresses.h"
#include "platform/host/link_state.h"
#include "platform/sockets/file_descriptor.h"
#include "platform/sockets/socket_layer.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/bpf_filter.h"

namespace brenlow {

namespace {

// Ethernet header plus one VLAN tag: the snapshot length is the link's MTU
// plus this, so every frame is captured whole.
constexpr int kFrameOverhead = 14 + 4;
constexpr int kMinSnaplen = 1500 + kFrameOverhead;

using Mac = std::array<uint8_t, 6>;

std::string InterfaceName(const AdapterInfo& adapter) {
  const void* nul = std::memchr(adapter.libraryData1, 0, sizeof adapter.libraryData1);
  if (nul == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(adapter.libraryData1));
}

int SnaplenFor(const std::string& name) {
  int snaplen = kMinSnaplen;
  FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return snaplen;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(socket.Get(), SIOCGIFMTU, &request) == 0 &&
      request.ifr_mtu + kFrameOverhead > snaplen) {
    snaplen = request.ifr_mtu + kFrameOverhead;
  }
  return snaplen;
}

// Interface name -> MAC address, for the interfaces whose link layer is
// Ethernet with a 6-byte address.
std::vector<std::pair<std::string, Mac>> EthernetMacs() {
  std::vector<std::pair<std::string, Mac>> macs;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return macs;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    sockaddr_ll link;
    std::memcpy(&link, entry->ifa_addr, sizeof link);
    if (link.sll_hatype != ARPHRD_ETHER || link.sll_halen != 6) continue;
    Mac mac;
    std::memcpy(mac.data(), link.sll_addr, 6);
    macs.emplace_back(entry->ifa_name, mac);
  }
  freeifaddrs(list);
  return macs;
}

}  // namespace

struct PcapPacketLibrary::OpenAdapterState {
  ~OpenAdapterState() { CloseHandle(); }

  // Frames read in one go under the handle's lock and handed on after it:
  // their bytes one after another, and where each starts and ends.
  struct Batch {
    static constexpr int kFrames = 64;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> frames;  // offset, length

    static void Add(u_char* user, const pcap_pkthdr* header, const u_char* data) {
      auto* batch = reinterpret_cast<Batch*>(user);
      const size_t offset = batch->bytes.size();
      batch->bytes.insert(batch->bytes.end(), data, data + header->caplen);
      batch->frames.emplace_back(offset, header->caplen);
    }
  };

  // The capture thread: captures until stopped, then closes the handle
  // itself. Closing a packet socket waits for the kernel (a grace period of
  // its own, about 25 ms on some kernels) where no helper makes the last
  // close, so the captures of a search, stopped together, close together
  // rather than one after another in CloseAdapter.
  void CaptureThread(ReceiveCallback callback, int32_t mode) {
    CaptureLoop(std::move(callback), mode);
    if (stopping.load(std::memory_order_acquire)) CloseHandle();
  }

  // Closes the handle, keeping its last counters for Statistics. Where a
  // helper makes this process's waiting closes (the command line's), it is
  // handed the socket's last close, so neither this close nor the process's
  // exit waits for the kernel.
  void CloseHandle() {
    std::lock_guard lock(handleMutex);
    if (handle == nullptr) return;
    pcap_stat counters{};
    if (pcap_stats(handle, &counters) == 0) finalCounters = counters;
    {
      BackgroundClose last(pcap_fileno(handle));
      pcap_close(handle);
    }
    handle = nullptr;
    selectFd = -1;
  }

  // Reads the frames available in batches (one lock of the handle and one
  // libpcap call for up to Batch::kFrames frames rather than for each),
  // then sleeps in poll until the handle has more or Stop signals wakeFd.
  void CaptureLoop(ReceiveCallback callback, int32_t mode) {
    Batch batch;
    pollfd fds[2] = {{selectFd, POLLIN, 0}, {wakeFd.Get(), POLLIN, 0}};
    bool handleError = false;
    while (!stopping.load(std::memory_order_acquire)) {
      int rc = 0;
      while (!stopping.load(std::memory_order_acquire)) {
        batch.bytes.clear();
        batch.frames.clear();
        {
          std::lock_guard lock(handleMutex);
          rc =
              pcap_dispatch(handle, Batch::kFrames, &Batch::Add, reinterpret_cast<u_char*>(&batch));
        }
        for (const auto& [offset, length] : batch.frames) {
          if (stopping.load(std::memory_order_acquire)) return;
          callback(mode, batch.bytes.data() + offset, static_cast<int32_t>(length));
        }
        // Fewer than a batch: the ring is empty for now (or an error).
        if (rc < Batch::kFrames) break;
      }
      // An error (the interface went away) or a poll error that libpcap
      // does not turn into frames: nothing more can be captured.
      if (rc < 0 || handleError) return;
      if (stopping.load(std::memory_order_acquire)) return;
      int ready = poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      handleError = (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
  }

  // Asks the capture thread to stop (once; later calls do nothing).
  void Stop() {
    if (stopping.exchange(true, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    ssize_t written = write(wakeFd.Get(), &one, sizeof one);
    (void)written;  // the eventfd cannot be full: it is written once
  }

  std::mutex handleMutex;                  // serialises every use of `handle`
  pcap_t* handle = nullptr;                // null once the stopped capture thread closed it
  std::optional<pcap_stat> finalCounters;  // the closed handle's; under handleMutex
  int selectFd = -1;                       // owned by `handle`
  FileDescriptor wakeFd;                   // eventfd written by Stop
  std::atomic<bool> stopping{false};       // set by Stop, read by the capture thread
  std::thread thread;
};

PcapPacketLibrary::PcapPacketLibrary() = default;

PcapPacketLibrary::~PcapPacketLibrary() {
  std::vector<const AdapterInfo*> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : open_) open.push_back(entry.first);
  }
  for (const AdapterInfo* adapter : open) CloseAdapter(*const_cast<AdapterInfo*>(adapter));
}

int32_t PcapPacketLibrary::ListAdapters(AdapterTable& table) {
  table.count = 0;
  std::vector<std::pair<std::string, Mac>> macs = EthernetMacs();
  pcap_if_t* devices = nullptr;
  char error[PCAP_ERRBUF_SIZE] = {};
  if (pcap_findalldevs(&devices, error) != 0) return -1;
  for (pcap_if_t* device = devices; device != nullptr && table.count < kMaxAdapters;
       device = device->next) {
    if ((device->flags & PCAP_IF_LOOPBACK) != 0) continue;
    std::string name = device->name;
    if (name.empty() || name.size() >= sizeof table.adapters[0].libraryData1) continue;
    const Mac* mac = nullptr;
    for (const auto& [macName, address] : macs) {
      if (macName == name) mac = &address;
    }
    if (mac == nullptr) continue;

    AdapterInfo& adapter = table.adapters[table.count];
    std::memset(&adapter, 0, sizeof adapter);
    std::memcpy(adapter.libraryData1, name.data(), name.size());
    std::memcpy(adapter.macAddress, mac->data(), 6);
    std::vector<Ipv4Subnet> subnets;
    for (pcap_addr_t* address = device->addresses; address != nullptr; address = address->next) {
      if (address->addr == nullptr || address->addr->sa_family != AF_INET) continue;
      subnets.push_back({HostOrderAddress(address->addr), HostOrderAddress(address->netmask)});
    }
    SetAdapterSubnets(adapter, subnets);
    WriteText(adapter.caption, name);
    if (!subnets.empty()) {
      WriteText(adapter.detail, sockets::FormatIpv4(subnets.front().address));
    } else if (device->description != nullptr) {
      WriteText(adapter.detail, device->description);
    }
    ++table.count;
  }
  pcap_freealldevs(devices);
  return table.count;
}

AdapterLink PcapPacketLibrary::LinkState(const AdapterInfo& adapter) {
  switch (LinkUseOf(InterfaceLinkState(InterfaceName(adapter)))) {
    case LinkUse::kUp:
      return AdapterLink::kUp;
    case LinkUse::kDown:
      return AdapterLink::kDown;
    case LinkUse::kNoCarrier:
      return AdapterLink::kNoCarrier;
    case LinkUse::kUnknown:
      break;
  }
  return AdapterLink::kUnknown;
}

int32_t PcapPacketLibrary::OpenAdapter(AdapterInfo& adapter) {
  CloseAdapter(adapter);
  std::string name = InterfaceName(adapter);
  if (name.empty()) return -1;

  auto state = std::make_unique<OpenAdapterState>();
  char error[PCAP_ERRBUF_SIZE] = {};
  state->handle = pcap_create(name.c_str(), error);
  if (state->handle == nullptr) return -1;
  pcap_t* handle = state->handle;
  // Not immediate mode: libpcap then hands frames over by blocks of the
  // ring (TPACKET_V3), each retired when full or after kDeliveryTimeoutMs.
  // Immediate mode wakes the capture thread for every frame, which in a
  // burst of thousands of replies costs more than handling them.
  if (pcap_set_snaplen(handle, SnaplenFor(name)) != 0 || pcap_set_promisc(handle, 0) != 0 ||
      pcap_set_immediate_mode(handle, 0) != 0 ||
      pcap_set_timeout(handle, kDeliveryTimeoutMs) != 0 ||
      pcap_set_buffer_size(handle, kCaptureBufferBytes) != 0) {
    return -1;
  }
  // A positive result is a warning; the handle works.
  if (pcap_activate(handle) < 0) return -1;
  if (pcap_datalink(handle) != DLT_EN10MB) return -1;
  if (pcap_setnonblock(handle, 1, error) != 0) return -1;
  state->selectFd = pcap_get_selectable_fd(handle);
  if (state->selectFd < 0) return -1;
  state->wakeFd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wakeFd) return -1;

  std::lock_guard lock(mutex_);
  open_[&adapter] = std::move(state);
  return 0;
}

PcapPacketLibrary::OpenAdapterState* PcapPacketLibrary::Find(const AdapterInfo& adapter) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(&adapter);
  return it == open_.end() ? nullptr : it->second.get();
}

int32_t PcapPacketLibrary::SetCaptureFilter(AdapterInfo& adapter, const char* filter) {
  OpenAdapterState* state = Find(adapter);
  if (state == nullptr || filter == nullptr) return -1;
  std::lock_guard lock(state->handleMutex);
  if (state->handle == nullptr) return -1;  // stopped and closed
  bpf_program program{};
  std::string error;
  if (!CompileCaptureFilter(state->handle, filter, program, error)) return -1;
  int rc = pcap_setfilter(state->handle, &program);
  pcap_freecode(&program);
  return rc == 0 ? 0 : -1;
}

int32_t PcapPacketLibrary::StartCapture(AdapterInfo& adapter, ReceiveCallback callback,
                                        int32_t mode) {
  OpenAdapterState* state = Find(adapter);
  if (state == nullptr || !callback || state->thread.joinable()) return -1;
  state->thread = std::thread(&OpenAdapterState::CaptureThread, state, std::move(callback), mode);
  return 0;
}

int32_t PcapPacketLibrary::SendFrame(AdapterInfo& adapter, const uint8_t* header14,
                                     const uint8_t* payload, int32_t payloadLength) {
  OpenAdapterState* state = Find(adapter);
  if (state == nullptr || header14 == nullptr || payloadLength < 0 ||
      (payload == nullptr && payloadLength > 0)) {
    return -1;
  }
  std::vector<uint8_t> frame(14 + static_cast<size_t>(payloadLength));
  std::memcpy(frame.data(), header14, 14);
  if (payloadLength > 0) std::memcpy(frame.data() + 14, payload, payloadLength);
  std::lock_guard lock(state->handleMutex);
  if (state->handle == nullptr) return -1;  // stopped and closed
  int sent = pcap_inject(state->handle, frame.data(), frame.size());
  return sent == static_cast<int>(frame.size()) ? 0 : -1;
}

int32_t PcapPacketLibrary::CloseAdapter(AdapterInfo& adapter) {
  std::unique_ptr<OpenAdapterState> state;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(&adapter);
    if (it == open_.end()) return -1;
    // The capture thread cannot join itself: a callback must not close its
    // own adapter.
    if (it->second->thread.get_id() == std::this_thread::get_id()) return -1;
    state = std::move(it->second);
    open_.erase(it);
  }
  if (state->thread.joinable()) {
    state->Stop();
    state->thread.join();
  }
  return 0;  // the handle closes with `state`
}

void PcapPacketLibrary::StopCapture(AdapterInfo& adapter) {
  OpenAdapterState* state = Find(adapter);
  if (state != nullptr && state->thread.joinable()) state->Stop();
}

std::vector<Ipv4Subnet> PcapPacketLibrary::CurrentSubnets(const AdapterInfo& adapter) {
  std::vector<Ipv4Subnet> subnets = InterfaceIpv4Subnets(InterfaceName(adapter));
  if (subnets.size() > static_cast<size_t>(kMaxAdapterSubnets)) subnets.resize(kMaxAdapterSubnets);
  return subnets;
}

bool PcapPacketLibrary::Statistics(const AdapterInfo& adapter, CaptureStats& stats) {
  OpenAdapterState* state = Find(adapter);
  if (state == nullptr) return false;
  pcap_stat counters{};
  {
    std::lock_guard lock(state->handleMutex);
    if (state->handle == nullptr) {
      // Stopped: what the capture had counted when its thread closed it.
      if (!state->finalCounters) return false;
      counters = *state->finalCounters;
    } else if (pcap_stats(state->handle, &counters) != 0) {
      return false;
    }
  }
  stats.received = counters.ps_recv;
  stats.dropped = counters.ps_drop;
  stats.interfaceDropped = counters.ps_ifdrop;
  return true;
}

}  // namespace brenlow
