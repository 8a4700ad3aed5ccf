/*
 * Checks that TVKException::exception builds a value with the fixed name "TVKException", the given
 * reason (also returned by what()) and a null userInfo, and that raiseWithReason throws one that a
 * catch of std::exception recovers by dynamic_cast, even with an empty reason.
 */
#include "core/utils/TVKException.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(TVKExceptionTest, ExceptionCarriesNameReasonAndNoUserInfo) {
  TVKException e = TVKException::exception("bad state");
  EXPECT_EQ(e.name(), "TVKException");
  EXPECT_EQ(e.reason(), "bad state");
  EXPECT_TRUE(e.userInfo().is_null());
  EXPECT_STREQ(e.what(), "bad state");
}

TEST(TVKExceptionTest, RaiseWithReasonThrowsATVKExceptionCatchableAsStdException) {
  try {
    TVKException::raiseWithReason("");
    FAIL() << "nothing was thrown";
  } catch (const std::exception& e) {
    const auto* tvk = dynamic_cast<const TVKException*>(&e);
    ASSERT_NE(tvk, nullptr);
    EXPECT_EQ(tvk->name(), "TVKException");
    EXPECT_EQ(tvk->reason(), "");
  }
}

}  // namespace
