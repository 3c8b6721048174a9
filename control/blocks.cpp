/*
 * Reads and writes fixed-width text fields inside raw byte blocks. BlockTextAt and PutBlockText do
 * the bounds checks and the copying through a byte cursor, and the named accessors only choose the
 * offset and width for them.
 */
#include "control/blocks.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes/byte_cursor.h"

namespace brenlow {

std::string BlockTextAt(const uint8_t* block, size_t size, size_t offset, size_t width) {
  ByteReader reader(block, size);
  if (!reader.Seek(offset)) return {};
  // Bounds the NUL search by both field and block: with width 32 and 8 bytes left, at most 8 are
  // read, so an unterminated text cannot run past the block.
  const size_t limit = std::min(width, reader.Remaining());
  const char* start = reinterpret_cast<const char*>(reader.Here());
  const void* nul = std::memchr(start, 0, limit);
  return std::string(start,
                     nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : limit);
}

bool PutBlockText(uint8_t* block, size_t size, size_t offset, size_t width, std::string_view text) {
  ByteWriter writer(block, size);
  // Checked before the first write, so a field that does not fit leaves the block untouched.
  if (!writer.Seek(offset) || writer.Remaining() < width) return false;
  writer.WriteZeros(width);
  // Writing the zeros moved the cursor to the field's end; go back so the text lands at its start
  // and the rest stays zero.
  writer.Seek(offset);
  return writer.WriteBytes(text.data(), std::min(text.size(), width));
}

std::string NetworkConfigGateway(const uint8_t* block, size_t size) {
  // One byte less than the field, so even a field without a NUL yields at most 31 bytes.
  return BlockTextAt(block, size, kNetworkConfigGatewayOffset, kNetworkConfigGatewayWidth - 1);
}

bool SetNetworkConfigGateway(uint8_t* block, size_t size, std::string_view gateway) {
  return PutBlockText(block, size, kNetworkConfigGatewayOffset, kNetworkConfigGatewayWidth,
                      gateway);
}

std::string DeviceInfoModel(const uint8_t* block, size_t size) {
  return BlockTextAt(block, size, kDeviceInfoModelOffset, kDeviceInfoModelWidth);
}

std::string DeviceInfoSerialNumber(const uint8_t* block, size_t size) {
  // The block size serves as the width, so only a NUL or the end of the block stops the text.
  return BlockTextAt(block, size, kDeviceInfoSerialOffset, size);
}

bool SetDeviceInfoTexts(uint8_t* block, size_t size, std::string_view model,
                        std::string_view serialNumber) {
  auto cut = [](std::string_view text, size_t width) {
    // Leaves room for the NUL: a 40-character model is cut to 31 and the field's last byte stays
    // zero.
    return text.substr(0, std::min(text.size(), width - 1));
  };
  return PutBlockText(block, size, kDeviceInfoModelOffset, kDeviceInfoModelWidth,
                      cut(model, kDeviceInfoModelWidth)) &&
         PutBlockText(block, size, kDeviceInfoSerialOffset, kDeviceInfoSerialWidth,
                      cut(serialNumber, kDeviceInfoSerialWidth));
}

}  // namespace brenlow
