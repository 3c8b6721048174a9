// The counter read on arbitrary file bytes: never crashes, and a value it
// hands out is one a rewrite gives back.
//
// Built by the fuzz configuration (clang, -fsanitize=fuzzer,address,undefined)
// with platform/ini/ini_text.cpp and provisioning/mac_counter.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "provisioning/mac_counter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"ipc", "35XX", "hard decorder"}) {
    brenlow::CounterRead read = brenlow::ReadCounter(text, key);
    if (read.status == brenlow::CounterRead::Status::kValue) {
      if (read.value > brenlow::kMacCounterMax) std::abort();
      // Writing the same value back reads the same.
      brenlow::CounterRead again =
          brenlow::ReadCounter(brenlow::WriteCounter(text, key, read.value), key);
      if (again.status != brenlow::CounterRead::Status::kValue || again.value != read.value) {
        std::abort();
      }
    } else if (brenlow::ParseCounterValue(read.stored)) {
      std::abort();  // refused a value the strict parse accepts
    }
  }
  return 0;
}
