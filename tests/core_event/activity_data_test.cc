/*
 * Tests the stack type and the activity data, which holds the session and screen strings along
 * with a stack of active events. It checks null handling on empty stacks, session rollover into
 * the previous session id, the per-thread string snapshot, and removal of an event from any
 * position in the stack.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/event/TVKActivityData.h"
#include "core/event/VynEvent.h"
#include "core/event/VynEventProcessor.h"

namespace {

// Every event shares one trace id and differs only by span id, which lets the last test build two
// events with equal ids.
std::shared_ptr<VynEvent> MakeEvent(const std::string& span) {
  auto e = std::make_shared<VynEvent>(std::make_shared<VynEventProcessor>());
  e->setTraceId("4bf92f3577b34da6a3ce929d0e0e4736");
  e->setSpanId(span);
  return e;
}

TEST(TVKStackTest, EmptyStackAndNullObjects) {
  TVKStack<std::shared_ptr<int>> stack;
  EXPECT_EQ(stack.pop(), nullptr);
  EXPECT_EQ(stack.peek(), nullptr);
  EXPECT_TRUE(stack.isEmpty());
  // A null push is dropped, so the size stays 0.
  stack.push(nullptr);
  EXPECT_EQ(stack.size(), 0u);
  stack.push(std::make_shared<int>(1));
  stack.push(std::make_shared<int>(2));
  EXPECT_EQ(*stack.peek(), 2);
  EXPECT_EQ(*stack.pop(), 2);
  EXPECT_EQ(*stack.pop(), 1);
  EXPECT_TRUE(stack.isEmpty());
}

TEST(TVKActivityDataTest, StringsAreReplacedWholeAndNewSessionKeepsThePrevious) {
  TVKActivityData data;
  EXPECT_FALSE(data.sessionId().has_value());
  data.setScreenId("screen-1");
  data.setScreenName("HomeViewController");
  data.startNewSession("s1");
  // The second startNewSession moves s1 into previousSessionId.
  data.startNewSession("s2");
  EXPECT_EQ(data.sessionId(), "s2");
  EXPECT_EQ(data.previousSessionId(), "s1");
  TVKActivityData::Strings s = data.strings();
  EXPECT_EQ(s.screenId, "screen-1");
  EXPECT_EQ(s.screenName, "HomeViewController");
  data.setScreenId(std::nullopt);
  EXPECT_FALSE(data.screenId().has_value());
  // The per-thread snapshot follows every change.
  EXPECT_FALSE(data.stringsForThisThread().screenId.has_value());
  data.setPreviousSessionId("p");
  EXPECT_EQ(data.stringsForThisThread().previousSessionId, "p");
}

TEST(TVKActivityDataTest, PeekAndPopOnEmptyStackAnswerNull) {
  TVKActivityData data;
  EXPECT_EQ(data.peekEvent(), nullptr);
  EXPECT_EQ(data.popEvent(), nullptr);
  // A null event is not pushed here either.
  data.pushEvent(nullptr);
  EXPECT_TRUE(data.stack().isEmpty());
}

TEST(TVKActivityDataTest, AnEndingEventLeavesTheStackWhereverItSits) {
  TVKActivityData data;
  auto bottom = MakeEvent("0000000000000001");
  auto middle = MakeEvent("0000000000000002");
  auto top = MakeEvent("0000000000000003");
  data.pushEvent(bottom);
  data.pushEvent(middle);
  data.pushEvent(top);
  // The middle event ends first: it must not stay behind as a dead entry.
  EXPECT_TRUE(data.removeEvent(*middle));
  // Removing the middle entry keeps the others in push order, bottom first.
  EXPECT_EQ(data.stack().array(), (std::vector<std::shared_ptr<VynEvent>>{bottom, top}));
  EXPECT_FALSE(data.removeEvent(*middle));  // already gone
  EXPECT_EQ(data.peekEvent(), top);
  // An event that was never active is not found and removes nothing.
  EXPECT_FALSE(data.removeEvent(*MakeEvent("0000000000000003")));
  EXPECT_TRUE(data.removeEvent(*top));
  EXPECT_TRUE(data.removeEvent(*bottom));
  EXPECT_TRUE(data.stack().isEmpty());
}

}  // namespace
