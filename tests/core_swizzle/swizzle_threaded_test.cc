#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/runtime/runtime.h"
#include "core/utils/TVKSwizzle.h"
#include "tests/platform_runtime/example_view_controller.h"

namespace {

using exampleplat::ExampleViewController;

constexpr int kCallers = 4;
constexpr int kSwizzlesPerThread = 150;

TVKSwizzleImpFactory WrapWith(char tag) {
  return [tag](std::shared_ptr<TVKSwizzleInfo> info) {
    return plat::ImpWithBlock([tag, info](plat::Object* self) -> std::string {
      return tag + plat::Invoke<std::string>(info->getOriginalImplementation(), self, info->selector());
    });
  };
}

// Whether `title` is some number of hook tags followed by what the chain
// bottoms out at: every call ran whole implementations only.
bool WellFormed(const std::string& title) {
  size_t i = title.find_first_not_of("BL");
  return i != std::string::npos && title.substr(i) == "platform";
}

// Host threads call the method while two threads replace it on a class and
// on its superclass; every call is well formed and, at the end, every
// replacement is in the chain exactly once.
TEST(TVKSwizzleThreadedTest, CallsWhileReplacingOnClassAndSuperclass) {
  plat::Class* base = plat::AllocateClass("ThreadedSwzBase", ExampleViewController::StaticClass());
  plat::Class* leaf = plat::AllocateClass("ThreadedSwzLeaf", base);
  ASSERT_TRUE(base != nullptr && leaf != nullptr);
  auto object = std::make_shared<ExampleViewController>(leaf);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (!WellFormed(object->title())) bad.fetch_add(1);
        calls.fetch_add(1);
      }
    });
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> swizzlers;
  for (auto [cls, tag] : {std::pair<plat::Class*, char>{leaf, 'L'}, std::pair<plat::Class*, char>{base, 'B'}}) {
    swizzlers.emplace_back([&, cls, tag] {
      for (int i = 0; i < kSwizzlesPerThread; ++i) {
        if (!TVKSwizzle::swizzleInstanceMethod("title", cls, WrapWith(tag), TVKSwizzleModeAlways, nullptr)) {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : swizzlers) t.join();
  while (calls.load() < kCallers * 10) std::this_thread::yield();
  stop.store(true);
  for (auto& t : threads) t.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  std::string expected = std::string(kSwizzlesPerThread, 'L') + std::string(kSwizzlesPerThread, 'B') + "platform";
  EXPECT_EQ(object->title(), expected);
}

// Host threads hammer a class's own method while it is replaced, one fresh
// class per round. A call that reaches the replacement as it is put in must
// call what it replaced ("own"), never find it missing and fall back to the
// superclass ("platform"): every answer is "own" or "Rown".
TEST(TVKSwizzleThreadedTest, CallsDuringReplacementSeeTheReplacedImplementation) {
  constexpr int kRounds = 400;
  std::vector<std::shared_ptr<ExampleViewController>> objects;
  for (int i = 0; i < kRounds; ++i) {
    plat::Class* cls =
        plat::AllocateClass("ThreadedSwzOwn_" + std::to_string(i), ExampleViewController::StaticClass());
    ASSERT_NE(cls, nullptr);
    ASSERT_TRUE(cls->AddMethod("title", plat::ImpWithBlock([](plat::Object*) -> std::string { return "own"; })));
    objects.push_back(std::make_shared<ExampleViewController>(cls));
  }

  std::atomic<int> round{0};
  std::atomic<bool> stop{false};
  std::atomic<int> calls_in_round{0};
  std::atomic<int> replaced_calls{0};
  std::vector<std::string> bad_answers[kCallers];
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::string title = objects[round.load()]->title();
        if (title == "Rown") {
          replaced_calls.fetch_add(1, std::memory_order_relaxed);
        } else if (title != "own") {
          bad_answers[t].push_back(title);
        }
        calls_in_round.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    calls_in_round.store(0);
    round.store(i);
    while (calls_in_round.load() < kCallers) std::this_thread::yield();
    ASSERT_TRUE(TVKSwizzle::swizzleInstanceMethod("title", objects[i]->GetClass(), WrapWith('R'), TVKSwizzleModeAlways,
                                                  nullptr));
  }
  stop.store(true);
  for (auto& t : threads) t.join();

  for (const auto& answers : bad_answers) EXPECT_THAT(answers, ::testing::IsEmpty());
  EXPECT_GT(replaced_calls.load(), 0);
  for (const auto& object : objects) EXPECT_EQ(object->title(), "Rown");
}

// Concurrent once-per-class replacements of one class under one key: exactly
// one of them wins.
TEST(TVKSwizzleThreadedTest, OncePerClassRaceHasOneWinner) {
  plat::Class* cls = plat::AllocateClass("ThreadedSwzOnce", ExampleViewController::StaticClass());
  ASSERT_NE(cls, nullptr);
  static const char kKey[] = "threaded-once";
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        if (TVKSwizzle::swizzleInstanceMethod("title", cls, WrapWith('L'), TVKSwizzleModeOncePerClass, kKey)) {
          wins.fetch_add(1);
        }
        std::make_shared<ExampleViewController>(cls)->title();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(std::make_shared<ExampleViewController>(cls)->title(), "Lplatform");
}

}  // namespace
