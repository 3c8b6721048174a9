// The search's device lines written off the capture threads: every line
// whole, once, in each thread's order, and nothing after Finish.
#include "cli/device_line_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brenlow::cli {
namespace {

LineDevice Numbered(int thread, int index) {
  LineDevice device;
  device.adapter = thread;
  device.adapterName = std::to_string(index);
  return device;
}

TEST(DeviceLineWriterTest, WritesEveryLineOfEveryThreadWholeAndInItsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::ostringstream out;
  DeviceLineWriter writer(out, [](const LineDevice& device) {
    return std::to_string(device.adapter) + " " + device.adapterName;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kPerThread; ++i) writer.Add(Numbered(t, i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  writer.Finish();
  writer.Add(Numbered(0, kPerThread));  // after Finish: not written
  writer.Finish();

  std::istringstream in(out.str());
  std::map<int, int> next;  // per thread, the index expected next
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    int thread = -1, index = -1;
    std::istringstream fields(line);
    ASSERT_TRUE(fields >> thread >> index) << line;
    ASSERT_EQ(index, next[thread]) << "thread " << thread;
    ++next[thread];
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "thread " << t;
}

}  // namespace
}  // namespace brenlow::cli
