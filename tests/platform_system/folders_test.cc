/*
 * Tests how the folder layer resolves and creates the application support and caches folders. It
 * covers overridden roots, the HOME and XDG variables, and an application folder named from the
 * bundle identifier or else the executable, encoded as one path component. It also checks the
 * private per-user fallback folder and recursive directory creation. Before each test the fixture
 * makes a fresh temporary root and sets a bundle with both identifier and executable. Teardown
 * clears the root overrides and bundle info before deleting the root, so no state carries into the
 * next test.
 */
#include "Platform/system/folders.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Platform/system/bundle.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // ending in exactly those six characters.
    char tmpl[] = "/tmp/plat_folders_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    BundleInfo info;
    info.identifier = "com.example.host";
    info.executable = "host-exe";
    SetMainBundleInfo(info);
  }
  void TearDown() override {
    // The overrides are cleared first so that no later test resolves paths under a root that is
    // about to be removed.
    SetFolderRootsForTesting(std::nullopt, std::nullopt);
    ResetMainBundleInfoForTesting();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(FoldersTest, OverriddenRootsGetTheApplicationFolderAndAreCreatedOnRequest) {
  // The cache root ends in a slash while the expected caches path has a single one, so joining
  // must not double the separator.
  SetFolderRootsForTesting(root_ + "/data", root_ + "/cache/");
  auto support = ApplicationSupportDirectory(false);
  ASSERT_TRUE(support.has_value());
  EXPECT_EQ(*support, root_ + "/data/com.example.host");
  EXPECT_FALSE(fs::exists(*support)) << "asking without create must not create";

  support = ApplicationSupportDirectory(true);
  ASSERT_TRUE(support.has_value());
  EXPECT_TRUE(fs::is_directory(*support));
  struct stat st {};
  ASSERT_EQ(stat(support->c_str(), &st), 0);
  // Masking off the file-type bits leaves only the permissions, which must be owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto caches = CachesDirectory(true);
  ASSERT_TRUE(caches.has_value());
  EXPECT_EQ(*caches, root_ + "/cache/com.example.host");
  EXPECT_TRUE(fs::is_directory(*caches));
}

TEST_F(FoldersTest, ApplicationFolderFallsBackToTheExecutableAndIsOneComponent) {
  SetFolderRootsForTesting(root_, root_);
  BundleInfo info;
  info.executable = "my-tool";
  SetMainBundleInfo(info);
  // No identifier is set here, so the executable name becomes the application folder.
  EXPECT_EQ(ApplicationSupportDirectory(false), root_ + "/my-tool");

  info.identifier = "../../escape";
  SetMainBundleInfo(info);
  // Encoding each slash as %2F keeps the identifier as one component directly under the root
  // instead of climbing out of it.
  EXPECT_EQ(ApplicationSupportDirectory(false), root_ + "/..%2F..%2Fescape");
}

TEST_F(FoldersTest, XdgVariablesAndHomeAreHonoured) {
  // The environment is process-wide: restore it whatever happens.
  struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    explicit EnvGuard(const char* n) : name(n) {
      // Recording whether the variable existed at all lets the destructor unset it rather than
      // restore it as empty.
      if (const char* v = getenv(n)) old = v;
    }
    ~EnvGuard() { old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str()); }
  } home("HOME"), data("XDG_DATA_HOME"), cache("XDG_CACHE_HOME");

  setenv("HOME", root_.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CACHE_HOME");
  // With both XDG variables unset, the folders fall back to HOME/.local/share and HOME/.cache.
  EXPECT_EQ(ApplicationSupportDirectory(false), root_ + "/.local/share/com.example.host");
  EXPECT_EQ(CachesDirectory(false), root_ + "/.cache/com.example.host");

  setenv("XDG_DATA_HOME", (root_ + "/xdg-data").c_str(), 1);
  setenv("XDG_CACHE_HOME", "relative/ignored", 1);  // relative values are ignored
  EXPECT_EQ(ApplicationSupportDirectory(false), root_ + "/xdg-data/com.example.host");
  // The relative XDG_CACHE_HOME is passed over, so caches still fall back to HOME/.cache while the
  // absolute XDG_DATA_HOME is used.
  EXPECT_EQ(CachesDirectory(false), root_ + "/.cache/com.example.host");
}

TEST_F(FoldersTest, CreationFailureAnswersNullopt) {
  std::string blocker = root_ + "/file";
  std::ofstream(blocker) << "x";
  // Both roots are a regular file, so no folder can be made below them.
  SetFolderRootsForTesting(blocker, blocker);
  EXPECT_FALSE(ApplicationSupportDirectory(true).has_value());
  // Without create the path is still answered, since only creation touches the file system.
  EXPECT_TRUE(ApplicationSupportDirectory(false).has_value());
}

// Without a home folder the agent's files go below this user's private
// folder in /tmp: made 0700 when missing, and refused when what is there is
// not a private folder of this user (a link, a file, open to others,
// another user's), so no other user can plant or read the agent's files.
TEST_F(FoldersTest, PrivateUserFolderIsMadePrivateAndRefusedWhenItIsNotThisUsersOwn) {
  // The expected folder joins a fixed prefix with the real uid; uid 1000 gives root_/tarvo-1000.
  const std::string own = root_ + "/tarvo-" + std::to_string(getuid());
  struct Case {
    const char* what;
    void (*prepare)(const std::string& path, const std::string& root);
    bool answered;
  };
  const Case cases[] = {
      {"missing", [](const std::string&, const std::string&) {}, true},
      {"already private", [](const std::string& p, const std::string&) { fs::create_directory(p); chmod(p.c_str(), 0700); },
       true},
      {"open to the group", [](const std::string& p, const std::string&) { fs::create_directory(p); chmod(p.c_str(), 0750); },
       false},
      {"open to others", [](const std::string& p, const std::string&) { fs::create_directory(p); chmod(p.c_str(), 0707); },
       false},
      {"a link to a private folder",
       [](const std::string& p, const std::string& r) {
         fs::create_directory(r + "/elsewhere");
         chmod((r + "/elsewhere").c_str(), 0700);
         fs::create_symlink(r + "/elsewhere", p);
       },
       false},
      {"a file", [](const std::string& p, const std::string&) { std::ofstream(p) << "x"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Each case starts from nothing: the previous case's folder, file or link, and the link's
    // target, are removed first.
    fs::remove_all(own, ec);
    fs::remove_all(root_ + "/elsewhere", ec);
    c.prepare(own, root_);
    std::optional<std::string> folder = PrivateUserFolder(root_);
    EXPECT_EQ(folder.has_value(), c.answered);
    if (!c.answered) continue;
    EXPECT_EQ(*folder, own);
    struct stat st {};
    // lstat is used so that a link at this path would be seen as a link, not as its target.
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Another user's folder (only root can make one to try).
  if (geteuid() == 0) {
    std::error_code ec;
    fs::remove_all(own, ec);
    fs::create_directory(own);
    chmod(own.c_str(), 0700);
    // Giving the folder to uid and gid 65534 makes it another user's, which needs root.
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(PrivateUserFolder(root_).has_value());
  }
}

TEST(EncodePathComponentTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"my-service_01", "my-service_01"},
      {"a.b", "a.b"},
      {"..a", "..a"},
      {"...", "..."},
      {"", "%"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"/", "%2F"},
      {"../x", "..%2Fx"},
      {"a\\b", "a%5Cb"},
      {std::string("a\0b", 3), "a%00b"},
      {"100%", "100%25"},
      {"%2F", "%252F"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Bytes that could break a single component are percent-encoded with uppercase hex, including
    // '%' itself, so "%2F" stays distinct from "/". Empty and all-dot names are encoded, names
    // merely containing dots are kept, and UTF-8 bytes pass through.
    std::string enc = EncodePathComponent(c.in);
    EXPECT_EQ(enc, c.out);
    EXPECT_EQ(enc.find('/'), std::string::npos);
    EXPECT_EQ(enc.find('\\'), std::string::npos);
    EXPECT_EQ(enc.find('\0'), std::string::npos);
    EXPECT_NE(enc, ".");
    EXPECT_NE(enc, "..");
    EXPECT_FALSE(enc.empty());
  }
  // One-to-one: names that differ stay different after encoding.
  std::set<std::string> seen;
  for (const Case& c : cases) seen.insert(EncodePathComponent(c.in));
  // The set matches the case count only if no two inputs collapse to the same encoding.
  EXPECT_EQ(seen.size(), std::size(cases));
}

TEST_F(FoldersTest, CreateDirectoriesMakesParentsAndKeepsExistingFolders) {
  std::string deep = root_ + "/a/b/c";
  std::string error;
  ASSERT_TRUE(CreateDirectories(deep, 0700, &error)) << error;
  EXPECT_TRUE(fs::is_directory(deep));
  std::ofstream(deep + "/keep") << "data";
  // A second call on an existing folder must succeed and leave its contents alone.
  ASSERT_TRUE(CreateDirectories(deep, 0700, &error)) << error;
  EXPECT_TRUE(fs::exists(deep + "/keep"));

  std::ofstream(root_ + "/plain") << "x";
  // A regular file in the middle of the path makes creation fail and fills in the error.
  EXPECT_FALSE(CreateDirectories(root_ + "/plain/sub", 0700, &error));
  EXPECT_FALSE(error.empty());
  // An existing file at the target itself also counts as failure.
  EXPECT_FALSE(CreateDirectories(root_ + "/plain", 0700, &error));
}

}  // namespace
}  // namespace plat
