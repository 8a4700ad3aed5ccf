/*
 * Tests TVKSwizzle on the platform runtime. Classes created at run time under
 * ExampleViewController get a "title" method, and each TitleHook wraps whatever implementation it
 * replaced. Results like "B(A(leaf))" therefore show the order of wrapping and where the previous
 * implementation came from. TVKSwizzleInfo gives each replacement its previous implementation,
 * looked up at call time. The mode and key decide whether an earlier replacement on the class or
 * its hierarchy refuses a later one. Each refusal leaves the class unchanged and writes one
 * system-log line.
 */
#include "core/utils/TVKSwizzle.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/runtime/runtime.h"
#include "tests/support/log_capture.h"
#include "core/utils/TVKLogger.h"
#include "tests/platform_runtime/example_view_controller.h"

namespace exampleplat {

// Host subclasses of the platform class: one overrides viewDidLoad (and
// calls super), one inherits everything.
class SwizzleHostController : public ExampleViewController {
  PLAT_OBJECT(SwizzleHostController)
  using ExampleViewController::ExampleViewController;
};

PLAT_DEFINE_CLASS(SwizzleHostController, ExampleViewController) {
  // The host override records itself and then calls the superclass's viewDidLoad, so a hook
  // installed on the platform class still runs beneath it.
  builder.Method("viewDidLoad", [](SwizzleHostController* self) {
    self->Record("SwizzleHostController.viewDidLoad");
    plat::SendSuper<void>(SwizzleHostController::StaticClass(), self, "viewDidLoad");
  });
}

class SwizzlePlainController : public ExampleViewController {
  PLAT_OBJECT(SwizzlePlainController)
  using ExampleViewController::ExampleViewController;
};

// Registered with no methods of its own, so each call resolves to ExampleViewController's
// implementation.
PLAT_DEFINE_CLASS(SwizzlePlainController, ExampleViewController) {}

}  // namespace exampleplat

namespace {

using exampleplat::ExampleViewController;
using exampleplat::SwizzleHostController;
using exampleplat::SwizzlePlainController;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using SystemLogCapture = tarvo_test::LogCapture;
// A system-log line as the one logger writes it.
std::string SystemLine(const std::string& text) { return "[TarvoRUM] [ERROR  ] [rum] " + text; }

// The static counter appends a new number on every call, so each case allocates classes under
// names not used before.
std::string UniqueName(const std::string& base) {
  static int counter = 0;
  return base + "_" + std::to_string(++counter);
}

// A hook on "title" (std::string()) that wraps what it replaced:
// tag(previous).
TVKSwizzleImpFactory TitleHook(const std::string& tag) {
  // The replacement calls whatever info returns as the previous implementation and wraps the
  // result. Tag "B" over a method that returned "A(leaf)" yields "B(A(leaf))".
  return [tag](std::shared_ptr<TVKSwizzleInfo> info) {
    return plat::ImpWithBlock([tag, info](plat::Object* self) -> std::string {
      return tag + "(" + plat::Invoke<std::string>(info->getOriginalImplementation(), self, info->selector()) + ")";
    });
  };
}

// A fixed-text implementation, used to add "title" to a class or to replace it directly.
plat::Imp TitleReturning(const std::string& text) {
  return plat::ImpWithBlock([text](plat::Object*) -> std::string { return text; });
}

// The replacement modes and the call-time lookup of the previous
// implementation, over a fresh hierarchy per case:
//   ExampleViewController (platform class, title "platform")
//     <- Base (title "base")
//       <- Leaf (title "leaf" when the case says it implements it)
TEST(TVKSwizzleTest, ModesAndPreviousImplementationTable) {
  enum Target { kBase, kLeaf };
  enum KeyKind { kNoKey, kTitleKey, kOtherKey };
  struct Step {
    Target target;
    TVKSwizzleMode mode;  // ignored for a plain replacement
    KeyKind key;
    const char* tag;      // hook tag; with a null tag `set` is set directly
    bool expected;        // what the swizzle answers
    const char* set = nullptr;
  };
  struct Case {
    const char* name;
    bool leaf_implements;
    std::vector<Step> steps;
    const char* leaf_title;
    const char* base_title;
    const char* log = nullptr;  // expected system-log text
  };
  // Always replaces on every call but still records the key, so a later OncePerClass call with
  // that key is refused. OncePerClass refuses a second replacement under the same key on the same
  // class, but allows another key or a subclass. OncePerClassAndSuperclasses also refuses a
  // subclass of an already-replaced class, though a superclass after its subclass goes through. A
  // non-Always mode with no key is refused with a log line. For an inherited method, the previous
  // implementation follows later superclass changes; for the class's own method it does not.
  const std::vector<Case> cases = {
      {"always replaces every time", true,
       {{kLeaf, TVKSwizzleModeAlways, kNoKey, "A", true}, {kLeaf, TVKSwizzleModeAlways, kNoKey, "B", true}},
       "B(A(leaf))", "base"},
      {"always with a key still records the class", true,
       {{kLeaf, TVKSwizzleModeAlways, kTitleKey, "A", true},
        {kLeaf, TVKSwizzleModeAlways, kTitleKey, "B", true},
        {kLeaf, TVKSwizzleModeOncePerClass, kTitleKey, "C", false}},
       "B(A(leaf))", "base"},
      {"once per class: same key twice wraps once", true,
       {{kLeaf, TVKSwizzleModeOncePerClass, kTitleKey, "A", true},
        {kLeaf, TVKSwizzleModeOncePerClass, kTitleKey, "B", false}},
       "A(leaf)", "base"},
      {"once per class: another key replaces again", true,
       {{kLeaf, TVKSwizzleModeOncePerClass, kTitleKey, "A", true},
        {kLeaf, TVKSwizzleModeOncePerClass, kOtherKey, "B", true}},
       "B(A(leaf))", "base"},
      {"once per class: superclass then subclass both replace", true,
       {{kBase, TVKSwizzleModeOncePerClass, kTitleKey, "B", true},
        {kLeaf, TVKSwizzleModeOncePerClass, kTitleKey, "L", true}},
       "L(leaf)", "B(base)"},
      {"once per class and superclasses: subclass after superclass is refused", false,
       {{kBase, TVKSwizzleModeOncePerClassAndSuperclasses, kTitleKey, "B", true},
        {kLeaf, TVKSwizzleModeOncePerClassAndSuperclasses, kTitleKey, "L", false}},
       "B(base)", "B(base)"},
      {"once per class and superclasses: superclass after subclass replaces", false,
       {{kLeaf, TVKSwizzleModeOncePerClassAndSuperclasses, kTitleKey, "L", true},
        {kBase, TVKSwizzleModeOncePerClassAndSuperclasses, kTitleKey, "B", true}},
       "L(B(base))", "B(base)"},
      {"inherited method: previous is the superclass's at call time", false,
       {{kLeaf, TVKSwizzleModeOncePerClass, kTitleKey, "L", true},
        {kBase, TVKSwizzleModeAlways, kNoKey, nullptr, true, "base changed later"}},
       "L(base changed later)", "base changed later"},
      {"inherited method: a later hook on the superclass runs too", false,
       {{kLeaf, TVKSwizzleModeAlways, kNoKey, "L", true}, {kBase, TVKSwizzleModeAlways, kNoKey, "B", true}},
       "L(B(base))", "B(base)"},
      {"own method: a later superclass change does not matter", true,
       {{kLeaf, TVKSwizzleModeAlways, kNoKey, "L", true}, {kBase, TVKSwizzleModeAlways, kNoKey, "B", true}},
       "L(leaf)", "B(base)"},
      {"once per class without a key", true, {{kLeaf, TVKSwizzleModeOncePerClass, kNoKey, "A", false}},
       "leaf", "base", "Key may not be NULL if mode is not TVKSwizzleModeAlways."},
      {"once per class and superclasses without a key", true,
       {{kLeaf, TVKSwizzleModeOncePerClassAndSuperclasses, kNoKey, "A", false}}, "leaf", "base",
       "Key may not be NULL if mode is not TVKSwizzleModeAlways."},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemLogCapture log;
    // Fresh classes for each case: base always gets "title" returning "base", and leaf gets its
    // own only when the case says so.
    plat::Class* base = plat::AllocateClass(UniqueName("SwzBase"), ExampleViewController::StaticClass());
    plat::Class* leaf = plat::AllocateClass(UniqueName("SwzLeaf"), base);
    ASSERT_TRUE(base != nullptr && leaf != nullptr);
    ASSERT_TRUE(base->AddMethod("title", TitleReturning("base")));
    if (c.leaf_implements) {
      ASSERT_TRUE(leaf->AddMethod("title", TitleReturning("leaf")));
    }
    // Keys are per case, so bookkeeping from other cases cannot interfere.
    auto title_key = std::make_unique<char>();
    auto other_key = std::make_unique<char>();

    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      plat::Class* target = s.target == kBase ? base : leaf;
      // A null tag replaces "title" directly, bypassing TVKSwizzle, to show that a hook finds its
      // previous implementation when called.
      if (s.tag == nullptr) {
        target->ReplaceMethod("title", TitleReturning(s.set));
        continue;
      }
      // kNoKey passes null; the other kinds pass the address of a per-case allocation.
      const void* key = s.key == kNoKey ? nullptr : s.key == kTitleKey ? title_key.get() : other_key.get();
      EXPECT_EQ(TVKSwizzle::swizzleInstanceMethod("title", target, TitleHook(s.tag), s.mode, key), s.expected);
    }

    // Calls through the platform class's public method, as host code does.
    auto leaf_object = std::make_shared<ExampleViewController>(leaf);
    auto base_object = std::make_shared<ExampleViewController>(base);
    EXPECT_EQ(leaf_object->title(), c.leaf_title);
    EXPECT_EQ(base_object->title(), c.base_title);
    auto lines = log.lines();
    // Only the cases refused for lack of a key expect a log line; every other case must log
    // nothing.
    if (c.log != nullptr) {
      EXPECT_THAT(lines, ElementsAre(SystemLine(c.log)));
    } else {
      EXPECT_THAT(lines, ElementsAre());
    }
  }
}

TEST(TVKSwizzleTest, ReplacedPlatformMethodRunsWhenHostCodeCallsIt) {
  const plat::Selector sel("viewDidLoad");
  auto hook = [sel](std::shared_ptr<TVKSwizzleInfo> info) {
    EXPECT_EQ(info->selector(), sel);
    return plat::ImpWithBlock([info](ExampleViewController* self) {
      self->Record("hook");
      plat::Invoke<void>(info->getOriginalImplementation(), self, info->selector());
    });
  };
  // Hooking the platform class with the selector's key in the hierarchy mode. Afterwards both the
  // platform class and its host subclass are refused under that key.
  ASSERT_TRUE(TVKSwizzle::swizzleInstanceMethod(sel, ExampleViewController::StaticClass(), hook,
                                                TVKSwizzleModeOncePerClassAndSuperclasses, sel.key()));
  // The hierarchy is now hooked under this key: neither the platform class
  // again nor a host subclass is replaced a second time.
  EXPECT_FALSE(TVKSwizzle::swizzleInstanceMethod(sel, ExampleViewController::StaticClass(), hook,
                                                 TVKSwizzleModeOncePerClassAndSuperclasses, sel.key()));
  EXPECT_FALSE(TVKSwizzle::swizzleInstanceMethod(sel, SwizzleHostController::StaticClass(), hook,
                                                 TVKSwizzleModeOncePerClassAndSuperclasses, sel.key()));

  auto platform = std::make_shared<ExampleViewController>();
  auto host = std::make_shared<SwizzleHostController>();
  auto plain = std::make_shared<SwizzlePlainController>();
  platform->viewDidLoad();
  host->viewDidLoad();
  plain->viewDidLoad();
  // The hook records itself and then runs the platform implementation it wrapped.
  EXPECT_THAT(platform->trace(), ElementsAre("hook", "ExampleViewController.viewDidLoad"));
  // The host's own override runs first and reaches the hook through super.
  EXPECT_THAT(host->trace(),
              ElementsAre("SwizzleHostController.viewDidLoad", "hook", "ExampleViewController.viewDidLoad"));
  EXPECT_THAT(plain->trace(), ElementsAre("hook", "ExampleViewController.viewDidLoad"));

  // Hooking the host class itself (once per class, another key) wraps its
  // own override; the platform hook still runs through super.
  static const char kHostKey[] = "host";
  // OncePerClass with a separate key is allowed on the host class. Its previous implementation is
  // the host's own override, so the trace runs host hook, host override, the platform hook through
  // super, then the platform method.
  ASSERT_TRUE(TVKSwizzle::swizzleInstanceMethod(
      sel, SwizzleHostController::StaticClass(),
      [](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info](SwizzleHostController* self) {
          self->Record("host hook");
          plat::Invoke<void>(info->getOriginalImplementation(), self, info->selector());
        });
      },
      TVKSwizzleModeOncePerClass, kHostKey));
  auto host2 = std::make_shared<SwizzleHostController>();
  host2->viewDidLoad();
  EXPECT_THAT(host2->trace(), ElementsAre("host hook", "SwizzleHostController.viewDidLoad", "hook",
                                          "ExampleViewController.viewDidLoad"));
}

// swizzleClassMethod takes no mode or key and wraps again on each call. A then B gives
// "B(A(Untitled))", and the subclass inherits it. The replacement lands on cls's metaclass, so the
// class side changes while the platform class's defaultTitle stays "Untitled".
TEST(TVKSwizzleTest, ClassMethodIsReplacedOnTheMetaclassEveryTime) {
  plat::Class* cls = plat::AllocateClass(UniqueName("SwzClassSide"), ExampleViewController::StaticClass());
  plat::Class* sub = plat::AllocateClass(UniqueName("SwzClassSideSub"), cls);
  ASSERT_TRUE(cls != nullptr && sub != nullptr);
  // The class inherits "defaultTitle" from the platform class's metaclass.
  TVKSwizzle::swizzleClassMethod("defaultTitle", cls, TitleHook("A"));
  TVKSwizzle::swizzleClassMethod("defaultTitle", cls, TitleHook("B"));
  EXPECT_EQ(plat::Send<std::string>(cls, "defaultTitle"), "B(A(Untitled))");
  EXPECT_EQ(plat::Send<std::string>(sub, "defaultTitle"), "B(A(Untitled))");
  EXPECT_TRUE(cls->metaClass()->ImplementsItself("defaultTitle"));
  EXPECT_FALSE(cls->ImplementsItself("defaultTitle"));
  EXPECT_EQ(ExampleViewController::defaultTitle(), "Untitled");
}

// Replacing a method that no class in the hierarchy has would leave the
// replacement a null previous implementation to call: refused instead.
TEST(TVKSwizzleTest, RefusalsLeaveTheClassUnchangedAndSayWhy) {
  plat::Class* cls = plat::AllocateClass(UniqueName("SwzRefusals"), ExampleViewController::StaticClass());
  ASSERT_NE(cls, nullptr);
  static const char kKey[] = "refusals";
  struct Case {
    const char* name;
    plat::Selector selector;
    plat::Class* cls;
    TVKSwizzleImpFactory factory;
    const char* log;
  };
  const Case cases[] = {
      {"no class in the hierarchy has the method", "noSuchMethod", cls, TitleHook("X"),
       "[TVKSwizzle] cannot replace noSuchMethod of " },
      {"factory answers nothing", "title", cls, [](std::shared_ptr<TVKSwizzleInfo>) { return plat::Imp(); },
       "the factory answered no implementation"},
      {"replacement has another signature", "title", cls,
       [](std::shared_ptr<TVKSwizzleInfo>) { return plat::ImpWithBlock([](plat::Object*) -> int { return 1; }); },
       "the replacement is int ()"},
      {"null class", "title", nullptr, TitleHook("X"), "class, selector and factory are required"},
      {"null selector", plat::Selector(), cls, TitleHook("X"), "class, selector and factory are required"},
      {"null factory", "title", cls, TVKSwizzleImpFactory(), "class, selector and factory are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemLogCapture log;
    // Every case must return false, leave cls without its own implementation, and log exactly one
    // line containing the case's text.
    EXPECT_FALSE(TVKSwizzle::swizzleInstanceMethod(c.selector, c.cls, c.factory, TVKSwizzleModeOncePerClass, kKey));
    EXPECT_FALSE(cls->ImplementsItself(c.selector));
    EXPECT_FALSE(cls->InstancesRespondToSelector("noSuchMethod"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(c.log));
  }
  // None of the refusals recorded the class under the key.
  EXPECT_TRUE(TVKSwizzle::swizzleInstanceMethod("title", cls, TitleHook("ok"), TVKSwizzleModeOncePerClass, kKey));
  EXPECT_EQ(std::make_shared<ExampleViewController>(cls)->title(), "ok(platform)");
}

TEST(TVKSwizzleTest, InfoWithoutProviderAnswersNullAndLogs) {
  SystemLogCapture log;
  // With a null provider, getOriginalImplementation returns null and logs the message once.
  TVKSwizzleInfo info("title", nullptr);
  EXPECT_EQ(info.getOriginalImplementation(), nullptr);
  EXPECT_THAT(log.lines(), ElementsAre(SystemLine("_impProviderBlock can't be missing")));
}

TEST(TVKSwizzleTest, FactoryMayReplaceAnotherMethodWhileBeingCalled) {
  plat::Class* cls = plat::AllocateClass(UniqueName("SwzReentrant"), ExampleViewController::StaticClass());
  ASSERT_NE(cls, nullptr);
  bool inner = false;
  ASSERT_TRUE(TVKSwizzle::swizzleInstanceMethod(
      "title", cls,
      [&](std::shared_ptr<TVKSwizzleInfo> info) {
        // The factory replaces a class method of the same class before returning its own
        // implementation. Both replacements take effect: "outer(platform)" and "inner(Untitled)".
        TVKSwizzle::swizzleClassMethod("defaultTitle", cls, TitleHook("inner"));
        inner = true;
        return TitleHook("outer")(std::move(info));
      },
      TVKSwizzleModeAlways, nullptr));
  EXPECT_TRUE(inner);
  EXPECT_EQ(std::make_shared<ExampleViewController>(cls)->title(), "outer(platform)");
  EXPECT_EQ(plat::Send<std::string>(cls, "defaultTitle"), "inner(Untitled)");
}

}  // namespace
