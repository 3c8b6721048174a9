// End-to-end discovery benchmark in the namespace lab: the devsim executable
// plays N devices (10,000 by default) on the devices side; this program, in
// the pc side, opens the veth end with the libpcap backend and the system's
// Discovery, broadcasts one search probe and waits for the rows.
//
// Prints `name: value unit` lines: devices, replies sent, rows listed,
// replies lost (missing rows), pcap drops, and last the time from the last
// reply sent (devsim's report, CLOCK_MONOTONIC) to the last row added.
// Needs root (network namespaces, raw capture); exits 77 where namespaces
// cannot be created.
//
//   bench_lab_discovery [--count N] [--devsim PATH]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bench/lab_bench_support.h"
#include "devices/device_table.h"
#include "discovery/discovery.h"
#include "platform/velmor_ex/pcap_backend.h"
#include "tests/support/namespace_lab.h"

namespace {

using namespace brenlow;
using brenlow::testing::LabSide;
using brenlow::testing::NamespaceLab;
using Clock = std::chrono::steady_clock;

using brenlow::bench::CreateLab;
using brenlow::bench::EnterPcSide;
using brenlow::bench::Field;
using brenlow::bench::QuietMessenger;

}  // namespace

int main(int argc, char** argv) {
  size_t count = 10000;
  std::string devsim = BRENLOW_DEVSIM;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--devsim") == 0) devsim = argv[i + 1];
  }

  int exitCode = 0;
  std::unique_ptr<NamespaceLab> lab = CreateLab("lab_discovery", exitCode);
  if (!lab) return exitCode;
  std::unique_ptr<brenlow::testing::Subprocess> devices =
      lab->Spawn(LabSide::kDev, {devsim, "--interface", lab->Interface(LabSide::kDev), "--count",
                                 std::to_string(count), "--first-ip", "10.83.1.1", "--report"});
  std::optional<std::string> ready = devices->ReadLine(std::chrono::seconds(120));
  if (!ready || !ready->starts_with("ready ")) {
    std::fprintf(stderr, "lab_discovery: devsim did not start: %s\n",
                 ready.value_or("(nothing)").c_str());
    return 1;
  }

  // Everything from here on (capture thread included) lives in the pc side.
  PcapPacketLibrary library;
  AdapterTable adapters{};
  if (!EnterPcSide("lab_discovery", lab->Namespace(LabSide::kPc), library, adapters)) return 1;
  QuietMessenger messenger;
  DeviceTable table;
  std::mutex mutex;  // guards lastRow
  Clock::time_point lastRow{};
  Discovery discovery(library, adapters, messenger,
                      [&](const DeviceEntry& entry, const ReplyDetails&) {
                        if (!table.AddDevice(entry)) return;
                        std::lock_guard lock(mutex);
                        lastRow = Clock::now();
                      });
  discovery.OpenCapture(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // One search. A probe lost on a link that has just come up is sent again,
  // and that is reported.
  unsigned long long sent = 0, lastSentNs = 0;
  int probes = 0;
  while (sent == 0 && probes < 5) {
    discovery.SendSearchProbe();
    ++probes;
    auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end && sent < count) {
      std::optional<std::string> line = devices->ReadLine(std::chrono::milliseconds(200));
      if (!line || !line->starts_with("sent ")) continue;
      sent = Field(*line, "total").value_or(sent);
      lastSentNs = Field(*line, "last_sent_ns").value_or(lastSentNs);
    }
  }
  // Rows still arriving: wait until all are listed or none came for 2 s.
  size_t rows = table.Count();
  auto quietSince = Clock::now();
  while (rows < count && Clock::now() - quietSince < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t now = table.Count();
    if (now != rows) quietSince = Clock::now();
    rows = now;
  }
  CaptureStats stats;
  library.Statistics(adapters.adapters[0], stats);
  discovery.CloseCapture();
  devices->Signal(SIGTERM);
  devices->Wait();

  double latencyMs;
  {
    std::lock_guard lock(mutex);
    long long lastRowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(lastRow.time_since_epoch()).count();
    latencyMs = (static_cast<double>(lastRowNs) - static_cast<double>(lastSentNs)) / 1e6;
  }
  std::printf("devices: %zu devices\n", count);
  std::printf("probes sent: %d probes\n", probes);
  std::printf("replies sent: %llu frames\n", sent);
  std::printf("rows listed: %zu rows\n", rows);
  std::printf("replies lost: %zu replies\n", count - rows);
  std::printf("pcap dropped: %llu frames\n",
              static_cast<unsigned long long>(stats.dropped + stats.interfaceDropped));
  std::printf("last reply sent to last row added: %.2f ms\n", latencyMs);
  return 0;
}
