// The devsim executable's JSON configuration:
//
// {
//   "generate": { "count": 10, "legacyCount": 2, "firstIp": "10.83.1.1",
//                 "subnetMask": "255.255.0.0", "gateway": "10.83.0.254",
//                 "dnsServer": "10.83.0.253", "firstMac": "02:83:00:00:00:01",
//                 "deviceType": 60001, "legacyDeviceType": 60500,
//                 "user": "admin", "password": "80461" },
//   "devices": [
//     { "protocol": "current" | "legacy", "name": "IPC-1",
//       "mac": "02:83:00:00:01:00", "ip": "10.83.2.1", "mask": "255.255.0.0",
//       "gateway": "10.83.0.254", "dns": "10.83.0.253", "type": 60001,
//       "aux1": 0, "aux2": 0, "version": "V5.1.0", "auxName": "", "auxText": "",
//       "user": "admin", "password": "80461", "indexCount": 4, "summaryType": 60001,
//       "model": "IPC-60001", "serial": "SN0001", "macText": "",
//       "listen": true, "controlPort": 5198, "rebootMs": 2000,
//       "replyDelayMs": 0, "replyCount": 1, "entriesPerFrame": 3,
//       "acceptLegacyChangeIp": false,
//       "applyDelayMs": 0,            // take a new address this long after the frame
//       "ignoreAddressChange": false, // accept the frame, keep the address
//       "faults": [ { "command": "0xff000047" | 4278190151 | "any",
//                     "fault": "delay", "value": 0, "delayMs": 3000 } ] }
//   ]
// }
//
// Both parts are optional; generated devices come first. Every device field
// is optional except "mac" and "ip"; defaults are MakeDevice's.
#pragma once

#include <string>
#include <vector>

#include "devsim/device_config.h"

namespace brenlow::devsim {

// False with a readable reason in `error` when the text is not a valid
// configuration.
bool ParseJsonConfig(const std::string& text, std::vector<DeviceConfig>& devices,
                     std::string& error);

// A fault rule in the command-line form COMMAND:FAULT[:VALUE[:DELAY_MS]],
// COMMAND being "any" or a code such as 0xff000047.
bool ParseFaultRule(const std::string& text, FaultRule& rule, std::string& error);

}  // namespace brenlow::devsim
