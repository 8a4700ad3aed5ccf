/*
 * Tests the runtime's selectors, class registry and message dispatch, using the example platform
 * class, host subclasses defined here and a class made of two Object base parts. The class
 * registry is shared by the whole process, so tests that create classes give them names from
 * UniqueName, and a test that replaces a method of the shared platform class puts the previous
 * implementation back before it ends. Most dispatch tests check answers through the trace that
 * each implementation writes; misuse tests check the default answer and the log line that the
 * runtime writes instead.
 */
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/runtime/runtime.h"
#include "tests/platform_runtime/example_view_controller.h"
#include "tests/support/log_capture.h"

namespace exampleplat {

// A host subclass that implements viewDidLoad itself and calls super.
class HostController : public ExampleViewController {
  PLAT_OBJECT(HostController)
  using ExampleViewController::ExampleViewController;
};

PLAT_DEFINE_CLASS(HostController, ExampleViewController) {
  // Records before calling super, so a host trace reads the host step first and then the platform
  // step.
  builder.Method("viewDidLoad", [](HostController* self) {
    self->Record("HostController.viewDidLoad");
    // The first argument names the class whose superclass is searched, so the lookup starts at
    // ExampleViewController, not at the receiver's class.
    plat::SendSuper<void>(HostController::StaticClass(), self, "viewDidLoad");
  });
  builder.Method("title", [](HostController*) -> std::string { return "host"; });
}

// A host subclass that implements nothing itself.
class PlainHostController : public ExampleViewController {
  PLAT_OBJECT(PlainHostController)
  using ExampleViewController::ExampleViewController;
};

// An empty table: every message is answered by ExampleViewController's implementations.
PLAT_DEFINE_CLASS(PlainHostController, ExampleViewController) {}

// One C++ object holding two runtime objects: the second part's Object does
// not start the object.
class PairFirst : public plat::Object {
  PLAT_OBJECT(PairFirst)
  PairFirst() = default;
};
class PairSecond : public plat::Object {
  PLAT_OBJECT(PairSecond)
  PairSecond() = default;
};
// The Object part reached through PairSecond lies at another address than the start of a Pair,
// which the receiver-conversion test relies on.
class Pair : public PairFirst, public PairSecond {
 public:
  static plat::Class* StaticClass();
  // Overriding here makes a call through either base part answer Pair's class.
  plat::Class* GetClass() const override { return StaticClass(); }
};

PLAT_DEFINE_CLASS(PairFirst, plat::Object) {}
PLAT_DEFINE_CLASS(PairSecond, plat::Object) {}
PLAT_DEFINE_CLASS(Pair, PairFirst) {}

}  // namespace exampleplat

namespace {

using exampleplat::ExampleViewController;
using exampleplat::Pair;
using exampleplat::PairFirst;
using exampleplat::PairSecond;
using exampleplat::HostController;
using exampleplat::PlainHostController;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The runtime's log lines arrive through the process log sink.
using RuntimeLogCapture = tarvo_test::LogCapture;

// A process-wide counter appends a suffix, e.g. "AddReplace_3", so classes and selectors made by
// different tests or loop passes never clash in the shared registry.
std::string UniqueName(const std::string& base) {
  static int counter = 0;
  return base + "_" + std::to_string(++counter);
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink does not write a terminating NUL, so the text is built from the returned length; one
  // byte is left spare.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A failed read gives an empty path, which the registry test turns into a failed assertion.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SelectorTest, SameTextIsSameSelector) {
  plat::Selector a("viewWillAppear:");
  plat::Selector b(std::string("viewWillAppear:"));
  plat::Selector c("viewDidAppear:");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.key(), b.key());
  EXPECT_NE(a, c);
  EXPECT_EQ(a.str(), "viewWillAppear:");
  // The empty text gives the null selector, the same as a default-constructed one.
  EXPECT_TRUE(plat::Selector("").IsNull());
  EXPECT_TRUE(plat::Selector().IsNull());
  EXPECT_EQ(plat::Selector().str(), "");
}

TEST(ClassRegistryTest, DefinedClassesKnowNameSuperclassAndImage) {
  plat::Class* root = plat::Object::StaticClass();
  plat::Class* platform = ExampleViewController::StaticClass();
  plat::Class* host = HostController::StaticClass();

  EXPECT_EQ(plat::LookUpClass("NSObject"), root);
  EXPECT_EQ(plat::LookUpClass("ExampleViewController"), platform);
  EXPECT_EQ(plat::LookUpClass("HostController"), host);
  EXPECT_EQ(plat::LookUpClass("NoSuchClass"), nullptr);

  EXPECT_EQ(host->superclass(), platform);
  EXPECT_EQ(platform->superclass(), root);
  EXPECT_EQ(root->superclass(), nullptr);
  EXPECT_TRUE(host->IsSubclassOf(root));
  // A class counts as a subclass of itself.
  EXPECT_TRUE(host->IsSubclassOf(host));
  EXPECT_FALSE(platform->IsSubclassOf(host));
  // Sibling classes with one superclass are not subclasses of each other.
  EXPECT_FALSE(PlainHostController::StaticClass()->IsSubclassOf(host));

  // Classes defined in the test executable name it as their image; the
  // image's class list holds them in registration order (superclass first).
  const std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  // A class defined at compile time records the file it was loaded from, here the running test
  // binary.
  EXPECT_EQ(platform->imagePath(), exe);
  EXPECT_EQ(host->imagePath(), exe);
  std::vector<std::string> names = plat::ClassNamesForImage(exe);
  auto platform_at = std::find(names.begin(), names.end(), "ExampleViewController");
  auto host_at = std::find(names.begin(), names.end(), "HostController");
  ASSERT_NE(platform_at, names.end());
  ASSERT_NE(host_at, names.end());
  // The platform class is registered before its subclass, so its name comes earlier in the list.
  EXPECT_LT(platform_at, host_at);
}

TEST(ClassRegistryTest, ObjectsKnowTheirClass) {
  auto platform = std::make_shared<ExampleViewController>();
  auto host = std::make_shared<HostController>();
  auto plain = std::make_shared<plat::Object>();
  EXPECT_EQ(platform->GetClass(), ExampleViewController::StaticClass());
  EXPECT_EQ(host->GetClass(), HostController::StaticClass());
  EXPECT_EQ(plain->GetClass(), plat::Object::StaticClass());
  // A class is an object whose class is its metaclass.
  plat::Class* cls = HostController::StaticClass();
  // The class, seen as an object, reports its metaclass as its class.
  EXPECT_EQ(cls->GetClass(), cls->metaClass());
  EXPECT_TRUE(cls->metaClass()->isMetaClass());
  // Metaclasses form a chain parallel to their classes, which is how class methods are inherited.
  EXPECT_EQ(cls->metaClass()->superclass(), ExampleViewController::StaticClass()->metaClass());
  // The metaclass chain ends at the root class, as on the original runtime.
  EXPECT_EQ(plat::Object::StaticClass()->metaClass()->superclass(), plat::Object::StaticClass());
}

TEST(ClassRegistryTest, AllocatedClassesHaveNoImageAndUniqueNames) {
  RuntimeLogCapture log;
  const std::string name = UniqueName("RuntimeMadeController");
  plat::Class* cls = plat::AllocateClass(name, ExampleViewController::StaticClass());
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->name(), name);
  EXPECT_EQ(cls->imagePath(), "");
  EXPECT_EQ(plat::LookUpClass(name), cls);
  auto all = plat::AllClasses();
  EXPECT_NE(std::find(all.begin(), all.end(), cls), all.end());

  // A duplicate name, an empty name and the name of a defined class are each refused with null and
  // one log line.
  EXPECT_EQ(plat::AllocateClass(name, plat::Object::StaticClass()), nullptr);
  EXPECT_EQ(plat::AllocateClass("", plat::Object::StaticClass()), nullptr);
  EXPECT_EQ(plat::AllocateClass("HostController", plat::Object::StaticClass()), nullptr);
  // The refused allocation left the defined class registered under its name.
  EXPECT_EQ(plat::LookUpClass("HostController"), HostController::StaticClass());
  auto lines = log.lines();
  // Three lines for three refusals; only the first two texts are checked.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("the name is taken"));
  EXPECT_THAT(lines[1], HasSubstr("without a name"));
}

TEST(ClassRegistryTest, ImplementsItselfVersusInherits) {
  plat::Class* platform = ExampleViewController::StaticClass();
  plat::Class* host = HostController::StaticClass();
  plat::Class* plain = PlainHostController::StaticClass();

  struct Case {
    plat::Class* cls;
    const char* selector;
    bool implements_itself;
    bool responds;
  };
  const Case cases[] = {
      {platform, "viewDidLoad", true, true},   {host, "viewDidLoad", true, true},
      {host, "viewWillAppear:", false, true},  {plain, "viewDidLoad", false, true},
      {plain, "title", false, true},           {host, "respondsToSelector:", false, true},
      {platform, "noSuchMethod", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls->name() + " " + c.selector);
    // ImplementsItself looks only at the class's own table; InstancesRespondToSelector and
    // InstanceMethod also search superclasses, so the host answers respondsToSelector: through the
    // root.
    EXPECT_EQ(c.cls->ImplementsItself(c.selector), c.implements_itself);
    EXPECT_EQ(c.cls->InstancesRespondToSelector(c.selector), c.responds);
    EXPECT_EQ(c.cls->InstanceMethod(c.selector).has_value(), c.responds);
  }
  // The inherited method is the superclass's very implementation.
  EXPECT_EQ(plain->MethodImplementation("viewDidLoad"), platform->MethodImplementation("viewDidLoad"));
  // HostController has its own viewDidLoad, so its implementation differs from the platform one.
  EXPECT_NE(host->MethodImplementation("viewDidLoad"), platform->MethodImplementation("viewDidLoad"));
  // Registered type encodings default to the readable signature.
  EXPECT_EQ(platform->OwnMethod("viewWillAppear:")->types, "void (bool)");
  std::vector<plat::Selector> own = host->OwnSelectors();
  // HostController registers two methods, viewDidLoad and title; inherited ones are not counted.
  EXPECT_EQ(own.size(), 2u);
}

TEST(DispatchTest, HostCallsRunTheTableIncludingHostOverridesAndSuper) {
  auto platform = std::make_shared<ExampleViewController>();
  auto host = std::make_shared<HostController>();
  auto plain = std::make_shared<PlainHostController>();

  platform->viewDidLoad();
  host->viewDidLoad();
  plain->viewDidLoad();
  plain->viewWillAppear(true);

  EXPECT_THAT(platform->trace(), ElementsAre("ExampleViewController.viewDidLoad"));
  // The host override runs first and its SendSuper then runs the platform method.
  EXPECT_THAT(host->trace(), ElementsAre("HostController.viewDidLoad", "ExampleViewController.viewDidLoad"));
  EXPECT_THAT(plain->trace(),
              ElementsAre("ExampleViewController.viewDidLoad", "ExampleViewController.viewWillAppear:YES"));
  EXPECT_EQ(platform->title(), "platform");
  EXPECT_EQ(host->title(), "host");
  // PlainHostController has no title of its own, so the platform answer is inherited.
  EXPECT_EQ(plain->title(), "platform");
  // Sending through a shared pointer or a raw pointer is the same.
  EXPECT_EQ(plat::Send<std::string>(host, "title"), "host");
}

TEST(DispatchTest, ObjectOfRuntimeMadeClassDispatchesFromThatClass) {
  plat::Class* cls = plat::AllocateClass(UniqueName("TitledController"), ExampleViewController::StaticClass());
  ASSERT_NE(cls, nullptr);
  ASSERT_TRUE(cls->AddMethod("title", plat::ImpWithBlock([](ExampleViewController*) -> std::string {
                                return "runtime-made";
                              })));
  // Passing the class to the constructor makes dispatch start from the runtime-made class instead
  // of the static one.
  auto object = std::make_shared<ExampleViewController>(cls);
  EXPECT_EQ(object->GetClass(), cls);
  EXPECT_EQ(object->title(), "runtime-made");
  object->viewDidLoad();  // inherited from the platform class
  EXPECT_THAT(object->trace(), ElementsAre("ExampleViewController.viewDidLoad"));
}

TEST(DispatchTest, ReplacedPlatformMethodRunsForHostCallsAndPreviousStaysCallable) {
  plat::Class* platform = ExampleViewController::StaticClass();
  const plat::Selector sel("viewWillAppear:");
  // The current implementation is kept so the hook can call it and the test can put it back.
  plat::Imp original = platform->MethodImplementation(sel);
  ASSERT_NE(original, nullptr);

  plat::Imp hook = plat::ImpWithBlock([original](ExampleViewController* self, bool animated) {
    self->Record("hook");
    // Invoke calls the kept implementation directly; sending the selector again would find the
    // hook and run it once more.
    plat::Invoke<void>(original, self, "viewWillAppear:", animated);
  });
  // ReplaceMethod answers the implementation it displaced.
  EXPECT_EQ(platform->ReplaceMethod(sel, hook), original);

  auto host = std::make_shared<HostController>();
  host->viewWillAppear(false);
  EXPECT_THAT(host->trace(), ElementsAre("hook", "ExampleViewController.viewWillAppear:NO"));

  // Restore; the hook answered as the previous implementation.
  EXPECT_EQ(platform->ReplaceMethod(sel, original), hook);
  auto again = std::make_shared<HostController>();
  again->viewWillAppear(true);
  EXPECT_THAT(again->trace(), ElementsAre("ExampleViewController.viewWillAppear:YES"));
}

TEST(DispatchTest, AddAndReplaceAnswerWhatTheClassHadOfItsOwn) {
  plat::Class* cls = plat::AllocateClass(UniqueName("AddReplace"), ExampleViewController::StaticClass());
  ASSERT_NE(cls, nullptr);
  auto first = plat::ImpWithBlock([](plat::Object*) -> std::string { return "first"; });
  auto second = plat::ImpWithBlock([](plat::Object*) -> std::string { return "second"; });

  // Replacing an inherited method adds it and answers null.
  EXPECT_EQ(cls->ReplaceMethod("title", first, "custom-types"), nullptr);
  EXPECT_TRUE(cls->ImplementsItself("title"));
  EXPECT_EQ(cls->OwnMethod("title")->types, "custom-types");
  // Adding over an own method is refused and changes nothing.
  EXPECT_FALSE(cls->AddMethod("title", second));
  // The refused add left the first implementation in place.
  EXPECT_EQ(cls->MethodImplementation("title"), first);
  // Replacing an own method answers it and keeps its types.
  EXPECT_EQ(cls->ReplaceMethod("title", second), first);
  EXPECT_EQ(cls->OwnMethod("title")->types, "custom-types");
  // Null selector or implementation does nothing.
  EXPECT_FALSE(cls->AddMethod(plat::Selector(), first));
  EXPECT_FALSE(cls->AddMethod("other", nullptr));
  // A null implementation is refused and answers null, and no own entry is made.
  EXPECT_EQ(cls->ReplaceMethod("other", nullptr), nullptr);
  EXPECT_FALSE(cls->ImplementsItself("other"));
}

// Look-ups are cached per class: whatever was asked before, a change of a
// table anywhere in the chain is what the next dispatch sees, for instances
// and for class methods, found or not found before.
TEST(DispatchTest, LookUpsAskedBeforeAChangeFollowIt) {
  // Builds an implementation that answers a fixed text, so each table entry can be told apart by
  // what it returns.
  auto text = [](std::string value) {
    return plat::ImpWithBlock([value](plat::Object*) -> std::string { return value; });
  };
  struct Case {
    const char* name;
    // Which class gets the change, indexing leaf, mid or base in the chain made below.
    int changed;       // 0 Leaf, 1 Mid, 2 Base
    bool class_side;   // the change is a class method (on the metaclass)
    bool add;          // AddMethod (else ReplaceMethod)
    const char* sent;  // what Leaf's instance (or the Leaf class) answers afterwards
    const char* base_sent;
  };
  const Case cases[] = {
      {"replaced on the superclass", 2, false, false, "new", "new"},
      {"added on an intermediate class", 1, false, true, "new", "base"},
      {"added on the receiver's class", 0, false, true, "new", "base"},
      {"class method replaced on the superclass", 2, true, false, "new", "new"},
      {"class method added on an intermediate class", 1, true, true, "new", "base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh three-level chain per case keeps cached look-ups from one case out of the next.
    plat::Class* base = plat::AllocateClass(UniqueName("CacheBase"), ExampleViewController::StaticClass());
    plat::Class* mid = plat::AllocateClass(UniqueName("CacheMid"), base);
    plat::Class* leaf = plat::AllocateClass(UniqueName("CacheLeaf"), mid);
    ASSERT_TRUE(base != nullptr && mid != nullptr && leaf != nullptr);
    const plat::Selector sel("cachedText");
    // A selector no class has yet, so the first sends cache a not-found answer for it.
    const plat::Selector absent(UniqueName("neverThereUntilAdded"));
    // Chooses the metaclass for class-side cases, so the same steps test class methods.
    auto side = [&c](plat::Class* cls) { return c.class_side ? cls->metaClass() : cls; };
    ASSERT_TRUE(side(base)->AddMethod(sel, text("base")));
    auto leaf_object = std::make_shared<ExampleViewController>(leaf);
    auto base_object = std::make_shared<ExampleViewController>(base);
    // For class-side cases the receiver is the class object itself, whose messages are looked up
    // on its metaclass.
    plat::Object* leaf_receiver = c.class_side ? static_cast<plat::Object*>(leaf) : leaf_object.get();
    plat::Object* base_receiver = c.class_side ? static_cast<plat::Object*>(base) : base_object.get();
    // Asked (and cached) before the change: found and not found.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(plat::Send<std::string>(leaf_receiver, sel), "base");
      EXPECT_EQ(plat::Send<std::string>(base_receiver, sel), "base");
      EXPECT_FALSE(plat::RespondsToSelector(leaf_receiver, absent));
    }
    plat::Class* changed = side(c.changed == 0 ? leaf : c.changed == 1 ? mid : base);
    if (c.add) {
      ASSERT_TRUE(changed->AddMethod(sel, text("new")));
    } else {
      // Replacing on the superclass answers the previous "base" implementation, hence non-null.
      ASSERT_NE(changed->ReplaceMethod(sel, text("new")), nullptr);
    }
    EXPECT_EQ(plat::Send<std::string>(leaf_receiver, sel), c.sent);
    // Only a change on base itself reaches base's receiver; a method added on mid or leaf leaves
    // base answering "base".
    EXPECT_EQ(plat::Send<std::string>(base_receiver, sel), c.base_sent);
    ASSERT_TRUE(side(base)->AddMethod(absent, text("now here")));
    // The earlier not-found answer for absent must give way once base gains the method.
    EXPECT_TRUE(plat::RespondsToSelector(leaf_receiver, absent));
    EXPECT_EQ(plat::Send<std::string>(leaf_receiver, absent), "now here");
  }
}

TEST(DispatchTest, ClassMethodsLiveOnTheMetaclass) {
  EXPECT_EQ(ExampleViewController::defaultTitle(), "Untitled");
  // A host class inherits the class method.
  EXPECT_EQ(plat::Send<std::string>(HostController::StaticClass(), "defaultTitle"), "Untitled");
  EXPECT_TRUE(ExampleViewController::StaticClass()->metaClass()->ImplementsItself("defaultTitle"));
  EXPECT_FALSE(ExampleViewController::StaticClass()->ImplementsItself("defaultTitle"));
  // Class objects answer respondsToSelector: for class methods.
  EXPECT_TRUE(plat::RespondsToSelector(HostController::StaticClass(), "defaultTitle"));
  // A class object answers for class methods only; title is an instance method.
  EXPECT_FALSE(plat::RespondsToSelector(HostController::StaticClass(), "title"));

  // Replacing on a fresh subclass's metaclass changes only that class.
  plat::Class* cls = plat::AllocateClass(UniqueName("ClassSide"), ExampleViewController::StaticClass());
  ASSERT_NE(cls, nullptr);
  // The fresh class has no own class method, so replacing adds one on its metaclass and leaves the
  // platform class untouched.
  cls->metaClass()->ReplaceMethod("defaultTitle",
                                  plat::ImpWithBlock([](plat::Class* self) -> std::string { return self->name(); }));
  // The block's receiver is the class object, so it answers the class's own name.
  EXPECT_EQ(plat::Send<std::string>(cls, "defaultTitle"), cls->name());
  EXPECT_EQ(ExampleViewController::defaultTitle(), "Untitled");
}

TEST(DispatchTest, MisuseAnswersDefaultsWithALogLineInsteadOfCrashing) {
  RuntimeLogCapture log;
  auto host = std::make_shared<HostController>();
  struct Case {
    const char* name;
    // Each call reports whether the runtime gave the default answer, empty or zero, instead of a
    // real result.
    std::function<bool()> call;  // true when the answer is the default
    const char* log;             // expected log text, or null for none
  };
  const Case cases[] = {
      {"unknown selector", [&] { return plat::Send<int>(host, "noSuchMethod") == 0; }, "unrecognized selector noSuchMethod"},
      {"wrong return type", [&] { return plat::Send<int>(host, "title") == 0; }, "signature mismatch for title"},
      {"wrong argument type", [&] { plat::Send<void>(host, "viewWillAppear:", 1); return host->trace().empty(); },
       "signature mismatch for viewWillAppear:"},
      {"null implementation", [&] { return plat::Invoke<std::string>(nullptr, host.get(), "title").empty(); },
       "no implementation to call for title"},
      {"receiver of another type",
       [&] {
         auto imp = plat::ImpWithBlock([](HostController*) -> std::string { return "host only"; });
         auto other = std::make_shared<ExampleViewController>();
         // The block requires a HostController receiver; a plain ExampleViewController does not
         // convert, so the call is refused.
         return plat::Invoke<std::string>(imp, other.get(), "title").empty();
       },
       "is not a exampleplat::HostController"},
      {"nil receiver", [&] { return plat::Send<std::string>(static_cast<plat::Object*>(nullptr), "title").empty(); },
       nullptr},
      {"super without superclass method",
       [&] { return plat::SendSuper<std::string>(ExampleViewController::StaticClass(), host.get(), "title").empty(); },
       "no superclass implementation of title"},
  };
  // Running total of log lines, so each case checks only the lines it added: one with its text, or
  // none.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call());
    auto lines = log.lines();
    if (c.log == nullptr) {
      EXPECT_EQ(lines.size(), seen);
    } else {
      ASSERT_EQ(lines.size(), seen + 1);
      EXPECT_THAT(lines.back(), HasSubstr(c.log));
    }
    seen = lines.size();
  }
}

// Forwards every message it does not answer to `target`.
class Forwarder : public plat::Object {
  PLAT_OBJECT(Forwarder)
  std::shared_ptr<plat::Object> target;
};

PLAT_DEFINE_CLASS(Forwarder, plat::Object) {
  // Registered under the forwarding selector, it names the target for any selector it is asked
  // about.
  builder.Method(plat::kForwardingTargetForSelector,
                 [](Forwarder* self, plat::Selector) -> std::shared_ptr<plat::Object> { return self->target; });
}

TEST(DispatchTest, ForwardingTargetReceivesUnansweredMessages) {
  auto forwarder = std::make_shared<Forwarder>();
  auto host = std::make_shared<HostController>();
  forwarder->target = host;
  EXPECT_EQ(plat::ForwardingTargetForSelector(forwarder.get(), "title"), host);
  // The forwarder has no title, so the send is passed on and answered by the host's override.
  EXPECT_EQ(plat::Send<std::string>(forwarder, "title"), "host");
  // The root class forwards nowhere.
  EXPECT_EQ(plat::ForwardingTargetForSelector(host.get(), "anything"), nullptr);
  // Responding is judged from the forwarder's own class only; forwarding does not count.
  EXPECT_FALSE(plat::RespondsToSelector(forwarder.get(), "title"));
}

TEST(DispatchTest, ForwardingCycleEndsWithUnrecognizedSelector) {
  RuntimeLogCapture log;
  auto a = std::make_shared<Forwarder>();
  auto b = std::make_shared<Forwarder>();
  a->target = b;
  b->target = a;
  // Each forwarder hands the message to the other; dispatch gives up with the default empty answer
  // and one log line instead of looping.
  EXPECT_EQ(plat::Send<std::string>(a, "title"), "");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("unrecognized selector title sent to an instance of Forwarder"));
  // a and b hold shared pointers to each other, so without this reset neither would be released.
  a->target.reset();  // break the cycle so both are released
}

TEST(DispatchTest, RespondsToSelectorCanBeAnsweredByTheClass) {
  plat::Class* cls = plat::AllocateClass(UniqueName("Responder"), plat::Object::StaticClass());
  ASSERT_NE(cls, nullptr);
  // The class's own respondsToSelector: answers in place of the default check through the tables.
  cls->AddMethod(plat::kRespondsToSelector, plat::ImpWithBlock([](plat::Object*, plat::Selector sel) -> bool {
                   return sel == plat::Selector("magic");
                 }));
  auto object = std::make_shared<plat::Object>(cls);
  EXPECT_TRUE(plat::RespondsToSelector(object.get(), "magic"));
  // Even "respondsToSelector:" itself is answered false, because only the class's implementation
  // is consulted.
  EXPECT_FALSE(plat::RespondsToSelector(object.get(), "respondsToSelector:"));
  // A null receiver responds to nothing.
  EXPECT_FALSE(plat::RespondsToSelector(nullptr, "magic"));
}

TEST(DispatchTest, MemberFunctionsAndSelectorAwareImplementations) {
  plat::Class* cls = plat::AllocateClass(UniqueName("Members"), ExampleViewController::StaticClass());
  ASSERT_NE(cls, nullptr);
  // A member function as implementation; its receiver is the object.
  cls->AddMethod("record:", plat::ImpWithBlock(&ExampleViewController::Record));
  // An implementation that reads the selector it was called for.
  cls->AddMethod("echo", plat::MakeImp<std::string>([](plat::Object*, plat::Selector sel) { return sel.str(); }));
  auto object = std::make_shared<ExampleViewController>(cls);
  plat::Send<void>(object, "record:", std::string("member"));
  EXPECT_THAT(object->trace(), ElementsAre("member"));
  EXPECT_EQ(plat::Send<std::string>(object, "echo"), "echo");
}

// A block gets its receiver as dynamic_cast would give it, through any part
// of an object and in any order (a block remembers the last type it
// converted and converts receivers of that type faster).
TEST(DispatchTest, BlocksGetTheirReceiverAsDynamicCastGivesItThroughEveryPartOfAnObject) {
  const PairFirst* seen = nullptr;
  // "whoAmI" is not on Pair yet, so ReplaceMethod adds it; the block captures seen by reference to
  // report the receiver it was given.
  Pair::StaticClass()->ReplaceMethod("whoAmI", plat::ImpWithBlock([&seen](PairFirst* self) { seen = self; }));
  Pair pair;
  // The implicit conversion gives the address of the PairFirst part, which every send is expected
  // to produce.
  const PairFirst* expected = &pair;
  plat::Object* first = static_cast<PairFirst*>(&pair);
  plat::Object* second = static_cast<PairSecond*>(&pair);
  // The two base parts sit at different addresses, so a plain pointer cast from the second part
  // would give a wrong receiver.
  ASSERT_NE(first, second);
  // The order alternates and repeats parts, so each conversion follows both a conversion of the
  // same part and one of the other part.
  for (plat::Object* part : {first, second, second, first, first, second}) {
    seen = nullptr;
    plat::Send<void>(part, "whoAmI");
    EXPECT_EQ(seen, expected) << (part == first ? "first" : "second") << " part";
  }
}

}  // namespace
