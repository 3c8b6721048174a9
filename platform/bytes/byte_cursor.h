// Checked reading and writing of wire bytes.
//
// ByteReader and ByteWriter walk a buffer front to back. Every read and
// write first checks that enough bytes remain; one that does not fit does
// nothing, returns false and marks the cursor failed, so a parser can run a
// sequence of reads and test `Ok()` once at the end. Records are plain
// trivially copyable structs and move in and out with memcpy only. Integers
// of the discovery and control formats are little-endian and go through
// LoadLe / StoreLe; those of the standard network headers (ARP) are
// big-endian and go through LoadBe / StoreBe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace brenlow {

// Little-endian integer at `p` (no alignment needed).
template <typename T>
T LoadLe(const uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U value = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<U>(value | (static_cast<U>(p[i]) << (8 * i)));
  return static_cast<T>(value);
}

// Stores `value` little-endian at `p` (no alignment needed).
template <typename T>
void StoreLe(uint8_t* p, T value) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  const U bits = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Big-endian (network order) integer at `p` (no alignment needed).
template <typename T>
T LoadBe(const uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<U>((value << 8) | p[i]);
  return static_cast<T>(value);
}

// Stores `value` big-endian at `p` (no alignment needed).
template <typename T>
void StoreBe(uint8_t* p, T value) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  const U bits = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i)
    p[i] = static_cast<uint8_t>(bits >> (8 * (sizeof(T) - 1 - i)));
}

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t Position() const { return position_; }
  size_t Remaining() const { return size_ - position_; }
  bool Ok() const { return ok_; }
  // The bytes from the current position on (not consumed).
  const uint8_t* Here() const { return data_ + position_; }

  // Moves to an absolute offset; fails beyond the end.
  bool Seek(size_t offset) { return Check(offset <= size_) && (position_ = offset, true); }
  bool Skip(size_t count) { return Take(count) != nullptr; }

  bool ReadBytes(void* destination, size_t count) {
    const uint8_t* from = Take(count);
    if (from == nullptr) return false;
    if (count > 0) std::memcpy(destination, from, count);
    return true;
  }

  // A trivially copyable record, copied whole.
  template <typename T>
  bool ReadRecord(T& record) {
    static_assert(std::is_trivially_copyable_v<T>);
    return ReadBytes(&record, sizeof record);
  }

  template <typename T>
  bool ReadLe(T& value) {
    const uint8_t* from = Take(sizeof(T));
    if (from == nullptr) return false;
    value = LoadLe<T>(from);
    return true;
  }

  template <typename T>
  bool ReadBe(T& value) {
    const uint8_t* from = Take(sizeof(T));
    if (from == nullptr) return false;
    value = LoadBe<T>(from);
    return true;
  }

  // True (and consumed) when the next bytes equal `expected`; a mismatch
  // consumes nothing and does not mark the cursor failed.
  bool Match(const void* expected, size_t count) {
    if (Remaining() < count || std::memcmp(Here(), expected, count) != 0) return false;
    position_ += count;
    return true;
  }

  // True when the next `count` bytes are all zero; consumes them when so.
  bool ZeroBytes(size_t count) {
    if (Remaining() < count) return Check(false);
    for (size_t i = 0; i < count; ++i) {
      if (data_[position_ + i] != 0) return false;
    }
    position_ += count;
    return true;
  }

 private:
  bool Check(bool fits) {
    if (!fits) ok_ = false;
    return fits;
  }
  const uint8_t* Take(size_t count) {
    if (!Check(count <= Remaining())) return nullptr;
    const uint8_t* from = data_ + position_;
    position_ += count;
    return from;
  }

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  ByteWriter(uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t Position() const { return position_; }
  size_t Remaining() const { return size_ - position_; }
  bool Ok() const { return ok_; }

  bool Seek(size_t offset) { return Check(offset <= size_) && (position_ = offset, true); }

  bool WriteBytes(const void* source, size_t count) {
    uint8_t* to = Take(count);
    if (to == nullptr) return false;
    if (count > 0) std::memcpy(to, source, count);
    return true;
  }

  bool WriteZeros(size_t count) {
    uint8_t* to = Take(count);
    if (to == nullptr) return false;
    if (count > 0) std::memset(to, 0, count);
    return true;
  }

  template <typename T>
  bool WriteRecord(const T& record) {
    static_assert(std::is_trivially_copyable_v<T>);
    return WriteBytes(&record, sizeof record);
  }

  template <typename T>
  bool WriteLe(T value) {
    uint8_t* to = Take(sizeof(T));
    if (to == nullptr) return false;
    StoreLe<T>(to, value);
    return true;
  }

  template <typename T>
  bool WriteBe(T value) {
    uint8_t* to = Take(sizeof(T));
    if (to == nullptr) return false;
    StoreBe<T>(to, value);
    return true;
  }

 private:
  bool Check(bool fits) {
    if (!fits) ok_ = false;
    return fits;
  }
  uint8_t* Take(size_t count) {
    if (!Check(count <= Remaining())) return nullptr;
    uint8_t* to = data_ + position_;
    position_ += count;
    return to;
  }

  uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace brenlow
