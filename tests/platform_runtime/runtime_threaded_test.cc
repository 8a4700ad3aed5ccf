#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/runtime/runtime.h"
#include "tests/platform_runtime/example_view_controller.h"

namespace {

using exampleplat::ExampleViewController;

constexpr int kCallers = 4;
constexpr int kIterations = 2000;

// Callers send through the table while another thread keeps replacing the
// method: every call runs one complete implementation (never a freed one),
// and once the replacements stop every caller sees the last one.
TEST(RuntimeThreadedTest, CallsWhileReplacingRunOneWholeImplementation) {
  plat::Class* cls = plat::AllocateClass("ThreadedReplace", ExampleViewController::StaticClass());
  ASSERT_NE(cls, nullptr);
  auto make = [](std::string text) {
    auto payload = std::make_shared<std::string>(std::move(text));
    return plat::ImpWithBlock([payload](ExampleViewController*) -> std::string { return *payload; });
  };
  auto object = std::make_shared<ExampleViewController>(cls);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        std::string title = object->title();
        if (title != "platform" && title != "even" && title != "odd") bad.fetch_add(1);
        calls.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kIterations; ++i) {
    // Fresh implementations each time, so the replaced ones are released
    // while callers may still hold them.
    cls->ReplaceMethod("title", make(i % 2 == 0 ? "even" : "odd"));
  }
  cls->ReplaceMethod("title", make("even"));
  while (calls.load() < kCallers * 10) std::this_thread::yield();
  stop.store(true);
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(object->title(), "even");
}

TEST(RuntimeThreadedTest, AssociatedObjectsFromManyThreads) {
  auto owner = std::make_shared<plat::Object>();
  static const char kShared[] = "TVK_THREADED_SHARED";
  static const char kCounter[] = "TVK_THREADED_COUNTER";
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        owner->SetAssociatedObject(kShared, std::make_shared<int>(t * kIterations + i),
                                   i % 3 == 0 ? plat::AssociationPolicy::kCopy : plat::AssociationPolicy::kRetain);
        auto read = owner->GetAssociatedObject<int>(kShared);
        if (!read || *read < 0 || *read >= kCallers * kIterations) bad.fetch_add(1);
        // Create-on-first-use races resolve to one counter for everyone.
        auto counter = owner->AssociatedObjectOrInsert(kCounter, std::make_shared<std::atomic<int>>(0),
                                                       plat::AssociationPolicy::kRetainNonatomic);
        counter->fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(owner->GetAssociatedObject<std::atomic<int>>(kCounter)->load(), kCallers * kIterations);
}

TEST(RuntimeThreadedTest, RegistryAndSelectorsFromManyThreads) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = "Threaded_" + std::to_string(t) + "_" + std::to_string(i);
        plat::Class* cls = plat::AllocateClass(name, ExampleViewController::StaticClass());
        if (cls == nullptr || plat::LookUpClass(name) != cls) bad.fetch_add(1);
        if (plat::Selector(name) != plat::Selector(std::string(name))) bad.fetch_add(1);
        if (!cls->InstancesRespondToSelector("viewDidLoad")) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
