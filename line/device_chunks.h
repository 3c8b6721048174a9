// The storage of a device list: devices in chunks, each allocated once
// with its room and never moved, so that the list grows without copying
// the devices it holds (100,000 rows in the window are never copied while
// the operator works) and a device's address stays put while it is listed.
// Room reserved ahead (a line search that knows how many devices to expect)
// is one chunk of that size, which a finished search moves out whole.
//
// Chunks fill in order, so row i lives in the chunk whose room covers it;
// later chunks grow with the list, from 256 to 16,384 devices.
//
// Not thread-safe: its owner serialises every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace brenlow {

template <typename T>
class Chunks {
 public:
  static constexpr size_t kFirstChunk = 256;
  static constexpr size_t kLargestChunk = 16384;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }

  // A new element at the end, value-initialised, in room made before it
  // (a chunk of its own when the room is used up).
  T& emplace_back() {
    if (size_ == capacity_) AddChunk(std::clamp(size_, kFirstChunk, kLargestChunk));
    std::vector<T>& chunk = chunks_[ChunkOf(size_)];
    T& added = chunk.emplace_back();
    ++size_;
    return added;
  }

  void push_back(T value) { emplace_back() = std::move(value); }

  T& operator[](size_t i) {
    const size_t chunk = ChunkOf(i);
    return chunks_[chunk][i - starts_[chunk]];
  }
  const T& operator[](size_t i) const {
    const size_t chunk = ChunkOf(i);
    return chunks_[chunk][i - starts_[chunk]];
  }

  // Room for `count` elements in all.
  void reserve(size_t count) {
    if (count > capacity_) AddChunk(count - capacity_);
  }
  // Drops every element and every chunk.
  void clear() {
    chunks_.clear();
    starts_.clear();
    size_ = capacity_ = 0;
  }

  // The chunk that the next element goes into, or null when there is no
  // room left: what a caller makes present ahead of a burst.
  const std::vector<T>* Filling() const {
    if (size_ == capacity_) return nullptr;
    return &chunks_[ChunkOf(size_)];
  }

  // The elements moved into one vector (the whole chunk when it is the
  // only one); the chunks are then empty.
  std::vector<T> TakeVector() {
    std::vector<T> taken;
    if (chunks_.size() == 1) {
      taken = std::move(chunks_.front());
    } else {
      taken.reserve(size_);
      for (std::vector<T>& chunk : chunks_) {
        for (T& element : chunk) taken.push_back(std::move(element));
      }
    }
    clear();
    return taken;
  }
  // A copy of the elements in one vector.
  std::vector<T> CopyVector() const {
    std::vector<T> copy;
    copy.reserve(size_);
    for (const std::vector<T>& chunk : chunks_) copy.insert(copy.end(), chunk.begin(), chunk.end());
    return copy;
  }

 private:
  void AddChunk(size_t room) {
    // Both allocations before anything changes: a failed one leaves the
    // chunks as they were.
    std::vector<T> chunk;
    chunk.reserve(room);
    starts_.reserve(starts_.size() + 1);
    chunks_.push_back(std::move(chunk));
    starts_.push_back(capacity_);
    capacity_ += room;
  }
  // The chunk whose room holds element `i` (< capacity_).
  size_t ChunkOf(size_t i) const {
    if (starts_.size() == 1) return 0;
    return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) -
                               starts_.begin()) -
           1;
  }

  std::vector<std::vector<T>> chunks_;
  std::vector<size_t> starts_;  // by chunk: the index of its first element
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace brenlow
