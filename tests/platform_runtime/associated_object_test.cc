/*
 * Exercises values attached to runtime objects and classes under pointer keys: how each
 * association policy decides between keeping, copying or only referring to a value, and what
 * replacing, removing, reading with a type and inserting-if-absent do. Tracked values count their
 * live instances through a shared counter, so each test can see exactly when a stored value or its
 * copy is created and destroyed. Keys are compared by address, so the same text in another array
 * is a different key.
 */
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/runtime/runtime.h"
#include "tests/platform_runtime/example_view_controller.h"
#include "tests/support/log_capture.h"

namespace {

using exampleplat::ExampleViewController;
using plat::AssociationPolicy;

// Only the address of these arrays matters as a key; their text is never compared.
const char kKey[] = "TVK_TEST_KEY";
const char kOtherKey[] = "TVK_TEST_OTHER_KEY";

// Counts live instances, to see when a value is released.
struct Tracked {
  // Each construction, including a copy, adds one to the caller's counter, so a copy policy shows
  // up as two live instances.
  explicit Tracked(std::string v, int* live) : value(std::move(v)), live(live) { ++*live; }
  Tracked(const Tracked& other) : value(other.value), live(other.live) { ++*live; }
  // Destruction lowers the counter again; the counter must outlive every Tracked that points at
  // it.
  ~Tracked() { --*live; }
  std::string value;
  int* live;
};

TEST(AssociatedObjectTest, PoliciesDecideWhetherTheObjectKeepsTheValue) {
  struct Case {
    const char* name;
    AssociationPolicy policy;
    bool keeps_alive;
    bool stores_copy;
  };
  const Case cases[] = {
      {"assign", AssociationPolicy::kAssign, false, false},
      {"retain nonatomic", AssociationPolicy::kRetainNonatomic, true, false},
      {"copy nonatomic", AssociationPolicy::kCopyNonatomic, true, true},
      {"retain", AssociationPolicy::kRetain, true, false},
      {"copy", AssociationPolicy::kCopy, true, true},
      {"weak", AssociationPolicy::kWeak, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int live = 0;
    auto owner = std::make_shared<ExampleViewController>();
    auto value = std::make_shared<Tracked>("v1", &live);
    ASSERT_TRUE(owner->SetAssociatedObject(kKey, value, c.policy));
    // Copy policies construct a second Tracked from the original, so "v1" under kCopy gives live
    // == 2; the other policies store the caller's instance and leave live at 1.
    EXPECT_EQ(live, c.stores_copy ? 2 : 1);

    // A copy is independent of the original; otherwise it is the same value.
    auto read = owner->GetAssociatedObject<Tracked>(kKey);
    ASSERT_NE(read, nullptr);
    // For retain, assign and weak the read pointer is the caller's own; for copy policies it is
    // the stored copy.
    EXPECT_EQ(read == value, !c.stores_copy);
    value->value = "changed";
    // Changing the original is seen through the read value only when both are the same instance.
    EXPECT_EQ(read->value, c.stores_copy ? "v1" : "changed");
    // The read reference is dropped so that it does not keep the value alive during the next
    // check.
    read.reset();

    // Dropping the caller's reference: kept or gone (never dangling).
    value.reset();
    // Only retain and copy policies hold a reference of their own; assign and weak leave nothing
    // alive, and the next line expects a null read rather than a stale one.
    EXPECT_EQ(live, c.keeps_alive ? 1 : 0);
    EXPECT_EQ(owner->GetAssociatedObject<Tracked>(kKey) != nullptr, c.keeps_alive);

    // Values are released with their object.
    owner.reset();
    // Releasing the owner releases whatever it kept, including a stored copy.
    EXPECT_EQ(live, 0);
  }
}

TEST(AssociatedObjectTest, ReplacingRemovingAndKeysAreIndependent) {
  int live = 0;
  auto owner = std::make_shared<ExampleViewController>();
  owner->SetAssociatedObject(kKey, std::make_shared<Tracked>("first", &live), AssociationPolicy::kRetain);
  owner->SetAssociatedObject(kOtherKey, std::make_shared<Tracked>("other", &live), AssociationPolicy::kRetain);
  EXPECT_EQ(live, 2);

  // Replacing releases the previous value.
  owner->SetAssociatedObject(kKey, std::make_shared<Tracked>("second", &live), AssociationPolicy::kRetain);
  // Still two: "second" was added and "first" was released by the replacement.
  EXPECT_EQ(live, 2);
  EXPECT_EQ(owner->GetAssociatedObject<Tracked>(kKey)->value, "second");
  EXPECT_EQ(owner->GetAssociatedObject<Tracked>(kOtherKey)->value, "other");

  // A null value removes the association.
  owner->SetAssociatedObject(kKey, std::shared_ptr<Tracked>(), AssociationPolicy::kRetain);
  // The null set released "second"; only "other" remains.
  EXPECT_EQ(live, 1);
  EXPECT_EQ(owner->GetAssociatedObject<Tracked>(kKey), nullptr);
  owner->RemoveAssociatedObject(kOtherKey);
  EXPECT_EQ(live, 0);

  // Keys are identities, not texts: another array with the same text is
  // another key.
  static const char kSameText[] = "TVK_TEST_KEY";
  owner->SetAssociatedObject(kKey, std::make_shared<int>(7), AssociationPolicy::kRetain);
  // kSameText has the same characters as kKey but another address, so nothing is found under it.
  EXPECT_EQ(owner->GetAssociatedObject<int>(kSameText), nullptr);
  EXPECT_EQ(*owner->GetAssociatedObject<int>(kKey), 7);
}

TEST(AssociatedObjectTest, ReadsAreTypeChecked) {
  auto owner = std::make_shared<plat::Object>();
  owner->SetAssociatedObject(kKey, std::make_shared<std::string>("text"), AssociationPolicy::kRetain);
  // A value stored as std::string read back as int gives null instead of a wrong cast.
  EXPECT_EQ(owner->GetAssociatedObject<int>(kKey), nullptr);
  EXPECT_EQ(*owner->GetAssociatedObject<std::string>(kKey), "text");

  // An object value can be read as any of its bases, and not as an
  // unrelated class.
  auto controller = std::make_shared<ExampleViewController>();
  owner->SetAssociatedObject(kOtherKey, controller, AssociationPolicy::kRetain);
  EXPECT_EQ(owner->GetAssociatedObject<plat::Object>(kOtherKey), controller);
  EXPECT_EQ(owner->GetAssociatedObject<ExampleViewController>(kOtherKey), controller);
  // A controller is not a Class, so this read is refused even though the value exists.
  EXPECT_EQ(owner->GetAssociatedObject<plat::Class>(kOtherKey), nullptr);
}

TEST(AssociatedObjectTest, CopyOfAnUncopyableValueIsRefused) {
  tarvo_test::LogCapture log;
  auto owner = std::make_shared<plat::Object>();
  auto value = std::make_shared<std::unique_ptr<int>>(std::make_unique<int>(1));
  // std::unique_ptr cannot be copied, so kCopy is refused with false and stores nothing, while
  // kRetain of the same value succeeds.
  EXPECT_FALSE(owner->SetAssociatedObject(kKey, value, AssociationPolicy::kCopy));
  EXPECT_EQ((owner->GetAssociatedObject<std::unique_ptr<int>>(kKey)), nullptr);
  EXPECT_TRUE(owner->SetAssociatedObject(kKey, value, AssociationPolicy::kRetain));
  auto entries = log.entries();
  // Exactly one error line: from the refused copy, none from the accepted retain.
  ASSERT_EQ(entries.size(), 1u);
  // Lines carry a fixed prefix with the level padded in brackets and the subsystem tag.
  EXPECT_THAT(entries[0].line, ::testing::StartsWith("[TarvoRUM] [ERROR  ] [runtime] "));
  EXPECT_THAT(entries[0].line, ::testing::HasSubstr("cannot be copied"));
  EXPECT_EQ(entries[0].level, plat::LogLevel::kError);
}

TEST(AssociatedObjectTest, OrInsertKeepsTheFirstValue) {
  auto owner = std::make_shared<plat::Object>();
  auto first = owner->AssociatedObjectOrInsert(kKey, std::make_shared<std::string>("first"),
                                               AssociationPolicy::kRetainNonatomic);
  auto second = owner->AssociatedObjectOrInsert(kKey, std::make_shared<std::string>("second"),
                                                AssociationPolicy::kRetainNonatomic);
  ASSERT_NE(first, nullptr);
  // The second call returns the value already stored instead of its own argument.
  EXPECT_EQ(first, second);
  EXPECT_EQ(*second, "first");
  // A value of another type under the key is replaced.
  auto number = owner->AssociatedObjectOrInsert(kKey, std::make_shared<int>(3), AssociationPolicy::kRetain);
  EXPECT_EQ(*number, 3);
  EXPECT_EQ(owner->GetAssociatedObject<std::string>(kKey), nullptr);
}

TEST(AssociatedObjectTest, ClassesCarryAssociatedObjectsToo) {
  // The fixed class name can be allocated only once per process.
  plat::Class* cls = plat::AllocateClass("AssociatedOnClass", plat::Object::StaticClass());
  ASSERT_NE(cls, nullptr);
  cls->SetAssociatedObject(kKey, std::make_shared<std::string>("on the class"), AssociationPolicy::kRetain);
  EXPECT_EQ(*cls->GetAssociatedObject<std::string>(kKey), "on the class");
  // A weak reference to a class works: classes are owned by the registry.
  cls->SetAssociatedObject(kOtherKey, std::static_pointer_cast<plat::Object>(cls->shared_from_this()),
                           AssociationPolicy::kWeak);
  EXPECT_EQ(cls->GetAssociatedObject<plat::Class>(kOtherKey).get(), cls);
}

}  // namespace
