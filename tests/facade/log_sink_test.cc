// The host's one log sink: every logger of the agent and of the platform
// layer reaches it, and the library never writes to standard output.
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/dispatch/group.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/runtime/runtime.h"
#include "c_producer/src/log_api.h"
#include "core/native/vyn_logger.h"
#include "core/utils/TVKLogger.h"
#include "monitor/shared/TVKZarnAdapter.h"
#include "tarvo/TarvoRUMSDK.h"
#include "tests/support/fd_capture.h"

namespace {

using tarvo_test::FdCapture;

struct HostLine {
  int level;
  std::string line;
};

// What a host would install: lines kept by a sink that owns its storage.
class HostSink {
 public:
  HostSink() : state_(std::make_shared<State>()) {
    TarvoRUMSDK::setLogSink([state = state_](int level, const std::string& line) {
      std::lock_guard<std::mutex> lock(state->mu);
      state->lines.push_back(HostLine{level, line});
    });
  }
  ~HostSink() { TarvoRUMSDK::setLogSink(nullptr); }
  std::vector<HostLine> lines() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->lines;
  }
  // The lines containing `text`.
  std::vector<HostLine> Matching(const std::string& text) const {
    std::vector<HostLine> out;
    for (auto& l : lines())
      if (l.line.find(text) != std::string::npos) out.push_back(std::move(l));
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<HostLine> lines;
  };
  std::shared_ptr<State> state_;
};

// The configuration client's logger as the client installs it, for the life
// of a test; the one threshold as it was before the test.
class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { vyn_logger__set_global(vyn_logger__defaultlogger, nullptr); }
  void TearDown() override {
    vyn_logger__set_global(nullptr, nullptr);
    plat::SetLogThreshold(threshold_before_);
  }
  const plat::LogLevel threshold_before_ = plat::LogThreshold();
};

// One warning through each logger: the agent's, the configuration client's,
// the upload client's, the performance monitor's, and two of the platform
// layer's.
void WarnThroughEveryLogger() {
  TVKLogger::warn("[Sink] agent line %d", 1);
  VYN_LOG(VYN_LOG_WARN, "[Sink] config client line %d", 2);
  obx_warn_log("upload client line %d", 3);
  ZARN_WARNING("monitor line %d", 4);
  plat::Send<int>(std::make_shared<plat::Object>(), "sinkTestNoSuchSelector");
  plat::DispatchGroup().Leave();
}
constexpr size_t kLoggers = 6;

TEST_F(LogSinkTest, HostSinkSeesTheLinesOfEveryLogger) {
  HostSink host;
  WarnThroughEveryLogger();
  struct Want {
    const char* logger;
    std::string text;    // finds the one line
    std::string prefix;  // the line starts with it
    std::string suffix;  // and ends with it
    int level;
  } wants[] = {
      {"agent", "agent line", "[TarvoRUM] [WARN   ] [rum] ", "[Sink] agent line 1", 2},
      {"configuration client", "config client line", "[TarvoRUM] [WARN   ] [config] ", "[Sink] config client line 2",
       2},
      {"upload client", "upload client line", "[TarvoRUM] [WARN   ] [producer] ", "upload client line 3", 2},
      {"performance monitor", "monitor line", "[TarvoRUM] [WARN   ] [Tarvo] ", "] monitor line 4", 2},
      {"platform runtime", "sinkTestNoSuchSelector",
       "[TarvoRUM] [ERROR  ] [runtime] unrecognized selector sinkTestNoSuchSelector", "", 1},
      {"platform dispatch", "DispatchGroup::Leave",
       "[TarvoRUM] [WARN   ] [dispatch] DispatchGroup::Leave without a matching Enter ignored", "", 2},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.logger);
    auto found = host.Matching(w.text);
    ASSERT_EQ(found.size(), 1u);
    const std::string& line = found[0].line;
    EXPECT_EQ(line.rfind(w.prefix, 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(w.suffix)) << line;
    EXPECT_FALSE(line.ends_with("\n")) << "lines reach the sink without a newline";
    EXPECT_EQ(found[0].level, w.level);
  }
  EXPECT_EQ(host.lines().size(), std::size(wants)) << "nothing else was logged";
}

// A host sink may replace itself from inside a call, whichever logger the
// line came from.
TEST_F(LogSinkTest, HostSinkMayReplaceItselfFromInsideACall) {
  struct Case {
    const char* logger;
    std::function<void()> log;
  } cases[] = {
      {"agent", [] { TVKLogger::warn("[Sink] replace now"); }},
      {"configuration client", [] { VYN_LOG(VYN_LOG_WARN, "[Sink] replace now"); }},
      {"upload client", [] { obx_warn_log("[Sink] replace now"); }},
      {"performance monitor", [] { ZARN_WARNING("[Sink] replace now"); }},
      {"platform runtime", [] { plat::Send<int>(std::make_shared<plat::Object>(), "replaceNowSelector"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logger);
    auto replaced = std::make_shared<int>(0);
    auto after = std::make_shared<std::vector<std::string>>();
    TarvoRUMSDK::setLogSink([replaced, after](int, const std::string& line) {
      if (line.find("replace now") == std::string::npos && line.find("replaceNow") == std::string::npos) return;
      ++*replaced;
      TarvoRUMSDK::setLogSink([after](int, const std::string& next) { after->push_back(next); });
    });
    c.log();
    TVKLogger::warn("[Sink] after");
    TarvoRUMSDK::setLogSink(nullptr);
    EXPECT_EQ(*replaced, 1);
    EXPECT_EQ(*after, std::vector<std::string>{"[TarvoRUM] [WARN   ] [rum] [Sink] after"});
  }
}

// One threshold: warnings and errors until the host says otherwise, and
// setDebuggable moves it for every logger, the performance monitor's
// included (true: everything; false: info, warnings and errors).
TEST_F(LogSinkTest, DebuggableSetsTheOneThresholdOfEveryLogger) {
  struct Case {
    const char* what;
    std::function<void()> set;
    uint64_t agent;
    int32_t config_client;
    int upload_client;
    size_t detailed;  // lines of each logger's most detailed level
    size_t info;      // lines of each logger's info level
  } cases[] = {
      {"until set", [] {}, 1, VYN_LOG_WARN, OBX_LOG_WARN, 0, 0},
      {"debuggable", [] { TarvoRUMSDK::setDebuggable(true); }, 8, VYN_LOG_TRACE, OBX_LOG_TRACE, 1, 1},
      {"not debuggable", [] { TarvoRUMSDK::setDebuggable(false); }, 2, VYN_LOG_INFO, OBX_LOG_INFO, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set();
    EXPECT_EQ(TVKLogger::level(), c.agent);
    EXPECT_EQ(vyn_logger__level(), c.config_client);
    EXPECT_EQ(obx_log_get_level(), c.upload_client);

    HostSink host;
    TVKLogger::verbose("[Sink] most detailed agent line");
    VYN_LOG(VYN_LOG_TRACE, "[Sink] most detailed config client line");
    obx_trace_log("most detailed upload client line");
    ZARN_DEBUG("most detailed monitor line");
    TVKLogger::info("[Sink] agent info");
    VYN_LOG(VYN_LOG_INFO, "[Sink] config client info");
    obx_info_log("upload client info");
    ZARN_INFO("monitor info");
    EXPECT_EQ(host.Matching("most detailed").size(), 4 * c.detailed);
    EXPECT_EQ(host.Matching(" info").size(), 4 * c.info);
    EXPECT_EQ(host.lines().size(), 4 * (c.detailed + c.info)) << "nothing else";
  }
}

// Standard output stays empty whether or not the host installed a sink;
// without one every line goes to standard error.
TEST_F(LogSinkTest, NothingIsWrittenToStandardOutput) {
  TarvoRUMSDK::setDebuggable(true);
  TarvoRUMSDK::setLogSink(nullptr);
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  ASSERT_TRUE(out.ok() && err.ok());
  WarnThroughEveryLogger();
  {
    HostSink host;
    WarnThroughEveryLogger();
    EXPECT_EQ(host.lines().size(), kLoggers);
  }
  const std::string errors = err.Finish();
  EXPECT_EQ(out.Finish(), "");
  for (const char* line : {"[TarvoRUM] [WARN   ] [rum] [Sink] agent line 1\n",
                           "[TarvoRUM] [WARN   ] [config] [Sink] config client line 2\n",
                           "[TarvoRUM] [WARN   ] [producer] upload client line 3\n",
                           "[TarvoRUM] [WARN   ] [Tarvo] monitor line 4\n",
                           "[TarvoRUM] [ERROR  ] [runtime] unrecognized selector sinkTestNoSuchSelector",
                           "[TarvoRUM] [WARN   ] [dispatch] DispatchGroup::Leave without a matching Enter ignored\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
  }
  EXPECT_EQ(errors.find("\n\n"), std::string::npos) << "one newline per line";
}

}  // namespace
