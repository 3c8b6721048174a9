/*
 * Allocates and submits factory addresses while keeping a ledger of them. Without a recorder both
 * entry points pass straight to the plain allocator functions. With one, an allocation either
 * takes its number from the ledger or takes it from the counter file and records it afterwards. A
 * submission asks the ledger about other devices before sending and records the outcome after. A
 * missing ledger stops a submission, but not an allocation from the counter file.
 */
#include "provisioning/recorded_mac.h"

#include <cctype>
#include <cstdio>
#include <optional>

#include "control/server.h"

namespace brenlow {
namespace {

// Inverts MacCounterKey by trying each class, so the key strings stay in one place. A new class
// must be added to this list, or its key gets an empty address.
std::optional<MacClass> ClassOfKey(std::string_view key) {
  for (MacClass macClass : {MacClass::kIpc, MacClass::k35XX, MacClass::kHardDecoder}) {
    if (MacCounterKey(macClass) == key) return macClass;
  }
  return std::nullopt;
}

// The ledger's address format: the counter file's, by counter key.
std::string FormatForKey(std::string_view key, uint32_t value) {
  std::optional<MacClass> macClass = ClassOfKey(key);
  if (!macClass) return {};
  return FormatFactoryMac(*macClass, value).value_or(std::string());
}

// Ignores letter case, because the same address may be written with either. Empty texts never
// match, so an empty address cannot skip the ledger query. The casts matter: tolower is undefined
// for negative char values.
bool SameMac(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Recovers the counter value by parsing the address, then formatting the value again and
// comparing.
std::optional<uint32_t> CounterValueOfMac(MacClass macClass, std::string_view mac) {
  std::optional<uint32_t> limit = MacCounterLimit(macClass);
  if (!limit || mac.size() != 17) return std::nullopt;
  unsigned high = 0, middle = 0, low = 0;
  char tail = 0;
  std::string text(mac);
  // A fourth conversion means leftover text: "0A:5C:E1:1:02:03x" has 17 characters but yields 4.
  if (std::sscanf(text.c_str(), "0A:5C:E1:%2x:%2x:%2x%c", &high, &middle, &low, &tail) != 3) {
    return std::nullopt;
  }
  // The formatter puts a digit 2 before the high byte's hex digit. "0A:5C:E1:27:a1:1f" gives 0x27
  // - 0x20 = 7, so the value is 0x07a11f = 499999, the last one below the limit.
  if (macClass == MacClass::k35XX) {
    if (high < 0x20) return std::nullopt;
    high -= 0x20;
  }
  uint32_t value = (high << 16) | (middle << 8) | low;
  // Formatting again refuses what sscanf tolerates, such as upper-case hex digits or one-digit
  // bytes.
  if (value >= *limit || FormatFactoryMac(macClass, value) != text) return std::nullopt;
  return value;
}

// `reason` carries ledger trouble only; a refusal by the counter file stays in the returned
// MacAllocation.
MacAllocation AllocateRecordedMac(RunRecorder* recorder, const MacCounterFiles& files,
                                  int32_t deviceType, bool connected, std::string& reason) {
  reason.clear();
  if (recorder == nullptr) return AllocateMac(files, deviceType, connected);

  std::optional<MacClass> macClass = MacClassOf(deviceType, connected);
  // A device without a class falls through to AllocateMac, which words the refusal.
  if (recorder->LineCounters() && macClass) {
    std::optional<uint32_t> limit = MacCounterLimit(*macClass);
    if (!limit) return {};  // hard decoder: no addresses, as with the counter file
    Ledger* ledger = recorder->ledger();
    // There is no fallback to the counter file, which would hand out a number the ledger did not
    // choose.
    if (ledger == nullptr) {
      reason = "MAC ledger unavailable: " + recorder->Unavailable();
      return {std::nullopt, kMsgMacAllocationFailed, {}};
    }
    AllocationRequest request{std::string(MacCounterKey(*macClass)),
                              *limit,
                              &FormatForKey,
                              recorder->Context().station,
                              recorder->RunId(),
                              recorder->Now()};
    AllocationResult result = ledger->Allocate(request);
    switch (result.outcome) {
      case AllocationResult::Outcome::kAllocated:
        return {result.mac, {}, {}};
      case AllocationResult::Outcome::kLimitReached:
        return {std::nullopt, kMsgMacLimitReached, {}};
      case AllocationResult::Outcome::kFailed:
        break;
    }
    reason = "MAC ledger: " + result.reason;
    return {std::nullopt, kMsgMacAllocationFailed, {}};
  }

  // The station's counter file is the counter; the ledger records what it
  // handed out.
  MacAllocation allocation = AllocateMac(files, deviceType, connected);
  // Refusals, a reached limit and the hard decoder class bring no address, so there is nothing to
  // record.
  if (!allocation.macText || !macClass) return allocation;
  Ledger* ledger = recorder->ledger();
  std::string error;
  if (ledger == nullptr) {
    error = recorder->Unavailable();
  } else {
    MacEntry entry{*allocation.macText, std::string(MacCounterKey(*macClass)),
                   recorder->Context().station, recorder->Now()};
    // AllocateMac built this text from a value below the limit, so parsing gives that same value
    // back.
    uint32_t value = CounterValueOfMac(*macClass, *allocation.macText).value_or(0);
    if (ledger->RecordAllocation(entry, value, recorder->RunId(), error)) return allocation;
  }
  // The counter file has already moved on, so the address is still handed out and the gap is only
  // reported.
  reason = "allocation of " + *allocation.macText + " not recorded: " + error;
  recorder->NoteFault(reason);
  return allocation;
}

std::string_view SubmitRecordedMac(RunRecorder* recorder, server& connection,
                                   std::string_view macText, std::string_view serial,
                                   std::string& reason) {
  reason.clear();
  if (recorder == nullptr) return SubmitMac(connection, std::string(macText));
  Ledger* ledger = recorder->ledger();
  if (ledger == nullptr) {
    reason = "MAC ledger unavailable, nothing sent: " + recorder->Unavailable();
    return kMsgSetMacFailed;
  }
  std::optional<ForeignWrite> foreign;
  std::string error;
  // A device that already holds the address is the unit it was written to:
  // sending it again changes nothing.
  if (SameMac(macText, recorder->MacBefore())) {
    // nothing to ask
  } else if (!ledger->FindForeignWrite(macText, serial, recorder->RunId(), foreign, error)) {
    reason = "MAC ledger cannot be asked, nothing sent: " + error;
    return kMsgSetMacFailed;
  }
  if (foreign) {
    reason = "MAC " + std::string(macText) + " was written to the device with serial number \"" +
             foreign->serial + "\" at station " + foreign->station + " on " + foreign->at +
             "; nothing sent";
    return kMsgSetMacFailed;
  }
  std::string_view message = SubmitMac(connection, std::string(macText));
  // kMacFailed also covers a text SubmitMac never sent because it did not fit the request.
  std::string_view state = message == kMsgSetSucceeded ? kMacWritten : kMacFailed;
  // The send is already over, so a failed record changes `reason` but not the message about the
  // device.
  if (!ledger->RecordMacState(macText, state, serial, recorder->Context().station,
                              recorder->RunId(), recorder->Now(), error)) {
    reason =
        "MAC " + std::string(macText) + " " + std::string(state) + ", but not recorded: " + error;
    recorder->NoteFault(reason);
  }
  return message;
}

}  // namespace brenlow
