// The checked byte cursor: every read and write stops at the buffer's end,
// marks the cursor failed and leaves the destination as it was.
#include "platform/bytes/byte_cursor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace brenlow {
namespace {

// The signed cases check that the top bit survives: fe ff ff ff must load as -2, not as a large
// positive number. Loading from offset 2 takes the bytes 34 12 and gives 0x1234.
TEST(LittleEndianTest, LoadAndStoreUseLowByteFirst) {
  const uint8_t bytes[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(LoadLe<uint32_t>(bytes), 0x12345678u);
  EXPECT_EQ(LoadLe<int32_t>(bytes), 0x12345678);
  const uint8_t minusTwo[4] = {0xfe, 0xff, 0xff, 0xff};
  EXPECT_EQ(LoadLe<int32_t>(minusTwo), -2);
  EXPECT_EQ(LoadLe<uint16_t>(bytes + 2), 0x1234u);

  uint8_t out[4] = {};
  StoreLe<int32_t>(out, -2);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(minusTwo, minusTwo + 4));
  StoreLe<uint32_t>(out, 0xff00001d);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x1d, 0x00, 0x00, 0xff}));
}

// The same values with the bytes reversed. The signed load is 16 bits wide here, so ff fe must be
// sign-extended to compare equal to -2.
TEST(BigEndianTest, LoadAndStoreUseHighByteFirst) {
  const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(LoadBe<uint32_t>(bytes), 0x12345678u);
  EXPECT_EQ(LoadBe<uint16_t>(bytes + 2), 0x5678u);
  const uint8_t minusTwo[2] = {0xff, 0xfe};
  EXPECT_EQ(LoadBe<int16_t>(minusTwo), -2);

  uint8_t out[4] = {};
  StoreBe<uint32_t>(out, 0xff00001d);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xff, 0x00, 0x00, 0x1d}));
  StoreBe<uint16_t>(out, 0x0806);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 2), (std::vector<uint8_t>{0x08, 0x06}));
}

// A value that does not fit is refused whole: after two of five bytes, a four-byte write leaves
// the last three at zero and does not fill them with its first part.
TEST(BigEndianTest, CursorReadsAndWritesNetworkOrderAndStopsAtTheEnd) {
  uint8_t buffer[5] = {};
  ByteWriter writer(buffer, sizeof buffer);
  EXPECT_TRUE(writer.WriteBe<uint16_t>(0x0102));
  EXPECT_FALSE(writer.WriteBe<uint32_t>(0x03040506));  // 3 bytes left
  EXPECT_FALSE(writer.Ok());
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{1, 2, 0, 0, 0}));

  const uint8_t bytes[5] = {0xc0, 0xa8, 0x01, 0x0a, 0x99};
  ByteReader reader(bytes, sizeof bytes);
  uint32_t address = 0;
  EXPECT_TRUE(reader.ReadBe(address));
  EXPECT_EQ(address, 0xc0a8010au);
  // One byte is left and two are wanted, so the variable must keep this start value.
  uint16_t rest = 0x7777;
  EXPECT_FALSE(reader.ReadBe(rest));
  EXPECT_EQ(rest, 0x7777u);
  EXPECT_FALSE(reader.Ok());
}

// A successful match consumes what it compared: 7 bytes less 4 for the word leaves 3, and "ab"
// leaves 1. Reading exactly up to the end is not a failure.
TEST(ByteReaderTest, ReadsInOrderUntilTheEnd) {
  const uint8_t bytes[7] = {1, 0, 0, 0, 'a', 'b', 'c'};
  ByteReader reader(bytes, sizeof bytes);
  uint32_t word = 0;
  EXPECT_TRUE(reader.ReadLe(word));
  EXPECT_EQ(word, 1u);
  EXPECT_EQ(reader.Remaining(), 3u);
  EXPECT_TRUE(reader.Match("ab", 2));
  EXPECT_FALSE(reader.Match("x", 1));  // a mismatch consumes nothing and is no failure
  EXPECT_TRUE(reader.Ok());
  char last = 0;
  EXPECT_TRUE(reader.ReadRecord(last));
  EXPECT_EQ(last, 'c');
  EXPECT_EQ(reader.Remaining(), 0u);
  EXPECT_TRUE(reader.Ok());
}

// The failed read does not move the position, and seeking still works on a failed cursor. Position
// 3, just past the last byte, is a valid target although nothing can be read there; 4 is not.
TEST(ByteReaderTest, ShortReadFailsAndLeavesDestination) {
  const uint8_t bytes[3] = {9, 9, 9};
  ByteReader reader(bytes, sizeof bytes);
  uint32_t word = 0x55;
  EXPECT_FALSE(reader.ReadLe(word));
  EXPECT_EQ(word, 0x55u);
  EXPECT_FALSE(reader.Ok());
  EXPECT_EQ(reader.Position(), 0u);
  EXPECT_FALSE(reader.Seek(4));
  EXPECT_TRUE(reader.Seek(3));
  EXPECT_FALSE(reader.Skip(1));
}

// The stated size of 100 is ignored for a null pointer, so later reads fail and never touch
// memory.
TEST(ByteReaderTest, NullBufferHoldsNothing) {
  ByteReader reader(nullptr, 100);
  EXPECT_EQ(reader.Remaining(), 0u);
  uint8_t b = 7;
  EXPECT_FALSE(reader.ReadRecord(b));
  EXPECT_FALSE(reader.ZeroBytes(1));
}

// The second call meets the bytes 1 and 0. It consumes neither and does not mark the cursor
// failed, so a caller can go on from position 2.
TEST(ByteReaderTest, ZeroBytesChecksAndConsumes) {
  const uint8_t bytes[4] = {0, 0, 1, 0};
  ByteReader reader(bytes, sizeof bytes);
  EXPECT_TRUE(reader.ZeroBytes(2));
  EXPECT_FALSE(reader.ZeroBytes(2));
  EXPECT_EQ(reader.Position(), 2u);
  EXPECT_TRUE(reader.Ok());
}

TEST(ByteWriterTest, WritesUntilTheEndAndRefusesMore) {
  std::array<uint8_t, 6> buffer;
  // A non-zero filler tells bytes never written from the zero that WriteZeros puts down.
  buffer.fill(0xEE);
  ByteWriter writer(buffer.data(), buffer.size());
  EXPECT_TRUE(writer.WriteLe<uint16_t>(0x0201));
  EXPECT_TRUE(writer.WriteZeros(1));
  EXPECT_TRUE(writer.WriteBytes("xy", 2));
  EXPECT_FALSE(writer.WriteLe<uint16_t>(0xffff));  // one byte left
  EXPECT_FALSE(writer.Ok());
  EXPECT_EQ(buffer, (std::array<uint8_t, 6>{0x01, 0x02, 0x00, 'x', 'y', 0xEE}));
  // 2 + 1 + 2 bytes were written, so 5 is the last free slot. Going there and writing works even
  // after the refused write.
  EXPECT_TRUE(writer.Seek(5));
  EXPECT_TRUE(writer.WriteRecord(uint8_t{7}));
  EXPECT_EQ(buffer[5], 7);
  EXPECT_FALSE(writer.Seek(7));
}

}  // namespace
}  // namespace brenlow
