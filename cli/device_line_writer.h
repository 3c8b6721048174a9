// Writes one line per listed device from a thread of its own. The search
// lists devices on its capture threads while it holds its list; formatting
// a line and writing it to a pipe there would hold up every other adapter's
// replies behind one terminal or reader. Here the capture thread only
// queues a copy of the device, and the writer formats whatever has queued
// since its last write and writes it in one go, so a burst of replies costs
// one write per batch and the lines still go out as the devices come.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "line/line_search.h"

namespace brenlow::cli {

class DeviceLineWriter {
 public:
  // One device's line, without its line break; called on the writer thread.
  using Format = std::function<std::string(const LineDevice&)>;

  // `out` is written only by the writer thread until Finish returns.
  DeviceLineWriter(std::ostream& out, Format format);
  // Finish.
  ~DeviceLineWriter();
  DeviceLineWriter(const DeviceLineWriter&) = delete;
  DeviceLineWriter& operator=(const DeviceLineWriter&) = delete;

  // Any thread: queues the device's line. Ignored after Finish.
  void Add(const LineDevice& device);
  // Writes every line queued, flushes `out` and ends the thread; the
  // caller may write to `out` again afterwards. Calls after the first do
  // nothing.
  void Finish();

 private:
  void Run();

  // The queue is a list of chunks of a fixed capacity: a burst appends
  // chunks instead of copying the devices queued so far (about 1 KB each)
  // to a larger block, and the writer hands the chunks it has written back
  // for reuse, so a steady stream of devices is queued in memory touched
  // before rather than in fresh pages.
  static constexpr size_t kChunkDevices = 64;
  static constexpr size_t kSpareChunks = 64;  // kept for reuse; more are freed
  using Chunk = std::vector<LineDevice>;

  std::ostream& out_;
  Format format_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::vector<Chunk> pending_;  // guarded by mutex_; in order, the last one filling
  std::vector<Chunk> spare_;    // guarded by mutex_; empty, their capacity kept
  bool finishing_ = false;      // guarded by mutex_
  std::thread thread_;          // last: started when the rest is ready
};

}  // namespace brenlow::cli
