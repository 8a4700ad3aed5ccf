// The exchange of NSObject's class method "alloc" while logging runs: an
// object made through "alloc" is typed after its class (the same id for
// every object of the class, the is-object flag set), ignored threads add
// nothing, and toggling twice restores the former "alloc".
#include "monitor/memory/nsobject_alloc_hook.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Platform/runtime/class.h"
#include "Platform/runtime/message.h"
#include "monitor/memory/object_type_db.h"
#include "monitor/memory/tvk_zarn_logger_internal.h"
#include "tests/monitor_memory/memdb_test_util.h"

namespace {

using AllocResult = std::shared_ptr<plat::Object>;

using memdb_test::g_annotations;
using memdb_test::RecordAnnotation;

// A class method "alloc" on NSObject's class side, as a host defines it:
// a new instance of the receiving class.
plat::Class* SampleClass() {
  static plat::Class* cls = [] {
    plat::Class* meta = plat::Object::StaticClass()->metaClass();
    meta->AddMethod("alloc", plat::MakeImp<AllocResult>([](plat::Object* self, plat::Selector) -> AllocResult {
      return std::make_shared<plat::Object>(dynamic_cast<plat::Class*>(self));
    }));
    return plat::AllocateClass("MemdbAllocSample", plat::Object::StaticClass());
  }();
  return cls;
}

TEST(NSObjectAllocHookTest, TypesObjectsMadeThroughAllocWhileLoggingRuns) {
  plat::Class* cls = SampleClass();
  ASSERT_NE(cls, nullptr);
  plat::Class* meta = plat::Object::StaticClass()->metaClass();
  plat::Imp original = meta->MethodImplementation("alloc");
  g_annotations.clear();
  object_type_db_set_annotator(&RecordAnnotation);

  // Not logging: nothing is registered.
  AllocResult before = plat::Send<AllocResult>(cls, "alloc");
  ASSERT_NE(before, nullptr);
  EXPECT_TRUE(g_annotations.empty());

  memdb_test::TempFolder folder;
  tvk_zarn_object_type_db* db = prepare_object_event_logger(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(object_event_logger_alloc_exchanged());
  struct Case {
    const char* what;
    bool ignoring;
    size_t annotations;
  } cases[] = {{"first object", false, 1}, {"second object", false, 1}, {"ignored thread", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_annotations.clear();
    set_curr_thread_ignore_logging(c.ignoring ? 1 : 0);
    AllocResult object = plat::Send<AllocResult>(cls, "alloc");
    set_curr_thread_ignore_logging(0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetClass(), cls);  // the former alloc made it
    ASSERT_EQ(g_annotations.size(), c.annotations);
    if (c.annotations == 0) continue;
    EXPECT_EQ(g_annotations[0].address, reinterpret_cast<uint64_t>(object.get()));
    EXPECT_EQ(g_annotations[0].id, 92u);
    EXPECT_STREQ(object_type_db_get_object_name(db, 92), "MemdbAllocSample");
    EXPECT_TRUE(object_type_db_is_nsobject(db, 92));
  }

  // Disable restores the former alloc; a second disable changes nothing.
  disable_object_event_logger();
  disable_object_event_logger();
  EXPECT_FALSE(object_event_logger_alloc_exchanged());
  EXPECT_EQ(meta->MethodImplementation("alloc"), original);
  g_annotations.clear();
  EXPECT_NE(plat::Send<AllocResult>(cls, "alloc"), nullptr);
  EXPECT_TRUE(g_annotations.empty());
  // Toggling twice leaves alloc as it was.
  tvk_zarn_nsobject_hook_alloc_method();
  EXPECT_NE(meta->MethodImplementation("alloc"), original);
  tvk_zarn_nsobject_hook_alloc_method();
  EXPECT_EQ(meta->MethodImplementation("alloc"), original);
  object_type_db_close(db);

  // Closing the current database (a failed enable rolling back, or the
  // writer's tear-down) ends the exchange too.
  db = prepare_object_event_logger(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(object_event_logger_alloc_exchanged());
  object_type_db_close(db);
  EXPECT_FALSE(object_event_logger_alloc_exchanged());
  EXPECT_EQ(meta->MethodImplementation("alloc"), original);
  object_type_db_set_annotator(nullptr);
}

}  // namespace
