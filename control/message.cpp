/*
 * Builds and reads the fixed header that frames each control message. Encoding sizes one buffer
 * for header and body, then writes them in that order through a single cursor.
 */
#include "control/message.h"

#include "platform/bytes/byte_cursor.h"

namespace brenlow {

MessageHeader MakeMessageHeader(uint32_t command, uint32_t bodyLength, uint32_t status) {
  // Value-initialisation zeroes the padding too, so no stray memory reaches the wire.
  MessageHeader header{};
  header.command = command;
  header.marker = kHeaderMarker;
  header.bodyLength = bodyLength;
  header.reserved = 0;
  header.status = status;
  return header;
}

std::vector<uint8_t> EncodeControlMessage(uint32_t command, uint32_t status, const uint8_t* body,
                                          size_t bodyLength) {
  std::vector<uint8_t> bytes(kMessageHeaderSize + bodyLength);
  ByteWriter writer(bytes.data(), bytes.size());
  writer.WriteRecord(MakeMessageHeader(command, static_cast<uint32_t>(bodyLength), status));
  writer.WriteBytes(body, bodyLength);
  return bytes;
}

std::optional<MessageHeader> ReadMessageHeader(const uint8_t* bytes, size_t length) {
  ByteReader reader(bytes, length);
  MessageHeader header;
  // Only the length is checked; marker and bodyLength come back as received, so the caller must
  // limit bodyLength before reading a body.
  if (!reader.ReadRecord(header)) return std::nullopt;
  return header;
}

}  // namespace brenlow
