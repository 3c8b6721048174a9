// devsim's JSON configuration on arbitrary text: the parse either fails
// with a reason or yields devices, never anything else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devsim/json_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<brenlow::devsim::DeviceConfig> devices;
  std::string error;
  const bool parsed = brenlow::devsim::ParseJsonConfig(text, devices, error);
  if (!parsed && error.empty()) __builtin_trap();  // a refusal always says why
  return 0;
}
