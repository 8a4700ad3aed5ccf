/*
 * Tests NSObjectTVK helpers on an ExampleViewController. One part covers values associated under a
 * key, with an owning default policy or a weak one. The other covers limitOverride, which passes
 * true to its block only while the same identifier is already running on the same target.
 */
#include "core/utils/NSObject+TVK.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/platform_runtime/example_view_controller.h"

namespace {

using exampleplat::ExampleViewController;

// The array's address serves as the association key.
const char TVK_TEST_VALUE[] = "TVK_TEST_VALUE";

TEST(NSObjectTVKTest, AssociatedObjectHelpers) {
  auto target = std::make_shared<ExampleViewController>();
  auto value = std::make_shared<std::string>("kept");
  std::weak_ptr<std::string> watch = value;

  // The default policy keeps the value alive.
  NSObjectTVK::setAssocialtedObject(target.get(), value, TVK_TEST_VALUE);
  // Dropping the test's own reference leaves the association as the value's only owner, yet the
  // getter still finds it.
  value.reset();
  ASSERT_NE(NSObjectTVK::getAssociatedObject<std::string>(target.get(), TVK_TEST_VALUE), nullptr);
  EXPECT_EQ(*NSObjectTVK::getAssociatedObject<std::string>(target.get(), TVK_TEST_VALUE), "kept");

  // An explicit non-owning policy does not.
  auto weak_value = std::make_shared<std::string>("not kept");
  // Storing under the same key replaces the earlier value, and the expired watch shows that the
  // association released it.
  NSObjectTVK::setAssociatedObject(target.get(), weak_value, TVK_TEST_VALUE, plat::AssociationPolicy::kWeak);
  EXPECT_TRUE(watch.expired()) << "replacing released the previous value";
  weak_value.reset();
  // With the weak policy, resetting the only strong reference leaves the getter returning null.
  EXPECT_EQ(NSObjectTVK::getAssociatedObject<std::string>(target.get(), TVK_TEST_VALUE), nullptr);

  // A null object is ignored.
  NSObjectTVK::setAssocialtedObject(nullptr, std::make_shared<int>(1), TVK_TEST_VALUE);
  // With a null target, the set is ignored and the get returns nullptr.
  EXPECT_EQ(NSObjectTVK::getAssociatedObject<int>(nullptr, TVK_TEST_VALUE), nullptr);
}

TEST(NSObjectTVKTest, LimitOverrideNestedCallSeesYes) {
  auto target = std::make_shared<ExampleViewController>();
  auto other = std::make_shared<ExampleViewController>();
  std::vector<std::string> calls;
  // Calls are recorded in order. Only a nested call with the same identifier on the same target
  // sees YES. Another identifier, another target, a call after the outer one returns, or a null
  // target all see NO.
  NSObjectTVK::limitOverride("viewDidLoad", target.get(), [&](bool nested) {
    calls.push_back(std::string("outer:") + (nested ? "YES" : "NO"));
    NSObjectTVK::limitOverride("viewDidLoad", target.get(), [&](bool inner_nested) {
      calls.push_back(std::string("same id, same target:") + (inner_nested ? "YES" : "NO"));
    });
    NSObjectTVK::limitOverride("loadView", target.get(), [&](bool inner_nested) {
      calls.push_back(std::string("other id:") + (inner_nested ? "YES" : "NO"));
    });
    NSObjectTVK::limitOverride("viewDidLoad", other.get(), [&](bool inner_nested) {
      calls.push_back(std::string("other target:") + (inner_nested ? "YES" : "NO"));
    });
  });
  // After the outer call the identifier is free again.
  NSObjectTVK::limitOverride("viewDidLoad", target.get(), [&](bool nested) {
    calls.push_back(std::string("later:") + (nested ? "YES" : "NO"));
  });
  NSObjectTVK::limitOverride("viewDidLoad", nullptr, [&](bool nested) {
    calls.push_back(std::string("nil target:") + (nested ? "YES" : "NO"));
  });
  EXPECT_THAT(calls, ::testing::ElementsAre("outer:NO", "same id, same target:YES", "other id:NO",
                                            "other target:NO", "later:NO", "nil target:NO"));
  // The running set lives on the target under its key.
  EXPECT_NE(target->GetAssociatedObject<void>(TVK_OPERATIONS_IN_EXECUTION), nullptr);
}

}  // namespace
