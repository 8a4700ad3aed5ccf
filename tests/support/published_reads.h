// ReadsFollowPublishes: readers of a value that one thread publishes anew
// now and then (a slot, a cache kept per thread) must never see a version
// that was replaced before their read began.
//
//   auto seen = tarvo_test::ReadsFollowPublishes(4, 200,
//       [](int version) { Publish(version); },   // on this thread, 1..count
//       [] { return VersionOf(Read()); });        // on the readers; -1: none
//   EXPECT_EQ(seen.stale, 0);
//   EXPECT_EQ(seen.last_missed, 0);
//
// Version 0 is the one published before the call. A read counts as stale
// when it names a version older than the one published when it began, one
// past the version being published when it ended, or none (-1). Once the
// last version is published, each reader reads once more: a reader that
// does not see it counts in `last_missed`.
//
// Every reader reads version 0 at least once before the first publish, and
// the readers read again between two publishes, so a copy a thread keeps
// of what it read before is put to the test even when publishing is fast.
//
// Thread safety: `read` runs on `readers` threads at once; `publish` on the
// calling thread.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace tarvo_test {

struct PublishedReads {
  int stale = 0;
  int last_missed = 0;
};

template <typename Publish, typename Read>
PublishedReads ReadsFollowPublishes(int readers, int count, Publish publish, Read read) {
  std::atomic<int> published{0};  // the version published last
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::atomic<int> last_missed{0};
  std::atomic<int> started{0};  // readers that have read at least once
  std::atomic<long> reads{0};   // reads done by all readers
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t) {
    threads.emplace_back([&] {
      bool first = true;
      while (!done.load()) {
        const int before = published.load();
        const int seen = read();
        // The version after the one published last may be out already.
        if (seen < before || seen > published.load() + 1) ++stale;
        if (first) {
          first = false;
          ++started;
        }
        ++reads;
      }
      if (read() != count) ++last_missed;
    });
  }
  while (started.load() < readers) std::this_thread::yield();
  for (int version = 1; version <= count; ++version) {
    publish(version);
    published.store(version);
    // Let the readers read the new version before the next replaces it.
    const long seen = reads.load();
    while (reads.load() < seen + readers) std::this_thread::yield();
  }
  done.store(true);
  for (std::thread& thread : threads) thread.join();
  return PublishedReads{stale.load(), last_missed.load()};
}

}  // namespace tarvo_test
