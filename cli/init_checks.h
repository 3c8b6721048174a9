// The checks of what init and provision write to a device, made before the
// first request goes out so that a bad value sends nothing at all. Each
// prints its error on stderr and returns false (exit 2).
#pragma once

#include <optional>
#include <string>

#include "cli/cli.h"

namespace brenlow::cli {

// --model: at most 63 bytes in GBK, every character one GBK holds.
bool CheckModel(Environment& env, const std::string& model);

// --camera-type: an index into the camera type table or a type's name;
// `index` is set to the type's index.
bool CheckCameraType(Environment& env, const std::string& text, std::optional<int>& index);

// --counter-file and --create-counter. A counter file named on purpose must
// be there: a mistyped path would count from 0 again and hand out addresses
// already written to cameras. Only the default file beside the program, or
// one named with --create-counter, starts at 0 when missing.
bool CheckCounterFile(Environment& env, const std::optional<std::string>& counterFile,
                      bool createCounter);

}  // namespace brenlow::cli
