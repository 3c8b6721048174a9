// One control message on the wire: the 140-byte MessageHeader, then the
// body. Both ends build and read headers only here: the client's transport
// and the simulated devices' control servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "control/records.h"

namespace brenlow {

// A zeroed header with `command`, marker 1, `bodyLength` and `status`.
MessageHeader MakeMessageHeader(uint32_t command, uint32_t bodyLength, uint32_t status = 0);

// The header followed by the body, as one buffer.
std::vector<uint8_t> EncodeControlMessage(uint32_t command, uint32_t status, const uint8_t* body,
                                          size_t bodyLength);

// The header at the start of `bytes`, or nothing when fewer than 140 bytes
// are there.
std::optional<MessageHeader> ReadMessageHeader(const uint8_t* bytes, size_t length);

}  // namespace brenlow
