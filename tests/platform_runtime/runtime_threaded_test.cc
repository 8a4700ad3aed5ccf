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

// Where the changes of a method land, seen from the receiver's class
// Leaf (Leaf -> Mid -> Base -> ExampleViewController; Base has the method).
struct ChangeCase {
  const char* name;
  int target;  // 0 Leaf, 1 Mid, 2 Base: the first change of Leaf or Mid adds the method there
};

// Callers dispatch while one thread changes the method over and over, each
// version an implementation answering its own number: every call answers a
// version that had started to be installed when it was made, and at least
// the one whose change had returned before it began (the callers' look-ups
// are cached per class, so this checks that a change reaches every class
// that inherits it, and only whole implementations run).
TEST(RuntimeThreadedTest, DispatchSeesTheOldOrTheNewImplementationAndTheNewOneOnceTheChangeReturned) {
  constexpr int kVersions = 300;
  const ChangeCase cases[] = {{"on the receiver's class", 0}, {"on an intermediate class", 1}, {"on the superclass", 2}};
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::string("Versioned") + std::to_string(c.target);
    plat::Class* base = plat::AllocateClass(prefix + "Base", ExampleViewController::StaticClass());
    plat::Class* mid = plat::AllocateClass(prefix + "Mid", base);
    plat::Class* leaf = plat::AllocateClass(prefix + "Leaf", mid);
    ASSERT_TRUE(base != nullptr && mid != nullptr && leaf != nullptr);
    plat::Class* target = c.target == 0 ? leaf : c.target == 1 ? mid : base;
    const plat::Selector sel("version");
    auto version = [](int64_t v) {
      auto payload = std::make_shared<const int64_t>(v);  // freed with the implementation
      return plat::ImpWithBlock([payload](plat::Object*) -> int64_t { return *payload; });
    };
    ASSERT_TRUE(base->AddMethod(sel, version(0)));
    auto object = std::make_shared<ExampleViewController>(leaf);

    std::atomic<int64_t> started{0};    // the change to this version has begun
    std::atomic<int64_t> installed{0};  // the change to this version has returned
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> too_old{0};
    std::atomic<int> unknown{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        while (!stop.load()) {
          const int64_t floor = installed.load(std::memory_order_acquire);
          const int64_t got = plat::Send<int64_t>(object, sel);
          const int64_t ceiling = started.load(std::memory_order_acquire);
          if (got < floor) too_old.fetch_add(1);
          if (got < 0 || got > ceiling) unknown.fetch_add(1);
          calls.fetch_add(1);
        }
      });
    }
    while (calls.load() < kCallers * 10) std::this_thread::yield();
    for (int64_t v = 1; v <= kVersions; ++v) {
      started.store(v, std::memory_order_release);
      if (v == 1 && target != base) {
        EXPECT_TRUE(target->AddMethod(sel, version(v)));
      } else {
        target->ReplaceMethod(sel, version(v));
      }
      installed.store(v, std::memory_order_release);
      // Let the callers dispatch (and cache) between two changes.
      const int seen = calls.load();
      while (calls.load() < seen + kCallers) std::this_thread::yield();
    }
    stop.store(true);
    for (auto& t : callers) t.join();
    EXPECT_EQ(too_old.load(), 0) << "a call ran an implementation older than the last change that had returned";
    EXPECT_EQ(unknown.load(), 0);
    EXPECT_EQ(plat::Send<int64_t>(object, sel), kVersions);
    EXPECT_EQ(plat::Send<int64_t>(std::make_shared<ExampleViewController>(mid), sel),
              target == leaf ? 0 : kVersions);
  }
}

// The first look-ups of fresh classes race a method being added to their
// superclass: once the add has returned, every class finds the method,
// whichever way each class's first cached answer ("no such method" or the
// method) fell against the add.
TEST(RuntimeThreadedTest, AMethodAddedWhileSubclassesFirstLookItUpIsFoundByAllOfThemAfterwards) {
  constexpr int kRounds = 200;
  const plat::Selector sel("addedWhileLooking");
  int missing = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string prefix = "FirstLook" + std::to_string(round);
    plat::Class* base = plat::AllocateClass(prefix + "Base", ExampleViewController::StaticClass());
    ASSERT_NE(base, nullptr);
    std::vector<plat::Class*> leaves;
    for (int i = 0; i < kCallers; ++i) {
      leaves.push_back(plat::AllocateClass(prefix + "Leaf" + std::to_string(i), base));
      ASSERT_NE(leaves.back(), nullptr);
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> lookers;
    for (plat::Class* leaf : leaves) {
      lookers.emplace_back([&, leaf] {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        (void)leaf->MethodImplementation(sel);  // the class's first cached answer
      });
    }
    while (ready.load() < kCallers) std::this_thread::yield();
    go.store(true);
    // A varying head start for the lookers, so the add falls at different
    // points of their first look-ups.
    for (int spin = 0; spin < (round % 16) * 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    ASSERT_TRUE(base->AddMethod(sel, plat::ImpWithBlock([](plat::Object*) -> int64_t { return 1; })));
    for (auto& t : lookers) t.join();
    for (plat::Class* leaf : leaves) {
      if (leaf->MethodImplementation(sel) == nullptr) ++missing;
    }
  }
  EXPECT_EQ(missing, 0) << "a class kept a first answer made before the add";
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
