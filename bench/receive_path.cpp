// Receive path throughput: the receive callback parsing a one-entry search
// reply and the device table adding it, for distinct devices, with 0, 10,000
// and 100,000 entries already listed; and the line search listing N replies
// of distinct devices, with MACs in sequence and with MACs that all fall in
// one bucket of an identity-hashed std::unordered_map of N keys.
#include <benchmark/benchmark.h>

#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "devices/device_table.h"
#include "discovery/discovery.h"
#include "line/line_search.h"

namespace brenlow {
namespace {

class NullMessenger : public Messenger {
 public:
  void Inform(std::string_view) override {}
  bool Ask(std::string_view, std::string_view) override { return false; }
};

// A packet library that is never opened: the benchmark feeds frames to the
// callback directly, as the capture thread would.
class IdleLibrary : public PacketLibrary {
 public:
  int32_t ListAdapters(AdapterTable& table) override {
    std::memset(&table, 0, sizeof table);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
    std::memcpy(table.adapters[0].macAddress, mac, 6);
    table.count = 1;
    return 0;
  }
  int32_t StartCapture(AdapterInfo&, ReceiveCallback, int32_t) override { return 0; }
  int32_t OpenAdapter(AdapterInfo&) override { return 0; }
  int32_t SetCaptureFilter(AdapterInfo&, const char*) override { return 0; }
  int32_t SendFrame(AdapterInfo&, const uint8_t*, const uint8_t*, int32_t) override { return 0; }
  int32_t CloseAdapter(AdapterInfo&) override { return 0; }
};

void SetMac(uint8_t* mac, uint64_t n) {
  mac[0] = 0x00;
  for (int i = 5; i >= 1; --i, n >>= 8) mac[i] = static_cast<uint8_t>(n);
}

// A search reply carrying `entry`, as the capture thread hands it over,
// addressed to the adapter.
std::vector<uint8_t> ReplyFrame(const AdapterTable& adapters, const DeviceEntry& entry) {
  std::vector<uint8_t> frame(34 + sizeof(DeviceEntry), 0);
  std::memcpy(frame.data(), adapters.adapters[0].macAddress, 6);
  const uint8_t device[6] = {0x00, 0x1a, 0x2b, 0, 0, 0};
  std::memcpy(frame.data() + 6, device, 6);
  frame[12] = 0x83;
  frame[13] = 0x33;
  DiscoveryHeader header = MakeDiscoveryHeader(sizeof(DeviceEntry), kCommandSearchReply, 0);
  std::memcpy(frame.data() + 14, &header, sizeof header);
  std::memcpy(frame.data() + 34, &entry, sizeof entry);
  return frame;
}

// The device every reply describes, but for its MAC.
DeviceEntry BenchEntry() {
  DeviceEntry entry{};
  std::strcpy(entry.deviceName, "bench");
  std::strcpy(entry.netParams.ipAddress, "10.0.0.1");
  entry.deviceType = 60001;
  return entry;
}

void BM_ReceiveAndAdd(benchmark::State& state) {
  IdleLibrary library;
  AdapterTable adapters;
  library.ListAdapters(adapters);
  NullMessenger messenger;
  // Without the per-search cap: the benchmark lists millions of devices to
  // measure the table itself.
  DeviceTable table(std::numeric_limits<size_t>::max());
  Discovery discovery(library, adapters, messenger,
                      [&](const DeviceEntry& e, const ReplyDetails&) { table.AddDevice(e); });

  DeviceEntry entry = BenchEntry();

  uint64_t next = 1;
  for (int64_t i = 0; i < state.range(0); ++i) {
    SetMac(entry.macAddress, next++);
    table.AddDevice(entry);
  }
  std::vector<uint8_t> frame = ReplyFrame(adapters, entry);
  uint8_t* entryMac = frame.data() + 34 + offsetof(DeviceEntry, macAddress);

  for (auto _ : state) {
    SetMac(entryMac, next++);
    discovery.OnFrame(frame.data(), frame.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["listed"] = static_cast<double>(table.Count());
  if (table.Count() != static_cast<size_t>(state.range(0)) + state.iterations()) {
    state.SkipWithError("an entry was lost");
  }
}
BENCHMARK(BM_ReceiveAndAdd)->Arg(0)->Arg(10000)->Arg(100000);

// N search replies, one per device, each a frame as the capture thread hands
// it over, addressed to the adapter.
std::vector<std::vector<uint8_t>> ReplyFrames(const AdapterTable& adapters,
                                              const std::vector<uint64_t>& macs) {
  DeviceEntry entry = BenchEntry();
  std::vector<std::vector<uint8_t>> frames;
  frames.reserve(macs.size());
  for (uint64_t mac : macs) {
    SetMac(entry.macAddress, mac);
    frames.push_back(ReplyFrame(adapters, entry));
  }
  return frames;
}

// N MACs that std::unordered_map<uint64_t, size_t> (std::hash is the
// identity) puts in one bucket once it holds N keys: multiples of its bucket
// count then.
std::vector<uint64_t> CollidingMacs(size_t count) {
  std::unordered_map<uint64_t, size_t> sized;
  for (size_t i = 0; i < count; ++i) sized.emplace(i, i);
  const uint64_t buckets = sized.bucket_count();
  std::vector<uint64_t> macs;
  for (size_t i = 1; i <= count; ++i) macs.push_back(buckets * i);
  return macs;
}

std::vector<uint64_t> SequentialMacs(size_t count) {
  std::vector<uint64_t> macs;
  for (size_t i = 1; i <= count; ++i) macs.push_back(i);
  return macs;
}

// A fresh search per iteration (made and destroyed outside the timing), fed
// every frame through its adapter's receive path.
void LineSearchListing(benchmark::State& state, const std::vector<uint64_t>& macs) {
  IdleLibrary library;
  NullMessenger messenger;
  AdapterTable adapters;
  library.ListAdapters(adapters);
  const std::vector<std::vector<uint8_t>> frames = ReplyFrames(adapters, macs);
  LineSearch::Options options;
  options.legacyGatewayLookup = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto search = std::make_unique<LineSearch>(library, messenger, options);
    search->Open(0);
    Discovery* discovery = search->DiscoveryOf(0);
    state.ResumeTiming();
    for (const std::vector<uint8_t>& frame : frames) discovery->OnFrame(frame.data(), frame.size());
    state.PauseTiming();
    const size_t listed = search->Devices().size();
    search.reset();
    state.ResumeTiming();
    if (listed != macs.size()) state.SkipWithError("a device was not listed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(macs.size()));
}

void BM_LineSearchDistinct(benchmark::State& state) {
  LineSearchListing(state, SequentialMacs(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_LineSearchDistinct)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LineSearchColliding(benchmark::State& state) {
  LineSearchListing(state, CollidingMacs(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_LineSearchColliding)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenlow

BENCHMARK_MAIN();
