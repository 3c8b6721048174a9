/*
 * Keeps formatting and output off the callers' threads by means of two chunk lists shared under
 * mutex_. Add fills the last chunk of pending_; Run swaps the whole list out, formats and writes
 * it with the lock released, then hands the emptied chunks back through spare_. Finish sets the
 * flag that makes Run stop after one last batch, then joins the thread.
 */
#include "cli/device_line_writer.h"

#include <utility>

namespace brenlow::cli {

DeviceLineWriter::DeviceLineWriter(std::ostream& out, Format format)
    : out_(out), format_(std::move(format)), thread_([this] { Run(); }) {}

DeviceLineWriter::~DeviceLineWriter() {
  Finish();
}

void DeviceLineWriter::Add(const LineDevice& device) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    // Run takes the whole list at once, so only the step from empty to non-empty needs a wake-up.
    wake = pending_.empty();
    if (pending_.empty() || pending_.back().size() == kChunkDevices) {
      Chunk chunk;
      if (!spare_.empty()) {
        chunk = std::move(spare_.back());
        spare_.pop_back();
      } else {
        chunk.reserve(kChunkDevices);
      }
      pending_.push_back(std::move(chunk));
    }
    pending_.back().push_back(device);
  }
  if (wake) queued_.notify_one();
}

void DeviceLineWriter::Finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  queued_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void DeviceLineWriter::Run() {
  std::vector<Chunk> batch;
  std::string text;
  for (;;) {
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      // The chunks written last time go back for reuse (emptied, with
      // their capacity) before the next ones are taken.
      for (Chunk& chunk : batch) {
        if (spare_.size() < kSpareChunks) spare_.push_back(std::move(chunk));
      }
      batch.clear();
      queued_.wait(lock, [this] { return finishing_ || !pending_.empty(); });
      batch.swap(pending_);
      // Read under the same lock as the swap: once finishing_ is set Add queues nothing more, so
      // this batch is the last.
      last = finishing_;
    }
    text.clear();
    for (Chunk& chunk : batch) {
      for (const LineDevice& device : chunk) {
        text += format_(device);
        text += '\n';
      }
      chunk.clear();
    }
    if (!text.empty()) {
      out_.write(text.data(), static_cast<std::streamsize>(text.size()));
      out_.flush();
    }
    if (last) return;
  }
}

}  // namespace brenlow::cli
