// Texts that sit inside blocks the catalogue otherwise moves as opaque
// bytes: the gateway of the network configuration and the model and serial
// number of the device information. The PC reads them here and a simulated
// device writes them here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/records.h"

namespace brenlow {

inline constexpr size_t kNetworkConfigGatewayWidth = 32;
inline constexpr size_t kDeviceInfoModelWidth = 32;   // the model field at offset 0
inline constexpr size_t kDeviceInfoSerialWidth = 32;  // as a device writes it

// The text from `offset` up to the first NUL, `width` bytes or the block's
// end, whichever comes first; empty when the block ends before `offset`.
std::string BlockTextAt(const uint8_t* block, size_t size, size_t offset, size_t width);
// Zeroes `width` bytes at `offset` and copies the text into them, cut to
// `width` bytes. False, changing nothing, when the field does not fit.
bool PutBlockText(uint8_t* block, size_t size, size_t offset, size_t width, std::string_view text);

// The gateway of a network configuration block, at most 31 bytes (a
// NetParams field with its NUL).
std::string NetworkConfigGateway(const uint8_t* block, size_t size);
bool SetNetworkConfigGateway(uint8_t* block, size_t size, std::string_view gateway);

// The model (32-byte field at 0) and the serial number (from 32 to the end
// of the block) of a device information block.
std::string DeviceInfoModel(const uint8_t* block, size_t size);
std::string DeviceInfoSerialNumber(const uint8_t* block, size_t size);
// Writes both as zero-padded 32-byte fields with their NUL (each cut to 31).
bool SetDeviceInfoTexts(uint8_t* block, size_t size, std::string_view model,
                        std::string_view serialNumber);

}  // namespace brenlow
