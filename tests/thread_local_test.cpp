// Connection threads end with thread_local objects alive (the query handler's and the reply's
// caches). Their destructors must run while the objects' storage is still there: with
// mingw-w64's emulated TLS it was freed first, which corrupted the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> intact_destructions{0};

struct Tracked {
  std::string text;
  std::vector<std::string> parts;
  ~Tracked() {
    if (text == std::string(200, 't') && parts.size() == 20 && parts.back() == std::string(50, 'p')) {
      ++intact_destructions;
    }
  }
};

TEST(ThreadLocalTest, ObjectsOfEndingThreadsAreDestroyedIntact) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([] {
        thread_local Tracked tracked;
        tracked.text.assign(200, 't');
        tracked.parts.assign(20, std::string(50, 'p'));
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(intact_destructions.load(), kRounds * kThreads);
}

}  // namespace
