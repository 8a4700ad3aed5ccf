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
#include "Platform/runtime/runtime.h"
#include "c_producer/src/log_api.h"
#include "core/native/vyn_logger.h"
#include "core/utils/TVKLogger.h"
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

// The configuration client's logger as the client installs it, and the
// agent's default thresholds, for the life of a test.
class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TarvoRUMSDK::setDebuggable(false);
    vyn_logger__set_global(vyn_logger__defaultlogger, nullptr);
  }
  void TearDown() override {
    vyn_logger__set_global(nullptr, nullptr);
    TarvoRUMSDK::setDebuggable(false);
  }
};

// One warning through each logger: the agent's, the configuration client's,
// the upload client's, and two of the platform layer's.
void WarnThroughEveryLogger() {
  TVKLogger::warn("[Sink] agent line %d", 1);
  VYN_LOG(VYN_LOG_WARN, "[Sink] config client line %d", 2);
  obx_warn_log("upload client line %d", 3);
  plat::Send<int>(std::make_shared<plat::Object>(), "sinkTestNoSuchSelector");
  plat::DispatchGroup().Leave();
}

TEST_F(LogSinkTest, HostSinkSeesTheLinesOfEveryLogger) {
  HostSink host;
  WarnThroughEveryLogger();
  struct Want {
    const char* logger;
    std::string text;    // finds the one line
    std::string prefix;  // the line starts with it ("" for the timestamped line)
    std::string suffix;  // and ends with it
    int level;
  } wants[] = {
      {"agent", "agent line", "[TarvoRUM] [WARN   ] ", "[Sink] agent line 1", 2},
      {"configuration client", "config client line", "", " [Tarvo-RUM] [WARN ] [Sink] config client line 2", 2},
      {"upload client", "upload client line", "[WARN] [log_sink_test.cc][WarnThroughEveryLogger:", "] upload client line 3",
       2},
      {"platform runtime", "sinkTestNoSuchSelector", "[plat.runtime] unrecognized selector sinkTestNoSuchSelector",
       "", 1},
      {"platform dispatch", "DispatchGroup::Leave", "[dispatch] DispatchGroup::Leave without a matching Enter ignored",
       "", 2},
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
    EXPECT_EQ(*after, std::vector<std::string>{"[TarvoRUM] [WARN   ] [Sink] after"});
  }
}

// setDebuggable moves every logger's threshold together; false restores the
// defaults (agent: info; configuration client: info; upload client: warn).
TEST_F(LogSinkTest, DebuggableSetsEveryThreshold) {
  struct Case {
    bool debuggable;
    uint64_t agent;
    int32_t config_client;
    int upload_client;
  } cases[] = {{true, 8, VYN_LOG_TRACE, OBX_LOG_TRACE}, {false, 2, VYN_LOG_INFO, OBX_LOG_WARN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debuggable);
    TarvoRUMSDK::setDebuggable(c.debuggable);
    EXPECT_EQ(TVKLogger::level(), c.agent);
    EXPECT_EQ(vyn_logger__level.load(), c.config_client);
    EXPECT_EQ(obx_log_get_level(), c.upload_client);

    HostSink host;
    TVKLogger::verbose("[Sink] most detailed agent line");
    VYN_LOG(VYN_LOG_TRACE, "[Sink] most detailed config client line");
    obx_trace_log("most detailed upload client line");
    TVKLogger::info("[Sink] agent info");
    VYN_LOG(VYN_LOG_INFO, "[Sink] config client info");
    obx_info_log("upload client info");
    const size_t detailed = c.debuggable ? 1 : 0;
    EXPECT_EQ(host.Matching("most detailed").size(), 3 * detailed);
    EXPECT_EQ(host.Matching("agent info").size(), 1u);
    EXPECT_EQ(host.Matching("config client info").size(), 1u);
    EXPECT_EQ(host.Matching("upload client info").size(), detailed);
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
    EXPECT_EQ(host.lines().size(), 5u);
  }
  const std::string errors = err.Finish();
  EXPECT_EQ(out.Finish(), "");
  for (const char* line : {"[TarvoRUM] [WARN   ] [Sink] agent line 1\n", " [Tarvo-RUM] [WARN ] [Sink] config client line 2\n",
                           "] upload client line 3\n", "[plat.runtime] unrecognized selector sinkTestNoSuchSelector",
                           "[dispatch] DispatchGroup::Leave without a matching Enter ignored\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
  }
  EXPECT_EQ(errors.find("\n\n"), std::string::npos) << "one newline per line";
}

}  // namespace
