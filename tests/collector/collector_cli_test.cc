// The tarvo-collector program as a developer runs it: started as a child
// process, found through the line it prints, stopped by --max-uploads or by
// SIGTERM.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Platform/foundation/value.h"
#include "tests/collector/test_encoder.h"
#include "tools/collector/config_exchange.h"
#include "tools/collector/outage_cycle.h"

// Declared by hand so posix_spawn can hand the child process the test's own environment.
extern char** environ;

namespace {

// curl_global_init must run once before any curl_easy_init in Post, so it is set up as a global
// environment that runs before all tests and cleans up after all of them.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};
// The pointer is kept only so that registration happens during static initialisation; gtest owns
// the environment object.
const auto* const kCurlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// A running tarvo-collector with its standard error read line by line.
class CollectorProcess {
 public:
  // The binary path becomes argv[0]; argv points into the strings of args, which stay alive until
  // posix_spawn has run. If pipe fails, pid_ stays -1 and err_ stays null, so ReadLine answers
  // false and the callers' pid checks fail.
  explicit CollectorProcess(std::vector<std::string> args) {
    args.insert(args.begin(), TARVO_COLLECTOR_BIN);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes standard error and both original pipe descriptors
    // are closed, so fd 2 is the child's only copy of the write end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end too; otherwise getline would never see end-of-file and
    // Wait would block after the child exits.
    close(fds[1]);
    err_ = fdopen(fds[0], "r");
  }
  // A child not yet reaped (for example after a failed ASSERT) is killed with SIGKILL, so no
  // collector outlives its test; Wait sets pid_ to -1 to skip this.
  ~CollectorProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_) fclose(err_);
  }

  // Next line of standard error; false at its end.
  bool ReadLine(std::string* line) {
    char* buffer = nullptr;
    size_t capacity = 0;
    // getline keeps the trailing newline, which is why the tests match text ending in "\n".
    ssize_t n = err_ ? getline(&buffer, &capacity, err_) : -1;
    if (n >= 0) line->assign(buffer, static_cast<size_t>(n));
    free(buffer);
    // Every line read is kept, including those consumed by WaitForListening, so AllOutput can show
    // the whole output in failure messages.
    if (n >= 0) lines_.push_back(*line);
    return n >= 0;
  }
  // Reads standard error to its end and answers the exit status.
  int Wait() {
    std::string line;
    while (ReadLine(&line)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A normal exit gives its exit code; death by a signal gives 128 plus the signal number, e.g.
    // SIGKILL (9) gives 137. The tests expect 0 after SIGTERM, so the collector must exit normally
    // on that signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }
  std::string AllOutput() const {
    std::string all;
    for (const std::string& l : lines_) all += l;
    return all;
  }

 private:
  pid_t pid_ = -1;
  FILE* err_ = nullptr;
  std::vector<std::string> lines_;
};

// The port and CA file the collector announces; tests pass "--port 0" or no port, so the port must
// be read from the announcement.
struct Listening {
  int port = 0;
  std::string ca_file;
};

// Reads standard error until a line matches, e.g. "listening address=a port=4431 url=u
// ca_file=/d/certs/ca.pem" gives port 4431; answers false if the output ends first, as when the
// child exits early.
bool WaitForListening(CollectorProcess& p, Listening* where) {
  static const std::regex kLine(R"(listening address=\S+ port=(\d+) url=\S+ ca_file=(\S+))");
  std::string line;
  while (p.ReadLine(&line)) {
    std::smatch m;
    if (std::regex_search(line, m, kLine)) {
      where->port = std::stoi(m[1]);
      where->ca_file = m[2];
      return true;
    }
  }
  return false;
}

// Answers the HTTP status, or 0 when the transfer fails (connection refused, TLS error, the 20 s
// timeout); the outage test relies on 0 meaning no answer. Only at.ca_file is trusted for the
// server certificate.
long Post(const Listening& at, const std::string& path, const std::string& body,
          const std::vector<std::string>& headers, std::string* response) {
  CURL* h = curl_easy_init();
  std::string url = "https://localhost:" + std::to_string(at.port) + path;
  curl_slist* list = nullptr;
  for (const std::string& s : headers) list = curl_slist_append(list, s.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, at.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  // The size is set explicitly because LZ4 bodies are binary and may contain zero bytes that would
  // otherwise end the body.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // The unary plus turns the captureless lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, response);
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return status;
}

// Each test gets a fresh directory from mkdtemp, which fills in the XXXXXX in place, and the
// directory is removed afterwards.
class CollectorCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/collector-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(CollectorCliTest, ServesFailsOnPurposeThenExitsAfterMaxUploads) {
  std::ofstream(dir_ + "/config.json")
      << R"({"rum_app_config": {"version": 4, "content": {"enable": true}}})";
  // With --fail-count 1 and --fail-status 503 the first upload is answered 503; the second is
  // accepted, and since --max-uploads 1 the collector then stops by itself, with --exit-after
  // bounding the run.
  CollectorProcess p({"--port", "0", "--ca-out", dir_ + "/certs", "--out", dir_ + "/logs.jsonl",
                      "--config", dir_ + "/config.json", "--fail-status", "503", "--fail-count", "1",
                      "--max-uploads", "1", "--exit-after", "60"});
  ASSERT_GT(p.pid(), 0);
  Listening at;
  ASSERT_TRUE(WaitForListening(p, &at)) << p.AllOutput();
  EXPECT_EQ(at.ca_file, dir_ + "/certs/ca.pem");

  std::string answer;
  ASSERT_EQ(Post(at, "/agentconfig", collector_test::FirstConfigRequest(), {}, &answer), 200);
  collector::ConfigResponse response;
  ASSERT_TRUE(collector::DecodeConfigResponse(answer, &response).ok());
  ASSERT_EQ(response.entries.size(), 1u);
  EXPECT_EQ(response.entries[0].version, 4);

  collector_test::Group g;
  g.logs = {{1263563524, {{"k", "v"}}}};
  g.source = "iOS";
  g.tags = {{"__pack_id__", "ABC-1"}};
  std::string raw = collector_test::EncodeGroup(g);
  // x-log-bodyrawsize is the size before LZ4 compression.
  std::vector<std::string> headers = {"x-log-apiversion: 0.6.0", "x-log-compresstype: lz4",
                                      "x-log-bodyrawsize: " + std::to_string(raw.size())};
  std::string path = "/rum/mobile/upload?deviceId=d1&version=2.0.2&workspace=w1&service_id=s1";
  std::string ignored;
  EXPECT_EQ(Post(at, path, collector_test::Lz4(raw), headers, &ignored), 503);
  EXPECT_EQ(Post(at, path, collector_test::Lz4(raw), headers, &ignored), 200);

  EXPECT_EQ(p.Wait(), 0);
  // One of each, in the singular; the logs counted by event type.
  EXPECT_NE(p.AllOutput().find("stopped (max-uploads reached): 1 upload accepted, 0 rejected, 1 failed on purpose, "
                               "1 log (1 with no event type), 1 configuration pull\n"),
            std::string::npos)
      << p.AllOutput();
  // The log file holds one JSON line per log with its contents, the upload's tags and the upload
  // URL's query parameters; the final getline proves there is exactly one.
  std::ifstream in(dir_ + "/logs.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto v = plat::Value::ParseJson(line);
  ASSERT_TRUE(v.has_value()) << line;
  EXPECT_EQ((*v)["contents"]["k"].AsString(), "v");
  EXPECT_EQ((*v)["tags"]["__pack_id__"].AsString(), "ABC-1");
  EXPECT_EQ((*v)["query"]["deviceId"].AsString(), "d1");
  EXPECT_FALSE(std::getline(in, line));
}

TEST(OutageCycleTest, PhasesFollowEachOtherAndRepeat) {
  using collector::OutagePhase;
  struct Case {
    int64_t elapsed_ms;
    OutagePhase phase;
    int upload_status;
    const char* name;
  };
  // With a 1000 ms phase the cycle is 4000 ms: serving [0,1000), 500 [1000,2000), 429 [2000,3000),
  // refusing [3000,4000), then again. A negative time counts as serving. 10^12 is 250,000,000
  // cycles of 4000, so 10^12+3000 lands at 3000, refusing, checking large times. Status 0 marks
  // phases with no HTTP answer.
  const Case cases[] = {
      {-5, OutagePhase::kServing, 0, "serving"},
      {0, OutagePhase::kServing, 0, "serving"},
      {999, OutagePhase::kServing, 0, "serving"},
      {1000, OutagePhase::kAnswer500, 500, "answering-500"},
      {2500, OutagePhase::kAnswer429, 429, "answering-429"},
      {3999, OutagePhase::kRefusing, 0, "refusing"},
      {4000, OutagePhase::kServing, 0, "serving"},
      {1000LL * 1000 * 1000 * 1000 + 3000, OutagePhase::kRefusing, 0, "refusing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed_ms);
    OutagePhase phase = collector::OutagePhaseAt(c.elapsed_ms, 1000);
    EXPECT_EQ(phase, c.phase);
    EXPECT_EQ(collector::OutageUploadStatus(phase), c.upload_status);
    EXPECT_STREQ(collector::OutagePhaseName(phase), c.name);
  }
}

// Each phase announces itself on standard error; an upload sent right after
// the announcement (the phase lasts 3 s) gets the phase's answer.
TEST_F(CollectorCliTest, OutageCycleAnswersEachPhase) {
  // "--out" with an empty value keeps no log file; "--outage-cycle 3" gives 3 s phases.
  CollectorProcess p({"--ca-out", dir_ + "/certs", "--out", "", "--outage-cycle", "3"});
  ASSERT_GT(p.pid(), 0);
  Listening at;
  ASSERT_TRUE(WaitForListening(p, &at)) << p.AllOutput();

  collector_test::Group g;
  g.logs = {{1263563524, {{"k", "v"}}}};
  std::string raw = collector_test::EncodeGroup(g);
  std::vector<std::string> headers = {"x-log-apiversion: 0.6.0", "x-log-compresstype: lz4",
                                      "x-log-bodyrawsize: " + std::to_string(raw.size())};
  std::string path = "/rum/mobile/upload?deviceId=d1&version=2.0.2&workspace=w1&service_id=s1";
  const struct {
    const char* phase;
    long status;  // 0: no answer (connection refused)
  } phases[] = {{"serving", 200}, {"answering-500", 500}, {"answering-429", 429}, {"refusing", 0}, {"serving", 200}};
  std::string line;
  for (const auto& expected : phases) {
    SCOPED_TRACE(expected.phase);
    bool announced = false;
    // Waiting for the announcement puts each upload at the start of its phase; announcements of
    // other phases are skipped.
    while (!announced && p.ReadLine(&line)) {
      announced = line.find(std::string("outage phase=") + expected.phase + "\n") != std::string::npos;
    }
    ASSERT_TRUE(announced) << p.AllOutput();
    std::string ignored;
    EXPECT_EQ(Post(at, path, collector_test::Lz4(raw), headers, &ignored), expected.status);
  }
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  // The two serving uploads are accepted and the 500 and 429 ones count as failed on purpose; the
  // refused connection is counted nowhere.
  EXPECT_NE(p.AllOutput().find("2 uploads accepted, 0 rejected, 2 failed on purpose, 2 logs"), std::string::npos)
      << p.AllOutput();
}

TEST_F(CollectorCliTest, StopsOnSigterm) {
  CollectorProcess p({"--ca-out", dir_ + "/certs", "--out", dir_ + "/logs.jsonl"});
  ASSERT_GT(p.pid(), 0);
  Listening at;
  ASSERT_TRUE(WaitForListening(p, &at)) << p.AllOutput();
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.AllOutput().find("stopped (signal)"), std::string::npos) << p.AllOutput();
}

TEST_F(CollectorCliTest, ProgressLinesCarryTheCountsSoFar) {
  CollectorProcess p({"--ca-out", dir_ + "/certs", "--out", "", "--progress", "1"});
  ASSERT_GT(p.pid(), 0);
  Listening at;
  ASSERT_TRUE(WaitForListening(p, &at)) << p.AllOutput();
  std::string line;
  bool progress = false;
  // Nothing is uploaded, so the line sought has every count at zero, in the plural.
  while (!progress && p.ReadLine(&line)) {
    progress = line == "tarvo-collector: progress: 0 uploads accepted, 0 rejected, 0 failed on purpose, 0 logs, "
                       "0 configuration pulls\n";
  }
  EXPECT_TRUE(progress) << p.AllOutput();
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// The README's option table names every option that --help prints, and
// the empty --out.
TEST(CollectorReadmeTest, ListsEveryOptionOfHelp) {
  FILE* help = popen((std::string(TARVO_COLLECTOR_BIN) + " --help").c_str(), "r");
  ASSERT_NE(help, nullptr);
  std::string usage;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, help)) > 0;) usage.append(buffer, n);
  // pclose answers the exit status, so --help must exit 0.
  ASSERT_EQ(pclose(help), 0);
  std::ifstream in(TARVO_COLLECTOR_README);
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t options_at = readme.find("## Options");
  ASSERT_NE(options_at, std::string::npos);
  // The table runs from "## Options" to the next level-2 heading, or to the end if there is none,
  // since substr clamps the length.
  const std::string table = readme.substr(options_at, readme.find("\n## ", options_at + 1) - options_at);
  const std::regex option("--[a-z][a-z-]*");
  std::set<std::string> seen;
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it) {
    seen.insert(it->str());
  }
  // At least 15 names guards against a help text the option regex fails to match, which would make
  // the loop check nothing.
  EXPECT_GE(seen.size(), 15u) << usage;
  for (const std::string& name : seen) EXPECT_NE(table.find(name), std::string::npos) << name << " is not in the README";
  EXPECT_NE(table.find("`--out \"\"`"), std::string::npos);
}

TEST_F(CollectorCliTest, BadArgumentsExitWithUsageStatus) {
  // Each case, e.g. port 70000 above 65535 or a flag with no value, must exit with status 2.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "70000"},
      {"--port"},
      {"--fail-count", "2"},
      {"--fail-status", "200"},
      {"--exit-after", "soon"},
      {"--outage-cycle", "0"},
      {"--bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    CollectorProcess p(args);
    ASSERT_GT(p.pid(), 0);
    EXPECT_EQ(p.Wait(), 2) << p.AllOutput();
  }
  // A missing configuration file is a different failure: status 1, with the file named in the
  // output.
  CollectorProcess p({"--config", dir_ + "/missing.json", "--ca-out", dir_ + "/certs"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.AllOutput().find("missing.json"), std::string::npos) << p.AllOutput();
}

}  // namespace
