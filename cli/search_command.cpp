// search: the main window's search over every chosen adapter, with
// expected devices and conflicts (line/line_search.h), printed as text,
// JSON, NDJSON or CSV; and the search for the MAC at an address that init
// and lens record as the MAC before.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "appsettings/credential_settings.h"
#include "cli/capture_files.h"
#include "cli/cli.h"
#include "cli/command_support.h"
#include "cli/device_json.h"
#include "cli/device_line_writer.h"
#include "cli/line_support.h"
#include "cli/printing_messenger.h"
#include "devices/device_table.h"
#include "devices/records.h"
#include "line/conflict_tracker.h"
#include "line/line_search.h"
#include "platform/text/csv.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow::cli {

namespace {

using Json = nlohmann::ordered_json;

LineProtocol ToLineProtocol(SearchProtocol protocol) {
  switch (protocol) {
    case SearchProtocol::kCurrent:
      return LineProtocol::kCurrent;
    case SearchProtocol::kLegacy:
      return LineProtocol::kLegacy;
    case SearchProtocol::kBoth:
      break;
  }
  return LineProtocol::kBoth;
}

void PrintDevices(std::ostream& out, OutputFormat format, const std::vector<LineDevice>& found) {
  switch (format) {
    case OutputFormat::kNdjson:
      break;  // written as listed
    case OutputFormat::kText:
      // The six columns of the main window's list, tab-separated; a device
      // with a conflict gets a seventh: "!" and the conflicts. A device's
      // texts are escaped so they can never add a column or a line.
      for (const LineDevice& device : found) {
        auto texts = DeviceRowTexts(device.entry);
        for (size_t i = 0; i < texts.size(); ++i)
          out << (i ? "\t" : "") << EscapeTextField(texts[i]);
        if (!device.conflicts.empty()) out << "\t!" << Joined(device.conflicts, ",");
        out << '\n';
      }
      break;
    case OutputFormat::kJson: {
      Json array = Json::array();
      for (const LineDevice& device : found) array.push_back(DeviceJson(device));
      out << array.dump(2) << '\n';
      break;
    }
    case OutputFormat::kCsv: {
      // A header line with the JSON keys, also when nothing was found;
      // conflicts joined by ";".
      bool first = true;
      const Json header = DeviceJson(LineDevice{});
      for (const auto& item : header.items()) {
        out << (first ? "" : ",") << item.key();
        first = false;
      }
      out << '\n';
      for (const LineDevice& device : found) {
        first = true;
        const Json row = DeviceJson(device);
        for (const auto& item : row.items()) {
          const Json& value = item.value();
          std::string text;
          if (value.is_string()) {
            text = value.get<std::string>();
          } else if (value.is_array()) {
            text = Joined(device.conflicts, ";");
          } else {
            text = value.dump();
          }
          out << (first ? "" : ",") << CsvField(text);
          first = false;
        }
        out << '\n';
      }
      break;
    }
  }
  out.flush();
}

// A device's text for a diagnostic line: anything but printable ASCII
// shows as '?', so a forged reply cannot move the terminal's cursor.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return text;
}

// Why a legacy device's gateway stayed empty, the replies dropped by a full
// list, and the frames each adapter's capture dropped (devices that
// answered may be missing), on stderr.
void ReportSearchNotes(Environment& env, LineSearch& search, const std::vector<LineDevice>& found) {
  for (const LineDevice& device : found) {
    if (device.gatewayNote.empty()) continue;
    env.err << "brenlow-cli: gateway of " << FormatMac(device.entry.macAddress) << " ("
            << Printable(ReadText(device.entry.netParams.ipAddress))
            << ") not read: " << device.gatewayNote << '\n';
  }
  if (size_t dropped = search.Dropped()) {
    env.err << "brenlow-cli: search: " << dropped << " replies dropped beyond "
            << kMaxDevicesPerSearch << " devices\n";
  }
  for (int32_t adapter : search.OpenAdapters()) {
    if (const uint64_t frames = search.Captures().DroppedFrames(adapter)) {
      env.err << "brenlow-cli: search: the capture on "
              << AdapterName(search.Adapters().adapters[adapter]) << " dropped " << frames
              << " frames; devices that answered may be missing\n";
    }
  }
  env.err.flush();
}

// The conflicts, one line each on stderr.
void ReportConflicts(Environment& env, const std::vector<LineDevice>& devices) {
  std::map<std::string, std::vector<std::string>> duplicate;
  for (const LineDevice& device : devices) {
    if (device.conflicts.empty()) continue;
    const std::string mac = FormatMac(device.entry.macAddress);
    const std::string ip = GbkToUtf8(ReadText(device.entry.netParams.ipAddress));
    for (const std::string& conflict : device.conflicts) {
      if (conflict == kConflictDuplicateIp) duplicate[ip].push_back(mac);
      if (conflict == kConflictPcAddress) {
        env.err << "brenlow-cli: conflict pc-address: " << mac << " uses " << EscapeTextField(ip)
                << ", an address of this PC\n";
      }
      if (conflict == kConflictMultipleAdapters) {
        env.err << "brenlow-cli: conflict multiple-adapters: " << mac << " answers on "
                << Joined(device.adapters, ", ") << '\n';
      }
      if (conflict == kConflictDuplicateMac) {
        env.err << "brenlow-cli: conflict duplicate-mac: " << mac << " answers as ip "
                << EscapeTextField(ip) << " and as ip "
                << EscapeTextField(GbkToUtf8(ReadText(device.otherAnswer->netParams.ipAddress)))
                << ": two devices share this MAC\n";
      }
    }
  }
  for (const auto& [ip, macs] : duplicate) {
    env.err << "brenlow-cli: conflict duplicate-ip: " << EscapeTextField(ip) << " is used by "
            << Joined(macs, ", ") << '\n';
  }
}

}  // namespace

int RunSearch(const SearchOptions& options, Environment& env) {
  std::chrono::milliseconds wait;
  if (!CheckWait(env, "--wait", options.waitSeconds, wait)) return kExitUsage;
  LineExpectation expect;
  expect.count = options.expect;
  if (options.expectMacs && !ReadMacFile(env, "--expect-macs", *options.expectMacs, expect.macs)) {
    return kExitUsage;
  }
  Credentials credentials;
  if (!ResolveCredentials(options.login, env, credentials)) return kExitUsage;

  FrameCapture capture(env);
  if (!capture.Open(options.pcap)) return kExitUsage;
  PrintingMessenger printer(env.out);
  LineMessenger messenger(printer);
  const bool lookups = !options.noGatewayLookup && env.settings.LegacyGatewayLookup();
  LineSearch search(capture.Env().library, messenger, SearchOptionsFor(credentials, env, lookups));
  if (std::optional<int> failed = OpenAdapters(env, search, messenger, options.adapters))
    return *failed;
  // --ndjson: each device's line as it is listed, written off the capture
  // threads.
  std::optional<DeviceLineWriter> lines;
  if (options.format == OutputFormat::kNdjson) {
    lines.emplace(env.out, DeviceJsonLine);
    search.SetDeviceObserver([&lines](const LineDevice& device) { lines->Add(device); });
  }
  LineSearchResult result = search.Run(ToLineProtocol(options.protocol), wait, expect);
  // Gateway lookups already started end (within their own time-outs) before
  // the results are printed; every device that answered is listed.
  search.Close(Discovery::PendingLookups::kFinish);
  if (lines) lines->Finish();  // every device's line before the summary

  // Moved out, not copied: the search is done with them.
  std::vector<LineDevice> found = search.TakeDevices();
  const size_t conflicted = FindConflicts(found, search.Adapters());
  PrintDevices(env.out, options.format, found);
  if (options.format == OutputFormat::kNdjson) {
    Json missing = Json::array();
    for (uint64_t key : result.missing) missing.push_back(MacOf(key));
    Json summary{{"devices", found.size()},
                 {"missing", missing},
                 {"conflicts", conflicted},
                 {"rounds", result.rounds},
                 {"elapsedMs", result.elapsed.count()}};
    env.out << Json{{"summary", summary}}.dump() << '\n';
    env.out.flush();
  }
  ReportConflicts(env, found);
  ReportSearchNotes(env, search, found);

  if (!expect.Empty() && !result.complete) {
    for (uint64_t key : result.missing) env.err << "brenlow-cli: missing " << MacOf(key) << '\n';
    if (result.shortfall > 0) {
      env.err << "brenlow-cli: " << result.shortfall << " device(s) short of the " << *expect.count
              << " expected\n";
    }
    return Fail(env, kExitFailed, "incomplete after " + SecondsText(options.waitSeconds) + " s");
  }
  if (found.empty()) {
    return Fail(env, kExitFailed,
                "no device answered within " + SecondsText(options.waitSeconds) + " s");
  }
  if (options.failOnConflict && conflicted > 0) {
    return Fail(env, kExitConflict, std::to_string(conflicted) + " device(s) with a conflict");
  }
  return kExitOk;
}

}  // namespace brenlow::cli
