// A listed device as the search prints it in JSON: the object of --json and
// --csv, and the line of --ndjson.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "line/line_search.h"

namespace brenlow::cli {

nlohmann::ordered_json DeviceJson(const LineDevice& device);

// DeviceJson(device).dump(), written field by field without building the
// object (twelve keyed values, each allocated): a search of thousands of
// devices otherwise spends most of its writer's time on that object. Texts
// that need escaping or a UTF-8 check go through the library's own string
// dump, so the line is the same byte for byte.
std::string DeviceJsonLine(const LineDevice& device);

}  // namespace brenlow::cli
