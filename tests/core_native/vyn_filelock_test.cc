/*
 * Checks vyn_filelock's lock file: try_lock succeeds again on a handle that already holds the lock
 * but fails for any other handle or process while it is held. Unlocking clears the locked flag and
 * removes the file, and freeing a holding handle releases it so another can take it. A lock
 * belongs to the file currently at the path, so once the file is unlinked a new handle locks a new
 * file there.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/native/vyn_path.h"
#include "tests/support/temp_folder.h"

namespace {

// Builds the path and a lock on it; nothing is locked until try_lock.
vyn_filelock* NewLock(const std::string& path) { return vyn_path__filelock_new(vyn_path__from_str(path.c_str())); }

TEST(VynFileLockTest, ExclusiveUntilUnlocked) {
  tarvo_test::TempFolder tmp;
  std::string path = tmp.File("client.lock");
  vyn_filelock* a = NewLock(path);
  vyn_filelock* b = NewLock(path);
  ASSERT_TRUE(a && b);

  EXPECT_TRUE(vyn_path__filelock_try_lock(a));
  EXPECT_TRUE(a->locked);
  EXPECT_TRUE(vyn_path__filelock_try_lock(a)) << "held already";
  EXPECT_FALSE(vyn_path__filelock_try_lock(b));
  EXPECT_FALSE(b->locked);
  // A failed attempt leaves the handle without an open descriptor.
  EXPECT_EQ(b->fd, -1);

  vyn_path__filelock_unlock(a);
  EXPECT_FALSE(a->locked);
  EXPECT_FALSE(std::filesystem::exists(path)) << "unlocking removes the lock file";
  EXPECT_TRUE(vyn_path__filelock_try_lock(b));
  // a gave its lock up, so it is now the outsider while b holds.
  EXPECT_FALSE(vyn_path__filelock_try_lock(a));

  vyn_path__filelock_free(b);  // unlocks
  EXPECT_TRUE(vyn_path__filelock_try_lock(a));
  vyn_path__filelock_free(a);
  // Freeing a null handle does nothing.
  vyn_path__filelock_free(nullptr);
}

TEST(VynFileLockTest, AnotherProcessCannotTakeAHeldLock) {
  tarvo_test::TempFolder tmp;
  std::string path = tmp.File("client.lock");
  vyn_filelock* lock = NewLock(path);
  ASSERT_TRUE(vyn_path__filelock_try_lock(lock));

  // The child opens its own handle in a separate process; its exit code reports the result, 1
  // meaning it got the lock.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    vyn_filelock* other = NewLock(path);
    // _exit leaves without running the exit handlers and test teardown inherited from the parent.
    _exit(vyn_path__filelock_try_lock(other) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child got a lock the parent holds";
  vyn_path__filelock_free(lock);
}

// A lock taken on a file that was removed meanwhile guards nothing: the
// identity check refuses it. Simulated by removing the file under a holder
// and checking that a new taker locks the new file, not the old one.
TEST(VynFileLockTest, LockFollowsTheFileAtThePath) {
  tarvo_test::TempFolder tmp;
  std::string path = tmp.File("client.lock");
  vyn_filelock* a = NewLock(path);
  ASSERT_TRUE(vyn_path__filelock_try_lock(a));
  // The file is removed while a still holds its lock, so the next handle opens a fresh file at the
  // same path.
  ASSERT_EQ(unlink(path.c_str()), 0);
  vyn_filelock* b = NewLock(path);
  EXPECT_TRUE(vyn_path__filelock_try_lock(b)) << "a new file at the path is a new lock";
  vyn_path__filelock_free(b);
  vyn_path__filelock_free(a);
}

TEST(VynFileLockTest, UnopenableLockFileIsNotLocked) {
  tarvo_test::TempFolder tmp;
  vyn_filelock* lock = NewLock(tmp.File("no/such/dir/lock"));
  // With the parent folders missing the file cannot be opened, so try_lock fails; free still
  // accepts the handle.
  EXPECT_FALSE(vyn_path__filelock_try_lock(lock));
  vyn_path__filelock_free(lock);
}

}  // namespace
