// End-to-end benchmark of a mixed segment in the namespace lab: 1,000
// current-protocol devices and 100 legacy ones, of which 20 have no control
// listener and 20 accept the connection and never answer. This program, in
// the pc side, opens the veth end with the libpcap backend and the system's
// Discovery with legacy gateway lookups on, sends one combined search and
// waits for the rows, then ends the search as the CLI does (waiting for the
// lookups already started).
//
// Prints `name: value unit` lines: rows listed, replies lost, legacy rows
// with a gateway, the time from the last reply sent to the last
// current-protocol row, the time from the search to the last row, and last
// the time from the search to the end of every lookup. Needs root; exits 77
// where namespaces cannot be created.
//
//   bench_lab_mixed_discovery [--devsim PATH]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/lab_bench_support.h"
#include "devices/device_table.h"
#include "discovery/discovery.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/pcap_backend.h"
#include "tests/support/namespace_lab.h"

namespace {

using namespace brenlow;
using brenlow::testing::LabSide;
using brenlow::testing::NamespaceLab;
using brenlow::testing::Subprocess;
using Clock = std::chrono::steady_clock;

constexpr size_t kCurrent = 1000, kLegacy = 100, kNoListener = 20, kSilent = 20;

using brenlow::bench::CreateLab;
using brenlow::bench::EnterPcSide;
using brenlow::bench::Field;
using brenlow::bench::QuietMessenger;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string devsim = BRENLOW_DEVSIM;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--devsim") == 0) devsim = argv[i + 1];
  }
  int exitCode = 0;
  std::unique_ptr<NamespaceLab> lab = CreateLab("lab_mixed_discovery", exitCode);
  if (!lab) return exitCode;
  const std::string interface = lab->Interface(LabSide::kDev);
  // The devices' addresses (10.83.16.0/20) are all local on the devices side,
  // so each control server is reachable at its own address.
  if (lab->Exec(LabSide::kDev, {"ip", "route", "add", "local", "10.83.16.0/20", "dev", "lo"}) !=
      0) {
    std::fprintf(stderr, "lab_mixed_discovery: cannot route the devices' addresses\n");
    return 1;
  }
  // Three simulators on the devices side: the working devices, the legacy
  // ones without a listener, the legacy ones that never answer.
  std::vector<std::unique_ptr<Subprocess>> groups;
  groups.push_back(lab->Spawn(
      LabSide::kDev, {devsim, "--interface", interface, "--count", std::to_string(kCurrent),
                      "--legacy-count", std::to_string(kLegacy - kNoListener - kSilent),
                      "--first-ip", "10.83.16.1", "--first-mac", "02:83:01:00:00:00", "--report"}));
  groups.push_back(
      lab->Spawn(LabSide::kDev, {devsim, "--interface", interface, "--count", "0", "--legacy-count",
                                 std::to_string(kNoListener), "--no-listen", "--first-ip",
                                 "10.83.24.1", "--first-mac", "02:83:02:00:00:00", "--report"}));
  groups.push_back(
      lab->Spawn(LabSide::kDev, {devsim, "--interface", interface, "--count", "0", "--legacy-count",
                                 std::to_string(kSilent), "--fault", "any:silent", "--first-ip",
                                 "10.83.25.1", "--first-mac", "02:83:03:00:00:00", "--report"}));
  for (auto& group : groups) {
    std::optional<std::string> ready = group->ReadLine(std::chrono::seconds(120));
    if (!ready || !ready->starts_with("ready ")) {
      std::fprintf(stderr, "lab_mixed_discovery: devsim did not start: %s\n",
                   ready.value_or("(nothing)").c_str());
      return 1;
    }
  }
  PcapPacketLibrary library;
  AdapterTable adapters{};
  if (!EnterPcSide("lab_mixed_discovery", lab->Namespace(LabSide::kPc), library, adapters)) {
    return 1;
  }
  QuietMessenger messenger;
  DeviceTable table;
  std::mutex mutex;  // guards the times and counts below
  Clock::time_point lastCurrentRow{}, lastRow{};
  size_t legacyRows = 0, withGateway = 0;
  Discovery discovery(library, adapters, messenger,
                      [&](const DeviceEntry& entry, const ReplyDetails& details) {
                        if (!table.AddDevice(entry)) return;
                        std::lock_guard lock(mutex);
                        lastRow = Clock::now();
                        if (details.kind == ReplyKind::kCurrent) {
                          lastCurrentRow = lastRow;
                        } else {
                          ++legacyRows;
                          if (!ReadText(entry.netParams.gateway).empty()) ++withGateway;
                        }
                      });
  LegacyLookupConfig lookups;
  lookups.credentials = [] { return Credentials{}; };
  discovery.EnableLegacyLookups(std::move(lookups));
  discovery.OpenCapture(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const size_t total = kCurrent + kLegacy;
  const Clock::time_point search = Clock::now();
  discovery.SendCombinedSearch();
  // Every simulator reports once its replies are out; keep the latest send.
  unsigned long long lastSentNs = 0;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline && table.Count() < total) {
    for (auto& group : groups) {
      while (std::optional<std::string> line = group->ReadLine(std::chrono::milliseconds(5))) {
        if (line->starts_with("sent "))
          lastSentNs = std::max(lastSentNs, Field(*line, "last_sent_ns").value_or(0));
      }
    }
  }
  discovery.CloseCapture(Discovery::PendingLookups::kFinish);
  const Clock::time_point closed = Clock::now();
  for (auto& group : groups) {
    group->Signal(SIGTERM);
    group->Wait();
  }

  std::lock_guard lock(mutex);
  const double lastSent = static_cast<double>(lastSentNs) / 1e6;
  const double lastCurrent =
      std::chrono::duration<double, std::milli>(lastCurrentRow.time_since_epoch()).count();
  std::printf("devices: %zu devices\n", total);
  std::printf("rows listed: %zu rows\n", table.Count());
  std::printf("replies lost: %zu replies\n", total - table.Count());
  std::printf("legacy rows: %zu rows\n", legacyRows);
  std::printf("legacy rows with a gateway: %zu rows\n", withGateway);
  std::printf("last reply sent to last current-protocol row: %.2f ms\n", lastCurrent - lastSent);
  std::printf("search to last row: %.1f ms\n", Ms(lastRow - search));
  std::printf("search to every lookup ended: %.1f ms\n", Ms(closed - search));
  return 0;
}
