#include "line/provision.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <unordered_map>
#include <utility>

#include "line/address_plan.h"
#include "platform/text/fixed_text.h"
#include "provisioning/camera_type.h"

namespace brenlow {

namespace {

using Steady = std::chrono::steady_clock;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// One CSV line into fields; false for a quote left open.
bool SplitCsvLine(std::string_view line, std::vector<std::string>& fields) {
  fields.clear();
  std::string field;
  bool quoted = false;
  bool wasQuoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty() && !wasQuoted) {
      quoted = true;
      wasQuoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
      wasQuoted = false;
    } else {
      field += c;
    }
  }
  if (quoted) return false;
  fields.push_back(std::move(field));
  return true;
}

bool ParsePlanMac(std::string_view text, uint8_t (&mac)[6]) {
  // Six pairs of hex digits joined by ':' or '-', as --mac takes them.
  if (text.size() != 17) return false;
  const char separator = text[2];
  if (separator != ':' && separator != '-') return false;
  for (size_t i = 0; i < 6; ++i) {
    if (i > 0 && text[i * 3 - 1] != separator) return false;
    unsigned value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = text[i * 3 + j];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value * 16 + digit;
    }
    mac[i] = static_cast<uint8_t>(value);
  }
  return true;
}

enum class Column { kMac, kSerial, kModel, kCameraType, kIp };
constexpr std::array<std::pair<std::string_view, Column>, 5> kColumns{{
    {"mac", Column::kMac},
    {"serial", Column::kSerial},
    {"model", Column::kModel},
    {"cameraType", Column::kCameraType},
    {"ip", Column::kIp},
}};

bool IsIpCamera(const LineDevice& device) {
  return !device.legacy && device.entry.deviceType >= 60000 && device.entry.deviceType <= 69999;
}

}  // namespace

bool ParseProvisionPlan(std::string_view text, ProvisionPlan& plan, PlanError& error) {
  plan = ProvisionPlan{};
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Column> columns;
  std::map<std::string, size_t> macs, serials, ips;
  std::vector<std::string> fields;
  size_t number = 0;
  auto fail = [&](std::string reason) {
    error = PlanError{number, std::move(reason)};
    plan = ProvisionPlan{};
    return false;
  };
  while (!text.empty() || number == 0) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (columns.empty()) {
      if (line.empty()) return fail("no header line (mac,serial,model,cameraType,ip)");
      if (!SplitCsvLine(line, fields)) return fail("a quote is not closed");
      for (const std::string& name : fields) {
        auto it = std::find_if(kColumns.begin(), kColumns.end(),
                               [&](const auto& column) { return column.first == name; });
        if (it == kColumns.end()) return fail("unknown column: " + name);
        if (std::find(columns.begin(), columns.end(), it->second) != columns.end())
          return fail("column given twice: " + name);
        columns.push_back(it->second);
      }
      if (std::find(columns.begin(), columns.end(), Column::kMac) == columns.end())
        return fail("no mac column");
      plan.hasSerial = std::find(columns.begin(), columns.end(), Column::kSerial) != columns.end();
      continue;
    }
    if (line.empty()) continue;
    if (!SplitCsvLine(line, fields)) return fail("a quote is not closed");
    if (fields.size() != columns.size()) {
      return fail(std::to_string(fields.size()) + " fields, the header has " +
                  std::to_string(columns.size()));
    }
    ProvisionPlanRow row;
    row.line = number;
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string& value = fields[i];
      switch (columns[i]) {
        case Column::kMac: {
          if (!ParsePlanMac(value, row.mac)) return fail("not a MAC address: " + value);
          auto [it, added] = macs.emplace(Lower(FormatMac(row.mac)), number);
          if (!added) return fail("MAC " + value + " also on line " + std::to_string(it->second));
          break;
        }
        case Column::kSerial: {
          if (value.empty()) break;
          SerialNumberRequest request;
          if (!BuildSerialNumberRequest(value, request))
            return fail("serial number longer than 31 bytes in GBK or not GBK: " + value);
          auto [it, added] = serials.emplace(value, number);
          if (!added) {
            return fail("serial number " + value + " also on line " + std::to_string(it->second));
          }
          row.serial = value;
          break;
        }
        case Column::kModel: {
          if (value.empty()) break;
          ModelRequest request;
          if (!BuildModelRequest(value, request))
            return fail("model longer than 63 bytes in GBK or not GBK: " + value);
          row.model = value;
          break;
        }
        case Column::kCameraType: {
          if (value.empty()) break;
          row.cameraType = FindCameraTypeIndex(value);
          if (!row.cameraType) return fail("no such camera type: " + value);
          break;
        }
        case Column::kIp: {
          if (value.empty()) break;
          uint32_t address = 0;
          if (!ParseIpv4(value, address) || address == 0 || address == 0xffffffffu)
            return fail("not a usable IPv4 address: " + value);
          auto [it, added] = ips.emplace(FormatIpv4(address), number);
          if (!added) {
            return fail("address " + value + " also on line " + std::to_string(it->second));
          }
          row.ip = address;
          break;
        }
      }
    }
    plan.rows.push_back(std::move(row));
  }
  if (plan.rows.empty()) {
    number = 1;
    return fail("no unit: the plan has only its header");
  }
  return true;
}

std::string SerialFromMac(const uint8_t* mac) {
  char text[15];
  std::snprintf(text, sizeof text, "SN%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

ProvisionHistory::ProvisionHistory(const std::vector<RunRecord>& records) {
  for (const RunRecord& record : records) {
    if (record.begun.frontEnd != kProvisionFrontEnd) continue;
    if (record.end && record.end->result == kResultOk) {
      if (!record.end->serial.empty()) doneSerials_.insert(record.end->serial);
      if (!record.end->macAfter.empty()) {
        doneMacs_.insert(Lower(record.end->macAfter));
        doneByAfter_[Lower(record.end->macAfter)] =
            Written{Lower(record.begun.macBefore), Lower(record.end->macAfter), record.end->serial};
      }
    }
  }
  // Runs that wrote an address and never ended done, oldest first so that
  // the latest one of a device wins.
  for (const RunRecord& record : records) {
    if (record.begun.frontEnd != kProvisionFrontEnd) continue;
    if (record.end && record.end->result == kResultOk) continue;
    Written written;
    written.macBefore = Lower(record.begun.macBefore);
    for (const RunStep& step : record.steps) {
      if (step.result != kResultOk) continue;
      if (step.name == "mac-submit") written.macWritten = Lower(step.value);
      if (step.name == "serial") written.serial = step.value;
    }
    if (written.macWritten.empty() || written.macWritten == written.macBefore) continue;
    if (doneMacs_.count(written.macWritten) > 0) continue;
    byBefore_[written.macBefore] = written;
    byWritten_[written.macWritten] = written;
  }
}

bool ProvisionHistory::DoneSerial(std::string_view serial) const {
  return !serial.empty() && doneSerials_.count(std::string(serial)) > 0;
}

bool ProvisionHistory::DoneMacAfter(std::string_view mac) const {
  return doneMacs_.count(Lower(mac)) > 0;
}

std::optional<ProvisionHistory::Written> ProvisionHistory::ByMacBefore(std::string_view mac) const {
  auto it = byBefore_.find(Lower(mac));
  if (it == byBefore_.end()) return std::nullopt;
  return it->second;
}

std::optional<ProvisionHistory::Written> ProvisionHistory::DoneByMacAfter(
    std::string_view mac) const {
  auto it = doneByAfter_.find(Lower(mac));
  if (it == doneByAfter_.end()) return std::nullopt;
  return it->second;
}

std::optional<ProvisionHistory::Written> ProvisionHistory::ByMacWritten(
    std::string_view mac) const {
  auto it = byWritten_.find(Lower(mac));
  if (it == byWritten_.end()) return std::nullopt;
  return it->second;
}

std::vector<ProvisionUnit> PlanUnits(const std::optional<ProvisionPlan>& plan,
                                     const std::vector<LineDevice>& devices,
                                     const ProvisionSettings& settings,
                                     const ProvisionHistory& history) {
  std::unordered_map<uint64_t, const LineDevice*> byMac;
  for (const LineDevice& device : devices)
    byMac.emplace(MacKeyOf(device.entry.macAddress), &device);
  auto find = [&](const uint8_t* mac) -> const LineDevice* {
    auto it = byMac.find(MacKeyOf(mac));
    return it == byMac.end() ? nullptr : it->second;
  };

  auto complete = [&](ProvisionUnit& unit, const std::optional<std::string>& planSerial,
                      const std::optional<std::string>& planModel) {
    const std::string macText = FormatMac(unit.mac);
    std::optional<ProvisionHistory::Written> written = history.ByMacBefore(macText);
    if (!written) written = history.ByMacWritten(macText);
    if (!unit.found && written) {
      // Cut short after its new address took: it answers with that one.
      uint8_t mac[6];
      if (ScanMacText(written->macWritten, mac)) {
        if (const LineDevice* device = find(mac)) {
          unit.found = true;
          unit.device = *device;
        }
      }
    }
    if (planSerial) {
      unit.serial = *planSerial;
    } else if (written && !written->serial.empty() && settings.serial == SerialSource::kFromMac) {
      unit.serial = written->serial;
    } else if (settings.serial == SerialSource::kFromMac) {
      unit.serial = SerialFromMac(unit.mac);
    }
    unit.model = planModel.value_or(settings.model.value_or(std::string()));
    if (written && settings.mac == MacMode::kAuto) unit.resumeMac = written->macWritten;
    const std::string current = unit.found ? FormatMac(unit.device.entry.macAddress) : macText;
    unit.skip =
        !settings.force && (history.DoneSerial(unit.serial) || history.DoneMacAfter(current) ||
                            (!unit.found && history.DoneMacAfter(macText)));

    using namespace provision_step;
    if (unit.ip) unit.steps.push_back(kAddress);
    unit.steps.push_back(kLogin);
    if (!unit.model.empty()) unit.steps.push_back(kModel);
    if (!unit.serial.empty()) unit.steps.push_back(kSerial);
    if (settings.mac == MacMode::kAuto) unit.steps.push_back(kMac);
    if (settings.clock != ClockMode::kNone) unit.steps.push_back(kClock);
    if (unit.cameraType) unit.steps.push_back(kCameraType);
    if (settings.badPixels) unit.steps.push_back(kBadPixels);
    if (settings.reboot) {
      unit.steps.push_back(kReboot);
      unit.steps.push_back(kComeBack);
    }
  };

  std::vector<ProvisionUnit> units;
  if (plan) {
    for (const ProvisionPlanRow& row : plan->rows) {
      ProvisionUnit unit;
      std::copy(std::begin(row.mac), std::end(row.mac), unit.mac);
      unit.line = row.line;
      if (const LineDevice* device = find(row.mac)) {
        unit.found = true;
        unit.device = *device;
      }
      unit.cameraType = row.cameraType ? row.cameraType : settings.cameraType;
      unit.ip = row.ip;
      complete(unit, row.serial, row.model);
      units.push_back(std::move(unit));
    }
    return units;
  }
  std::vector<const LineDevice*> cameras;
  for (const LineDevice& device : devices) {
    if (IsIpCamera(device)) cameras.push_back(&device);
  }
  std::sort(cameras.begin(), cameras.end(), [](const LineDevice* a, const LineDevice* b) {
    return MacKeyOf(a->entry.macAddress) < MacKeyOf(b->entry.macAddress);
  });
  for (const LineDevice* device : cameras) {
    ProvisionUnit unit;
    std::copy(std::begin(device->entry.macAddress), std::end(device->entry.macAddress), unit.mac);
    unit.found = true;
    unit.device = *device;
    unit.cameraType = settings.cameraType;
    // A device that answers with an address an earlier run wrote is that
    // run's unit: it is shown by its address before, with that run's serial
    // number.
    std::optional<std::string> serial;
    std::optional<ProvisionHistory::Written> earlier = history.DoneByMacAfter(FormatMac(unit.mac));
    if (!earlier) earlier = history.ByMacWritten(FormatMac(unit.mac));
    if (earlier) {
      uint8_t before[6];
      if (ScanMacText(earlier->macBefore, before)) std::copy(before, before + 6, unit.mac);
      if (!earlier->serial.empty() && settings.serial == SerialSource::kFromMac)
        serial = earlier->serial;
    }
    complete(unit, serial, std::nullopt);
    units.push_back(std::move(unit));
  }
  return units;
}

std::string_view UnitResultName(UnitResult result) {
  switch (result) {
    case UnitResult::kDone:
      return "done";
    case UnitResult::kFailed:
      return "failed";
    case UnitResult::kSkipped:
      return "skipped";
  }
  return "failed";
}

namespace {

// A Ledger that one lock serialises, for the workers of one run.
class LockedLedger : public Ledger {
 public:
  explicit LockedLedger(Ledger& ledger) : ledger_(ledger) {}
  std::string_view Backend() const override { return ledger_.Backend(); }
  bool ServerRole(std::string& server, std::string& role, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.ServerRole(server, role, error);
  }
  bool HoldsLineCounters() const override { return ledger_.HoldsLineCounters(); }
  int SchemaVersion() const override {
    std::lock_guard lock(mutex_);
    return ledger_.SchemaVersion();
  }
  bool BeginRun(const RunBegun& begun, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.BeginRun(begun, error);
  }
  bool AddStep(std::string_view runId, const RunStep& step, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.AddStep(runId, step, error);
  }
  bool EndRun(std::string_view runId, const RunEnd& end, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.EndRun(runId, end, error);
  }
  std::optional<std::vector<RunRecord>> Records(const RecordFilter& filter,
                                                std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.Records(filter, error);
  }
  AllocationResult Allocate(const AllocationRequest& request) override {
    std::lock_guard lock(mutex_);
    return ledger_.Allocate(request);
  }
  bool RecordAllocation(const MacEntry& entry, uint32_t value, std::string_view runId,
                        std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.RecordAllocation(entry, value, runId, error);
  }
  bool RecordMacState(std::string_view mac, std::string_view state, std::string_view serial,
                      std::string_view station, std::string_view runId, std::string_view at,
                      std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.RecordMacState(mac, state, serial, station, runId, at, error);
  }
  bool FindForeignWrite(std::string_view mac, std::string_view serial, std::string_view runId,
                        std::optional<ForeignWrite>& found, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.FindForeignWrite(mac, serial, runId, found, error);
  }
  std::optional<std::map<std::string, uint64_t>> Counters(std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.Counters(error);
  }
  std::optional<std::vector<MacEntry>> AllocatedNotWritten(std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.AllocatedNotWritten(error);
  }
  std::optional<std::map<std::string, uint64_t>> RaiseCounters(
      const std::map<std::string, uint64_t>& atLeast, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.RaiseCounters(atLeast, error);
  }

 private:
  Ledger& ledger_;
  mutable std::mutex mutex_;
};

// Probe rounds while a unit waits for an answer: often enough that a unit
// that is back is seen within a fraction of a second, seldom enough that a
// cart of 200 does not flood the segment.
constexpr std::chrono::milliseconds kProbeInterval{400};

}  // namespace

// The replies of the run's search, by the MAC address each reports, and the
// probe rounds while units wait for one.
class ProvisionRun::Watch {
 public:
  explicit Watch(LineSearch& search) : search_(search) {
    search_.SetReplyObserver([this](const DeviceEntry& entry, bool, int32_t) { OnReply(entry); });
  }
  ~Watch() { search_.SetReplyObserver({}); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Sends the set-network request under the send lock.
  bool SendSetNetwork(int32_t adapter, const uint8_t* mac, const NetParams& params) {
    std::lock_guard lock(sendMutex_);
    return search_.SendSetNetwork(adapter, mac, params);
  }

  // Waits until `mac` has answered after `since` reporting `expected`, or
  // `deadline`; probes meanwhile.
  std::optional<DeviceEntry> Await(const uint8_t* mac, const ExpectedSettings& expected,
                                   Steady::time_point since, Steady::time_point deadline) {
    const uint64_t key = MacKeyOf(mac);
    std::unique_lock lock(mutex_);
    for (;;) {
      auto it = seen_.find(key);
      if (it != seen_.end() && it->second.second >= since && Reports(it->second.first, expected)) {
        return it->second.first;
      }
      const Steady::time_point now = Steady::now();
      if (now >= deadline) return std::nullopt;
      if (now >= nextProbe_) {
        nextProbe_ = now + kProbeInterval;
        lock.unlock();
        {
          std::lock_guard send(sendMutex_);
          search_.Probe(LineProtocol::kCurrent);
        }
        lock.lock();
        continue;
      }
      changed_.wait_until(lock, std::min(deadline, nextProbe_));
    }
  }

  // Whether `mac` answered after `since`.
  bool AnsweredSince(const uint8_t* mac, Steady::time_point since) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(MacKeyOf(mac));
    return it != seen_.end() && it->second.second >= since;
  }

 private:
  void OnReply(const DeviceEntry& entry) {
    {
      std::lock_guard lock(mutex_);
      seen_[MacKeyOf(entry.macAddress)] = {entry, Steady::now()};
    }
    changed_.notify_all();
  }

  LineSearch& search_;
  std::mutex sendMutex_;  // one thread at a time sends through the search
  std::mutex mutex_;      // guards seen_ and nextProbe_
  std::condition_variable changed_;
  std::unordered_map<uint64_t, std::pair<DeviceEntry, Steady::time_point>> seen_;
  Steady::time_point nextProbe_{};
};

ProvisionRun::ProvisionRun(ProvisionEnvironment environment, ProvisionSettings settings)
    : env_(std::move(environment)), settings_(std::move(settings)) {
  if (env_.ledger) lockedLedger_ = std::make_unique<LockedLedger>(*env_.ledger);
  watch_ = std::make_unique<Watch>(env_.search);
  if (settings_.jobs == 0) settings_.jobs = 1;
}

ProvisionRun::~ProvisionRun() = default;

std::vector<UnitOutcome> ProvisionRun::Run(const std::vector<ProvisionUnit>& units,
                                           const Progress& progress,
                                           const std::atomic<bool>* cancel) {
  std::vector<std::optional<UnitOutcome>> outcomes(units.size());
  std::mutex reportMutex;
  auto report = [&](size_t index, UnitOutcome outcome) {
    std::lock_guard lock(reportMutex);
    outcome.index = index;
    if (progress) progress(outcome);
    outcomes[index] = std::move(outcome);
  };
  std::vector<size_t> pending;
  for (size_t i = 0; i < units.size(); ++i) {
    const ProvisionUnit& unit = units[i];
    if (!unit.skip) {
      pending.push_back(i);
      continue;
    }
    UnitOutcome outcome;
    outcome.mac = FormatMac(unit.mac);
    outcome.serial = unit.serial;
    outcome.model = unit.model;
    if (unit.found) {
      outcome.macAfter = FormatMac(unit.device.entry.macAddress);
      outcome.ip = ReadText(unit.device.entry.netParams.ipAddress);
    }
    outcome.result = UnitResult::kSkipped;
    outcome.message = "done before";
    report(i, std::move(outcome));
  }

  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (;;) {
      if (cancel && cancel->load()) return;
      const size_t n = next.fetch_add(1);
      if (n >= pending.size()) return;
      report(pending[n], RunUnit(units[pending[n]]));
    }
  };
  const size_t jobs = std::min(settings_.jobs, std::max<size_t>(pending.size(), 1));
  std::vector<std::thread> threads;
  for (size_t j = 1; j < jobs; ++j) threads.emplace_back(worker);
  worker();
  for (std::thread& thread : threads) thread.join();

  std::vector<UnitOutcome> ended;
  for (auto& outcome : outcomes) {
    if (outcome) ended.push_back(std::move(*outcome));
  }
  return ended;
}

UnitOutcome ProvisionRun::RunUnit(const ProvisionUnit& unit) {
  namespace step = provision_step;
  const Steady::time_point start = Steady::now();
  UnitOutcome out;
  out.mac = FormatMac(unit.mac);
  out.serial = unit.serial;
  out.model = unit.model;
  auto finish = [&](UnitResult result, std::string_view failedStep, std::string message) {
    out.result = result;
    if (result == UnitResult::kFailed) {
      out.step = std::string(failedStep);
      out.message = std::move(message);
    }
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
    return out;
  };
  if (!unit.found) return finish(UnitResult::kFailed, step::kSearch, "not found");
  if (unit.device.legacy) {
    return finish(UnitResult::kFailed, step::kSearch, "a legacy device: not provisioned here");
  }
  const DeviceEntry& entry = unit.device.entry;
  out.macAfter = FormatMac(entry.macAddress);
  out.ip = ReadText(entry.netParams.ipAddress);
  if (!lockedLedger_) {
    return finish(UnitResult::kFailed, step::kRecord,
                  "no production record: " + env_.unavailable + "; nothing was sent");
  }

  RunContext context = env_.context;
  context.frontEnd = std::string(kProvisionFrontEnd);
  RunRecorder recorder(lockedLedger_.get(), std::string(), lockedLedger_->HoldsLineCounters(),
                       context, env_.now);
  if (!recorder.Begin(out.ip, out.macAfter)) {
    return finish(UnitResult::kFailed, step::kRecord,
                  recorder.RecordError() + "; nothing was sent");
  }

  // The address first: every later step talks to the unit there.
  LegacyDeviceInfo info = ToLegacyDeviceInfo(entry);
  if (unit.ip && FormatIpv4(*unit.ip) != out.ip) {
    const std::string ipText = FormatIpv4(*unit.ip);
    NetParams params = entry.netParams;
    WriteText(params.ipAddress, ipText);
    const Steady::time_point sent = Steady::now();
    bool verified = false;
    std::string message;
    if (!watch_->SendSetNetwork(unit.device.adapter, entry.macAddress, params)) {
      message = "its adapter is no longer open";
    } else {
      ExpectedSettings expected;
      expected.ipAddress = ipText;
      verified =
          watch_->Await(entry.macAddress, expected, sent, sent + settings_.addressWait).has_value();
      if (!verified) {
        message = "not verified: no answer with " + ipText + " within " +
                  std::to_string(settings_.addressWait.count() / 1000) + " s";
      }
    }
    recorder.Step(step::kAddress, ipText, message, verified);
    if (!verified) {
      recorder.End(false, RunEnd{{}, out.macAfter, {}, {}, {}, {}});
      return finish(UnitResult::kFailed, step::kAddress, message);
    }
    out.ip = ipText;
    WriteText(info.ipAddress, ipText);
  }

  InitSessionOptions options = env_.session;
  options.recorder = &recorder;
  std::string macAfter = out.macAfter;
  std::string_view failedStep;
  std::string failure;
  {
    InitSession session(info, options);
    auto failed = [&](std::string_view name, std::string_view message) {
      failedStep = name;
      failure = std::string(message);
      if (!session.LastReason().empty()) failure += " (" + session.LastReason() + ")";
      return false;
    };
    const bool ok = [&] {
      InitSession::Opening opening = session.Open();
      if (!opening.message.empty()) return failed(step::kLogin, opening.message);
      if (!recorder.Begun()) return failed(step::kRecord, recorder.RecordError());
      if (!unit.model.empty()) {
        std::string_view message = session.SubmitModel(unit.model);
        if (message != kMsgSetSucceeded) return failed(step::kModel, message);
      }
      if (!unit.serial.empty()) {
        std::string_view message = session.SubmitSerialNumber(unit.serial);
        if (message != kMsgSetSucceeded) return failed(step::kSerial, message);
      }
      if (settings_.mac == MacMode::kAuto) {
        std::string macText;
        if (unit.resumeMac) {
          macText = *unit.resumeMac;
        } else {
          MacAllocation allocation;
          {
            std::lock_guard lock(allocateMutex_);
            allocation = session.AllocateMac();
          }
          if (!allocation.message.empty()) {
            std::string message(allocation.message);
            if (!allocation.reason.empty()) message += " (" + allocation.reason + ")";
            return failed(step::kMac, message);
          }
          if (!allocation.macText)
            return failed(step::kMac, "this class of device has no address format");
          if (!session.LastReason().empty()) return failed(step::kMac, kMsgMacAllocationFailed);
          macText = *allocation.macText;
        }
        std::string_view message = session.SubmitMac(macText);
        if (message != kMsgSetSucceeded) return failed(step::kMac, message);
        macAfter = Lower(macText);
      }
      if (settings_.clock != ClockMode::kNone) {
        std::string_view message =
            settings_.clock == ClockMode::kUtc ? session.SetClockUtc() : session.SetClockLocal();
        if (!message.empty()) return failed(step::kClock, message);
      }
      if (unit.cameraType) {
        std::string_view message = session.SubmitCameraType(*unit.cameraType, nullptr);
        if (message != kMsgCameraTypeSet) return failed(step::kCameraType, message);
      }
      if (settings_.badPixels) {
        std::string_view message = session.CorrectBadPixels();
        if (message != kMsgBadPixelsCorrected) return failed(step::kBadPixels, message);
      }
      if (!settings_.reboot) return true;
      std::string_view message = session.Reboot();
      if (message != kMsgRebootSubmitted) return failed(step::kReboot, message);
      return true;
    }();

    if (ok && settings_.reboot) {
      // Come back: the unit answers a search with the MAC and address it
      // was given, and over the control connection with the model and
      // serial number it was given.
      const Steady::time_point rebooted = Steady::now();
      const Steady::time_point deadline = rebooted + settings_.comeBack;
      uint8_t expectedMac[6];
      ScanMacText(macAfter, expectedMac);
      ExpectedSettings expected;
      expected.ipAddress = out.ip;
      Steady::time_point since = rebooted;
      std::string verdict = "no answer with " + macAfter + " at " + out.ip + " within " +
                            std::to_string(settings_.comeBack.count() / 1000) + " s";
      bool back = false;
      while (!back) {
        if (!watch_->Await(expectedMac, expected, since, deadline)) {
          if (Lower(out.macAfter) != macAfter &&
              watch_->AnsweredSince(entry.macAddress, rebooted)) {
            verdict = "came back with its old MAC " + out.macAfter + ", not " + macAfter;
          }
          break;
        }
        since = Steady::now();
        InitSessionOptions checkOptions = env_.session;
        checkOptions.recorder = nullptr;
        LegacyDeviceInfo now = info;
        WriteText(now.macText, macAfter);
        InitSession check(now, checkOptions);
        InitSession::Opening opening = check.Open();
        if (!opening.message.empty() || !opening.deviceInfoRead) {
          // Answering searches but not yet serving: ask again while there is time.
          verdict = !opening.message.empty() ? std::string(opening.message)
                                             : "the device information could not be read";
          if (Steady::now() >= deadline) break;
          continue;
        }
        if (!unit.model.empty() && opening.model != unit.model) {
          verdict = "model " + opening.model + ", not " + unit.model;
          break;
        }
        if (!unit.serial.empty() && opening.serialNumber != unit.serial) {
          verdict = "serial number " + opening.serialNumber + ", not " + unit.serial;
          break;
        }
        back = true;
        verdict.clear();
      }
      recorder.Step(step::kComeBack, macAfter + " " + out.ip, verdict, back);
      if (!back) {
        failedStep = step::kComeBack;
        failure = verdict;
      } else {
        out.macAfter = macAfter;
      }
    }
    const bool succeeded = session.FinishRun(failedStep.empty());
    if (failedStep.empty() && !succeeded) {
      failedStep = step::kRecord;
      failure = recorder.RecordError();
    }
  }
  if (!settings_.reboot) out.macAfter = macAfter;
  if (!failedStep.empty()) return finish(UnitResult::kFailed, failedStep, failure);
  return finish(UnitResult::kDone, {}, {});
}

}  // namespace brenlow
