/*
 * Turns a plan file or a search result into the list of units to provision; nothing is sent from
 * here. ParseProvisionPlan checks the CSV text line by line and gives either a complete plan or
 * one error and an empty plan. ProvisionHistory condenses the production records into finished
 * serial numbers and addresses, and into runs that wrote an address without finishing. PlanUnits
 * joins plan rows or found cameras with that history, which has to be built first, and settles
 * each unit's device, serial number, skip flag and steps.
 */
#include "line/provision_plan.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "line/address_plan.h"
#include "provisioning/camera_type.h"
#include "provisioning/init_session.h"

namespace brenlow {

namespace {

// One CSV line into fields; false for a quote left open.
bool SplitCsvLine(std::string_view line, std::vector<std::string>& fields) {
  // The caller has already cut the text at line breaks, so a quoted field cannot span two lines.
  // Example: a,"b ""c""", gives three fields: a, then b "c", then an empty one.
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
      // A quote is special only as the first character of a field; further on in an unquoted
      // field, as in 5"x, it is kept as text.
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
  // No comma follows the last field, so it is added here; a line that ends in a comma gets a final
  // empty field.
  fields.push_back(std::move(field));
  return true;
}

// On false, `mac` may already hold the leading bytes, so it must not be used.
bool ParsePlanMac(std::string_view text, uint8_t (&mac)[6]) {
  // Six pairs of hex digits joined by ':' or '-', as --mac takes them.
  if (text.size() != 17) return false;
  const char separator = text[2];
  if (separator != ':' && separator != '-') return false;
  for (size_t i = 0; i < 6; ++i) {
    // Separators sit at 2, 5, 8, 11 and 14, and each must equal the first: an address that mixes
    // ':' and '-' is refused.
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
// Header names must match these exactly, case included.
constexpr std::array<std::pair<std::string_view, Column>, 5> kColumns{{
    {"mac", Column::kMac},
    {"serial", Column::kSerial},
    {"model", Column::kModel},
    {"cameraType", Column::kCameraType},
    {"ip", Column::kIp},
}};

// Asked only when there is no plan; a plan row takes the device with its MAC address whatever its
// type.
bool IsIpCamera(const LineDevice& device) {
  return !device.legacy && device.entry.deviceType >= 60000 && device.entry.deviceType <= 69999;
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool ParseProvisionPlan(std::string_view text, ProvisionPlan& plan, PlanError& error) {
  plan = ProvisionPlan{};
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Column> columns;
  std::map<std::string, size_t> macs, serials, ips;
  std::vector<std::string> fields;
  size_t number = 0;
  // Reads `number` by reference, so the error carries the line being read, and empties the plan so
  // that no rows from before the error remain.
  auto fail = [&](std::string reason) {
    error = PlanError{number, std::move(reason)};
    plan = ProvisionPlan{};
    return false;
  };
  while (!text.empty() || number == 0) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // npos + 1 wraps to 0 and would hand back the same text for ever, so the rest is set empty
    // when no line break is left.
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
    // After this check fields[i] exists for each column i.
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
          // Keyed by the parsed address, so 00-1A-2B-3C-4D-5E and 00:1a:2b:3c:4d:5e clash. emplace
          // keeps the earlier entry, whose line goes into the message.
          auto [it, added] = macs.emplace(AsciiLower(FormatMac(row.mac)), number);
          if (!added) return fail("MAC " + value + " also on line " + std::to_string(it->second));
          break;
        }
        case Column::kSerial: {
          if (value.empty()) break;
          // Built only to learn whether the text fits; the request is dropped and the text kept.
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
          // Checked for length like the serial number, but not for duplicates, since many units
          // may share a model.
          ModelRequest request;
          if (!BuildModelRequest(value, request))
            return fail("model longer than 63 bytes in GBK or not GBK: " + value);
          row.model = value;
          break;
        }
        case Column::kCameraType: {
          if (value.empty()) break;
          row.cameraType = FindCameraTypeIndex(value);
          // Tests whether an index is present, not its value, so index 0 is accepted.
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
    // Points the error at the header instead of the last line read.
    number = 1;
    return fail("no unit: the plan has only its header");
  }
  return true;
}

std::string SerialFromMac(const uint8_t* mac) {
  // Two letters, twelve digits and the closing null make 15 bytes: 00:1a:2b:3c:4d:5e gives
  // SN001A2B3C4D5E.
  char text[15];
  std::snprintf(text, sizeof text, "SN%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

// Takes two passes because all finished addresses must be known before unfinished runs are judged:
// the run that completed an address can come later in the records than the one that first wrote
// it.
ProvisionHistory::ProvisionHistory(const std::vector<RunRecord>& records) {
  for (const RunRecord& record : records) {
    if (record.begun.frontEnd != kProvisionFrontEnd) continue;
    if (record.end && record.end->result == kResultOk) {
      if (!record.end->serial.empty()) doneSerials_.insert(record.end->serial);
      if (!record.end->macAfter.empty()) {
        doneMacs_.insert(AsciiLower(record.end->macAfter));
        doneByAfter_[AsciiLower(record.end->macAfter)] =
            Written{AsciiLower(record.begun.macBefore), AsciiLower(record.end->macAfter),
                    record.end->serial};
      }
    }
  }
  // Runs that wrote an address and never ended done, oldest first so that
  // the latest one of a device wins.
  for (const RunRecord& record : records) {
    if (record.begun.frontEnd != kProvisionFrontEnd) continue;
    if (record.end && record.end->result == kResultOk) continue;
    Written written;
    written.macBefore = AsciiLower(record.begun.macBefore);
    for (const RunStep& step : record.steps) {
      // Only steps recorded as ok count; if one occurs more than once, its last ok value is kept.
      if (step.result != kResultOk) continue;
      if (step.name == "mac-submit") written.macWritten = AsciiLower(step.value);
      if (step.name == "serial") written.serial = step.value;
    }
    if (written.macWritten.empty() || written.macWritten == written.macBefore) continue;
    // Run 1 writes B and is cut short, run 2 writes B again and ends ok: run 1 is then settled and
    // dropped here.
    if (doneMacs_.count(written.macWritten) > 0) continue;
    // Filed under both addresses, because the device may answer with either. Later entries
    // overwrite earlier ones, so the caller must pass the records oldest first; nothing here sorts
    // them.
    byBefore_[written.macBefore] = written;
    byWritten_[written.macWritten] = written;
  }
}

bool ProvisionHistory::DoneSerial(std::string_view serial) const {
  // A unit planned without a serial number is judged by its MAC address alone.
  return !serial.empty() && doneSerials_.count(std::string(serial)) > 0;
}

bool ProvisionHistory::DoneMacAfter(std::string_view mac) const {
  return doneMacs_.count(AsciiLower(mac)) > 0;
}

std::optional<ProvisionHistory::Written> ProvisionHistory::ByMacBefore(std::string_view mac) const {
  auto it = byBefore_.find(AsciiLower(mac));
  if (it == byBefore_.end()) return std::nullopt;
  return it->second;
}

std::optional<ProvisionHistory::Written> ProvisionHistory::DoneByMacAfter(
    std::string_view mac) const {
  auto it = doneByAfter_.find(AsciiLower(mac));
  if (it == doneByAfter_.end()) return std::nullopt;
  return it->second;
}

std::optional<ProvisionHistory::Written> ProvisionHistory::ByMacWritten(
    std::string_view mac) const {
  auto it = byWritten_.find(AsciiLower(mac));
  if (it == byWritten_.end()) return std::nullopt;
  return it->second;
}

std::vector<ProvisionUnit> PlanUnits(const std::optional<ProvisionPlan>& plan,
                                     const std::vector<LineDevice>& devices,
                                     const ProvisionSettings& settings,
                                     const ProvisionHistory& history) {
  // Points into `devices`, while the units get copies. If two entries share a MAC address, emplace
  // keeps the first.
  std::unordered_map<uint64_t, const LineDevice*> byMac;
  for (const LineDevice& device : devices)
    byMac.emplace(MacKeyOf(device.entry.macAddress), &device);
  auto find = [&](const uint8_t* mac) -> const LineDevice* {
    auto it = byMac.find(MacKeyOf(mac));
    return it == byMac.end() ? nullptr : it->second;
  };

  // Fills in the rest of a unit. The caller must already have set mac, found, device, cameraType
  // and ip, which the lookups and the step list read.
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
    // The plan's serial number wins. Next comes the one the unfinished run wrote, ahead of
    // deriving one: if a unit was numbered from A and then moved to B, a row naming B would
    // otherwise derive a second number from B.
    if (planSerial) {
      unit.serial = *planSerial;
    } else if (written && !written->serial.empty() && settings.serial == SerialSource::kFromMac) {
      unit.serial = written->serial;
    } else if (settings.serial == SerialSource::kFromMac) {
      unit.serial = SerialFromMac(unit.mac);
    }
    unit.model = planModel.value_or(settings.model.value_or(std::string()));
    if (written && settings.mac == MacMode::kAuto) unit.resumeMac = written->macWritten;
    // Differs from unit.mac when the unit was found under an address that an earlier run wrote.
    const std::string current = unit.found ? FormatMac(unit.device.entry.macAddress) : macText;
    // A found unit is judged by the address it answers with now, a missing one also by the address
    // it was planned under. Example with serial numbers taken from the MAC address: a done run
    // moved A to B, so a row naming A finds no device, but SerialFromMac(A) is among the done
    // serial numbers and the unit is skipped.
    unit.skip =
        !settings.force && (history.DoneSerial(unit.serial) || history.DoneMacAfter(current) ||
                            (!unit.found && history.DoneMacAfter(macText)));

    using namespace provision_step;
    // The order of these pushes is the order of the steps. The entries are views of constants, so
    // they stay valid as long as the unit does.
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
      // The row's type wins over the settings even when its index is 0, since only presence is
      // tested.
      unit.cameraType = row.cameraType ? row.cameraType : settings.cameraType;
      unit.ip = row.ip;
      complete(unit, row.serial, row.model);
      units.push_back(std::move(unit));
    }
    // Devices that were found but are not named in the plan are left out.
    return units;
  }
  std::vector<const LineDevice*> cameras;
  for (const LineDevice& device : devices) {
    if (IsIpCamera(device)) cameras.push_back(&device);
  }
  // Makes the order of the units independent of the order in which the devices were found.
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
      // Only unit.mac goes back to the address before; unit.device keeps the current one. If an
      // unfinished run moved A to B, `complete` looks up A and finds B to resume; after a done
      // run, the current address B marks the unit as done.
      if (ScanMacText(earlier->macBefore, before)) std::copy(before, before + 6, unit.mac);
      if (!earlier->serial.empty() && settings.serial == SerialSource::kFromMac)
        serial = earlier->serial;
    }
    // The earlier serial number is passed as if a plan had given it, so `complete` does not derive
    // another.
    complete(unit, serial, std::nullopt);
    units.push_back(std::move(unit));
  }
  return units;
}

}  // namespace brenlow
