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

  std::ostream& out_;
  Format format_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::vector<LineDevice> pending_;  // guarded by mutex_
  bool finishing_ = false;           // guarded by mutex_
  std::thread thread_;               // last: started when the rest is ready
};

}  // namespace brenlow::cli
