// The counter write on arbitrary file bytes: after writing one counter,
// every other key reads as before and the written key reads the new value;
// no byte of the file is lost. The first input byte picks the key and the
// value, the rest is the file.
//
// Built by the fuzz configuration (clang, -fsanitize=fuzzer,address,undefined)
// with platform/ini/ini_text.cpp and provisioning/mac_counter.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/counter_rewrite_property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kKeys[] = {"ipc", "35XX", "hard decorder"};
  static constexpr uint32_t kValues[] = {0, 1, 42, 2000000, 0x7FFFFFFF};
  uint8_t pick = data[0];
  std::string_view key = kKeys[pick % 3];
  uint32_t value = kValues[(pick / 3) % 5];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string broken = brenlow::property::CheckCounterWrite(text, key, value);
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
