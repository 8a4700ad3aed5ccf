/*
 * Tests that a notification center delivers each post to the observers whose name and sender
 * filters match, in the order they were added, either inline on the posting thread or through an
 * observer's queue. Each observer is a closure from Record that appends a Delivery, tagged with
 * the thread it ran on, to a list guarded by a mutex, because queued deliveries run on other
 * threads. The tests then compare the observer tags in that list with the expected ones. Queues
 * are held shut with a gate task, so a test can see that a post returns before its queued delivery
 * runs, or that a delivery is dropped after its observer is removed.
 */
#include "Platform/dispatch/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/runloop/main_thread.h"
#include "Platform/runloop/run_loop.h"

namespace tarvo::plat {
namespace {

// One recorded call: the tag given to Record, the notification's name, sender and user info, and
// the id of the thread the observer ran on, which tells inline delivery from queued delivery.
struct Delivery {
  std::string observer;
  std::string name;
  const void* object;
  pid_t tid;
  Value user_info;
};

class NotificationCenterTest : public ::testing::Test {
 protected:
  // Builds an observer that records under the given tag. The lock is needed because a queued
  // observer runs on the queue's thread while the test thread reads the list.
  std::function<void(const Notification&)> Record(const std::string& observer) {
    return [this, observer](const Notification& n) {
      std::lock_guard<std::mutex> lock(mu_);
      deliveries_.push_back(Delivery{observer, n.name, n.object, CurrentThreadTid(), n.user_info});
    };
  }
  // Returns a copy taken under the lock, so callers can iterate over it while deliveries still
  // arrive.
  std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> lock(mu_);
    return deliveries_;
  }
  std::vector<std::string> Observers() {
    std::vector<std::string> out;
    for (const auto& d : Deliveries()) out.push_back(d.observer);
    return out;
  }

  NotificationCenter center_;
  std::mutex mu_;
  std::vector<Delivery> deliveries_;
};

TEST_F(NotificationCenterTest, PostWithoutQueueDeliversSynchronouslyToMatchingObserversInOrder) {
  int sender_a = 0, sender_b = 0;
  // A null sender matches posts from any sender, and std::nullopt as the name matches every name.
  // The expected lists below follow the order of these four adds: for example, a Pong from a gives
  // every-name before pong because every-name was added first.
  center_.AddObserver("Ping", nullptr, nullptr, Record("any-sender"));
  center_.AddObserver("Ping", &sender_a, nullptr, Record("only-a"));
  center_.AddObserver(std::nullopt, nullptr, nullptr, Record("every-name"));
  center_.AddObserver("Pong", nullptr, nullptr, Record("pong"));

  struct Case {
    std::string name;
    const void* object;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Ping", &sender_a, {"any-sender", "only-a", "every-name"}},
      {"Ping", &sender_b, {"any-sender", "every-name"}},
      {"Ping", nullptr, {"any-sender", "every-name"}},
      {"Pong", &sender_a, {"every-name", "pong"}},
      {"Other", nullptr, {"every-name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.object == &sender_a ? " from a" : c.object ? " from b" : " from nobody"));
    // Each case starts from an empty list, so only its own post is counted.
    deliveries_.clear();
    center_.Post(c.name, c.object, Value::MakeObject({{"k", 1}}));
    // Delivered before Post returned, on this thread.
    EXPECT_EQ(Observers(), c.expected);
    for (const auto& d : Deliveries()) {
      EXPECT_EQ(d.tid, CurrentThreadTid());
      EXPECT_EQ(d.name, c.name);
      EXPECT_EQ(d.object, c.object);
      EXPECT_EQ(d.user_info, Value::MakeObject({{"k", 1}}));
    }
  }
}

TEST_F(NotificationCenterTest, PostWithQueueDeliversOnTheQueueWithoutWaitingForIt) {
  auto q = CreateSerialQueue("test.observer");
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  // Holds the serial queue shut for up to 30 s until open is set, so the queued delivery cannot
  // run before Post returns.
  q->Async([&] {
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  });
  pid_t queue_tid = 0;
  // This block runs on the queue ahead of the notification's block, which is enqueued later, so it
  // gives the id of the queue's thread.
  q->Async([&] { queue_tid = CurrentThreadTid(); });
  center_.AddObserver("Ping", nullptr, q, Record("queued"));
  center_.AddObserver("Ping", nullptr, nullptr, Record("direct"));

  // The queue is blocked: Post must return anyway (with the direct delivery made).
  center_.Post("Ping");
  EXPECT_EQ(Observers(), (std::vector<std::string>{"direct"}));
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
  // An empty Sync on the serial queue returns only after every earlier block, including the queued
  // delivery, has run.
  q->Sync([] {});
  auto d = Deliveries();
  ASSERT_EQ(d.size(), 2u);
  // The queued delivery is at index 1 because the direct delivery was made during Post, before the
  // gate opened.
  EXPECT_EQ(d[1].observer, "queued");
  EXPECT_EQ(d[1].tid, queue_tid);
  EXPECT_NE(d[1].tid, CurrentThreadTid());
}

TEST_F(NotificationCenterTest, MainQueueObserverRunsOnTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  center_.AddObserver("Lifecycle", nullptr, MainQueue(), Record("main"));
  // Posted on the main thread: the main queue is current, so inline.
  center_.Post("Lifecycle");
  ASSERT_EQ(Deliveries().size(), 1u);
  // Posted from a worker: delivered when the main loop runs.
  std::thread([&] { center_.Post("Lifecycle"); }).join();
  EXPECT_EQ(Deliveries().size(), 1u);
  EXPECT_TRUE(RunLoop::Main().RunUntil([&] { return Deliveries().size() == 2; }, 30));
  // Both deliveries, the inline one and the queued one, ran on the main thread, which is this
  // thread.
  for (const auto& d : Deliveries()) EXPECT_EQ(d.tid, CurrentThreadTid());
}

TEST_F(NotificationCenterTest, RemovedObserverGetsNothingFurtherIncludingQueuedDeliveries) {
  auto kept = center_.AddObserver("Ping", nullptr, nullptr, Record("kept"));
  auto removed = center_.AddObserver("Ping", nullptr, nullptr, Record("removed"));
  center_.Post("Ping");
  center_.RemoveObserver(removed);
  EXPECT_FALSE(removed->IsActive());
  center_.Post("Ping");
  EXPECT_EQ(Observers(), (std::vector<std::string>{"kept", "removed", "kept"}));
  center_.RemoveObserver(removed);  // twice: harmless
  center_.RemoveObserver(nullptr);
  // Only kept is left: removing the same observer twice and removing null did not disturb the
  // count.
  EXPECT_EQ(center_.ObserverCountForTesting(), 1u);

  // A delivery queued but not started when the observer is removed is dropped.
  deliveries_.clear();
  auto q = CreateSerialQueue("test.removed");
  std::atomic<bool> open{false};
  // Spins instead of waiting, so the queue stays busy until open is set, which happens after the
  // removal.
  q->Async([&] {
    while (!open) std::this_thread::yield();
  });
  auto queued = center_.AddObserver("Ping", nullptr, q, Record("queued"));
  center_.Post("Ping");
  center_.RemoveObserver(queued);
  open = true;
  q->Sync([] {});
  // Only the direct kept observer saw this post; the queued observer was removed before its block
  // ran.
  EXPECT_EQ(Observers(), (std::vector<std::string>{"kept"}));
}

TEST_F(NotificationCenterTest, ObserversMayAddAndRemoveDuringAPost) {
  std::shared_ptr<NotificationObserver> second;
  std::shared_ptr<NotificationObserver> added;
  // On its first run this observer removes second and adds another one, which changes the list
  // while Post is walking it.
  center_.AddObserver("Ping", nullptr, nullptr, [&](const Notification& n) {
    Record("first")(n);
    if (second) {
      center_.RemoveObserver(second);
      second = nullptr;
      added = center_.AddObserver("Ping", nullptr, nullptr, Record("added"));
    }
  });
  second = center_.AddObserver("Ping", nullptr, nullptr, Record("second"));
  center_.Post("Ping");
  // The second was removed by the first before its turn; the one added
  // during the post is not part of it.
  EXPECT_EQ(Observers(), (std::vector<std::string>{"first"}));
  // second is now null, so this post adds nothing, and the observer added during the first post is
  // delivered after first.
  center_.Post("Ping");
  EXPECT_EQ(Observers(), (std::vector<std::string>{"first", "first", "added"}));
}

TEST_F(NotificationCenterTest, DefaultCenterIsOneInstance) {
  EXPECT_EQ(&NotificationCenter::Default(), &NotificationCenter::Default());
  std::atomic<int> hits{0};
  auto token = NotificationCenter::Default().AddObserver("DispatchTest.Default", nullptr, nullptr,
                                                         [&](const Notification&) { ++hits; });
  // With no queue, the delivery runs on the posting thread during Post, so hits is already set
  // when join returns.
  std::thread([] { NotificationCenter::Default().Post("DispatchTest.Default"); }).join();
  EXPECT_EQ(hits.load(), 1);
  NotificationCenter::Default().RemoveObserver(token);
  // After the removal the same post reaches no one, so hits stays 1.
  NotificationCenter::Default().Post("DispatchTest.Default");
  EXPECT_EQ(hits.load(), 1);
}

}  // namespace
}  // namespace tarvo::plat
