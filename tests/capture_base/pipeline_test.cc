/*
 * Tests how TVKCapturePipelineBase tracks items in flight and tells its state listeners. The
 * fixture registers two listeners that append "first:" or "second:" plus the state to states_, and
 * keeps only the first one's ref so it can be unregistered. Busy should be sent when the set goes
 * from empty to non-empty, and idle when it goes back. Items are matched by object address. Null
 * items and null listeners are refused with a log line. A listener may call back into the pipeline
 * from inside a notice.
 */
#include "capture/base/TVKCapturePipelineBase.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "capture/base/TVKCaptureProtocols.h"
#include "capture_test_support.h"

namespace {

using tvk_capture_test::LogCapture;
using tvk_capture_test::VerboseLogging;

// Formats with %p so the expected text matches the address the pipeline prints in its log lines.
std::string Address(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline_ = TVKCapturePipelineBase::pipeline(nullptr, nullptr);
    // The second listener's ref is not kept; the notices below show it stays registered anyway.
    first_ = pipeline_->registerPipelineStateChanged([this](unsigned s) { states_.push_back("first:" + Name(s)); });
    pipeline_->registerPipelineStateChanged([this](unsigned s) { states_.push_back("second:" + Name(s)); });
  }
  static std::string Name(unsigned s) {
    // Any other state is shown as its number, for example 7 becomes "7".
    return s == TVK_PROCESS_BUSY ? "busy" : s == TVK_PROCESS_IDLE ? "idle" : std::to_string(s);
  }

  VerboseLogging verbose_;
  std::shared_ptr<TVKCapturePipelineBase> pipeline_;
  TVKCapturePipelineBase::StateListenerRef first_;
  std::vector<std::string> states_;
};

TEST_F(PipelineTest, BusyOnTheFirstItemAndIdleOnTheLastEachOnce) {
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  EXPECT_FALSE(pipeline_->enabled());
  pipeline_->addProcessingData(a);
  // Both listeners are called, in the order they were registered.
  EXPECT_EQ(states_, (std::vector<std::string>{"first:busy", "second:busy"}));
  pipeline_->addProcessingData(b);
  EXPECT_EQ(states_.size(), 2u) << "a second item fires nothing";
  EXPECT_TRUE(pipeline_->isProcessingData());
  pipeline_->removeProcessingData(a);
  EXPECT_EQ(states_.size(), 2u) << "idle only after the last item";
  pipeline_->removeProcessingData(b);
  EXPECT_EQ(states_, (std::vector<std::string>{"first:busy", "second:busy", "first:idle", "second:idle"}));

  LogCapture log;
  EXPECT_FALSE(pipeline_->isProcessingData());
  // Asking while the set is empty writes this line, so the capture starts only after the removals.
  EXPECT_EQ(log.Count("[TVKCapturePipelineBase] <isProcessingData> not in processing"), 1u);

  // The next first item is busy again.
  pipeline_->addProcessingData(a);
  EXPECT_EQ(states_.back(), "second:busy");
  // Six entries: the four above plus one new busy pair.
  EXPECT_EQ(states_.size(), 6u);
}

TEST_F(PipelineTest, ItemsAreComparedByIdentityNotValue) {
  auto a = std::make_shared<std::string>("task");
  auto equal_twin = std::make_shared<std::string>("task");
  LogCapture log;
  pipeline_->addProcessingData(a);
  // The items are matched by address, not value, so this second object joins the set.
  pipeline_->addProcessingData(equal_twin);  // equal value, different object: a second item
  pipeline_->addProcessingData(a);           // the same object again
  EXPECT_EQ(log.Count("[TVKCapturePipelineBase] <addProcessingData> already contains " + Address(a.get())), 1u);
  EXPECT_EQ(states_, (std::vector<std::string>{"first:busy", "second:busy"})) << "no second busy";

  pipeline_->removeProcessingData(a);
  EXPECT_TRUE(pipeline_->isProcessingData()) << "the twin is still in flight";
  auto stranger = std::make_shared<std::string>("task");
  pipeline_->removeProcessingData(stranger);
  EXPECT_EQ(log.Count("[TVKCapturePipelineBase] <removeProcessingData> not contains " + Address(stranger.get())), 1u);
  pipeline_->removeProcessingData(a);  // already removed
  EXPECT_EQ(log.Count("[TVKCapturePipelineBase] <removeProcessingData> not contains " + Address(a.get())), 1u);
  // Neither an unknown item nor a second removal changes the set, so neither sends idle.
  EXPECT_EQ(states_.size(), 2u) << "failed removals fire nothing";
  pipeline_->removeProcessingData(equal_twin);
  EXPECT_EQ(states_.back(), "second:idle");
}

TEST_F(PipelineTest, NullItemsAndListenersAreRefused) {
  LogCapture log;
  pipeline_->addProcessingData(nullptr);
  EXPECT_EQ(log.Count("[TVKCapturePipelineBase] <addProcessingData> data shoud not be nil"), 1u);
  EXPECT_TRUE(states_.empty());
  EXPECT_FALSE(pipeline_->isProcessingData());

  // A null listener gives back a null ref and logs once.
  EXPECT_EQ(pipeline_->registerPipelineStateChanged(nullptr), nullptr);
  EXPECT_EQ(log.Count("[TVKCapturePipelineBase] <registerPipelineStateChanged> stateChanged should not be nil"), 1u);
  // A number that is neither busy nor idle is still passed straight to each listener.
  pipeline_->notifyPipelineStateChanged(7);  // the refused listener is not called (it would crash)
  EXPECT_EQ(states_, (std::vector<std::string>{"first:7", "second:7"}));
}

TEST_F(PipelineTest, UnregisteredListenersAreNotCalled) {
  pipeline_->unregisterPipelineStateChanged(first_);
  pipeline_->notifyPipelineStateChanged(TVK_PROCESS_BUSY);
  EXPECT_EQ(states_, (std::vector<std::string>{"second:busy"}));
}

TEST_F(PipelineTest, InstalledEnablesAndUninstallDisables) {
  EXPECT_FALSE(pipeline_->enabled());
  // The pipeline reports enabled only between onInstalled and onUninstall.
  pipeline_->onInstalled();
  EXPECT_TRUE(pipeline_->enabled());
  pipeline_->onUninstall();
  EXPECT_FALSE(pipeline_->enabled());
}

TEST_F(PipelineTest, AListenerMayAddWorkFromItsNotice) {
  // Notices are delivered outside the lock: a listener that touches the
  // pipeline does not deadlock.
  auto extra = std::make_shared<int>(3);
  bool added = false;
  pipeline_->registerPipelineStateChanged([&](unsigned s) {
    if (s == TVK_PROCESS_IDLE && !added) {
      added = true;
      // Adding from inside the idle notice must not block, and afterwards the set holds this item.
      pipeline_->addProcessingData(extra);
    }
  });
  auto a = std::make_shared<int>(1);
  pipeline_->addProcessingData(a);
  pipeline_->removeProcessingData(a);
  EXPECT_TRUE(added);
  EXPECT_TRUE(pipeline_->isProcessingData());
}

}  // namespace
