// What URL-session capture costs the host, per request.
//
// The calling thread is the host's thread that makes a data task with a
// completion handler, resumes it, and runs the session's delegate queue:
// the completion handler and every delegate callback of the session come
// back to it, as they come to a host's main queue. So capture's whole
// share of a request on the host's side runs on it: the factory's start
// (the event, the record, the trace headers), the metrics callback of its
// substitute delegate, and the completion (the outcome, the event's end
// and export). The session's transfer thread (TLS, the transfer itself,
// handing callbacks to the queue) is the other thread of the request.
//
// The HTTPS server runs in a child process forked before any thread
// exists, so every thread of this process is the host's or the agent's. It
// answers every request 200 on a kept-alive connection, saying whether the
// request carried each trace header. Three cases:
//   off      capture off (the service uninstalled: the replacements stay and
//            let every call through, the state an uninstalled agent leaves)
//   on       capture on
//   traced   capture on, with a tracing rule for the server's host that puts
//            "traceparent" and "sw8" on the request
//   bare     capture off, over a session made before capture was first
//            installed: it has no delegate of capture's, so the host's queue
//            gets the completion handler alone (the others also get the
//            metrics callback of capture's delegate): the nearest to no
//            agent at all one process can have
//
// The interleaved table (printed after the benchmarks; --blocks=R rounds of
// --block-requests=B requests per case, 0 rounds: no table): each round runs
// a block of each case, in an order that turns from round to round, and
// takes the calling thread's CPU clock (CLOCK_THREAD_CPUTIME_ID) and the
// process's (every thread) over the block. Drift of the machine's load hits
// the cases alike; the table gives the median of the blocks' means per
// request, their quartiles, and what each case adds to the "off" floor (the
// median of the differences within a round). A run in
// which a request failed, a "traced" request lacked a header, an "off" or
// "on" request carried one, or a captured request was not exported, fails.
//
// Instructions (callgrind, exact where times are noisy): --case=<case>
// --requests=N runs N requests of that case after a few to warm up, and
// nothing else; under callgrind the calling thread's counters are zeroed
// before them and dumped after them (the file of thread 1 with the dump
// "requests"; the server child runs under callgrind too, hence %p):
//   valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file=cg.%p
//       capture_network_bench --case=traced --requests=200
// That dump divided by N is the calling thread's instructions per request.
// Every thread's (the transfer thread's file is the process's thread 2):
// the difference of the process's totals for two N, divided by the
// difference of the N.
//
// BM_CompletedHttpsRequest/mode (mode 0 off, 1 on, 2 traced): the same
// requests as a Google Benchmark case; its CPU column is the calling
// thread's CPU per request (factory, resume, the wait, and the callbacks).
// Counters per request: host_call_us (the calling thread's CPU in the
// factory and resume alone), process_cpu_us (every thread of the process),
// allocs_host (operator new on the calling thread) and allocs_all (on every
// thread). `--requests=N` makes it and BM_TaskCreateAndComplete run exactly
// N iterations, once.
//
// BM_TaskCreateAndComplete/mode: the same three modes without the network:
// the task is cancelled before it is resumed, so it completes at once on
// the calling thread; what capture itself costs, with little noise.
//
// After the run a table puts the allocations per request of the cancelled
// task side by side: uninstalled, installed, what capture adds (installed -
// uninstalled) and the event alone.
//
// BM_ManyTasksInFlight/N/capture: a host that makes N tasks before any of
// them ends (all N are in flight at once for capture), then cancels them
// one by one. Its time per iteration is the whole burst; with the service
// installed (1) it grows with N at the same rate as without it (0) when
// capture's cost per request does not depend on how many are in flight.
#include <benchmark/benchmark.h>

// The replaced operator new/delete below are malloc/free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Platform/net/tls_trust.h"
#include "Platform/net/url_session.h"
#include "capture/network/TVKCaptureURLSessionService.h"
#include "core/config/TVKModuleConfig.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynEvent.h"
#include "core/options/TVKOptions.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_ca.h"

namespace {

std::atomic<uint64_t> g_allocations{0};
thread_local uint64_t t_allocations = 0;

// Allocations per request of each case's last run, for the table at the end
// (negative: the case did not run).
struct AllocationTable {
  double uninstalled = -1;
  double installed = -1;
  double event_alone = -1;
};
AllocationTable g_table;

// Set by --requests=N: the request cases run exactly N iterations, once.
int64_t g_fixed_requests = 0;

enum Mode : int64_t { kCaptureOff = 0, kCaptureOn = 1, kCaptureOnWithTraceHeaders = 2, kNoDelegate = 3 };
constexpr const char* kModeNames[] = {"off", "on", "traced", "bare"};

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// ---- The HTTPS server, in a child process ----
// The child answers every request 200 with a body that says which trace
// headers it carried, and ends when the parent closes its end of the pipe.
struct ServerChild {
  pid_t pid = -1;
  int port = 0;
  int stop_fd = -1;  // closing it ends the child
};

[[noreturn]] void RunServerChild(const tarvo_test::ServerCertificate& cert, int port_fd, int stop_fd) {
  tarvo_test::HttpsTestServer server(cert.cert_pem, cert.key_pem, [](const tarvo_test::Request& request) {
    tarvo_test::Response response;
    response.body = std::string("traceparent=") + (request.HasHeader("traceparent") ? "1" : "0") +
                    " sw8=" + (request.HasHeader("sw8") ? "1" : "0");
    return response;
  });
  server.set_keep_alive(true, 600000);
  std::string error;
  int port = server.Start(&error) ? server.port() : -1;
  if (port < 0) std::fprintf(stderr, "capture_network_bench: server: %s\n", error.c_str());
  (void)!write(port_fd, &port, sizeof port);
  char byte;
  while (read(stop_fd, &byte, 1) > 0) {
  }
  server.Stop();
  _exit(0);
}

// Forks the server; call while this process has one thread.
ServerChild StartServerChild(const tarvo_test::ServerCertificate& cert) {
  int port_pipe[2];
  int stop_pipe[2];
  ServerChild child;
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    close(port_pipe[0]);
    close(stop_pipe[1]);
    RunServerChild(cert, port_pipe[1], stop_pipe[0]);
  }
  close(port_pipe[1]);
  close(stop_pipe[0]);
  child.stop_fd = stop_pipe[1];
  int port = 0;
  if (child.pid > 0 && read(port_pipe[0], &port, sizeof port) == sizeof port && port > 0) child.port = port;
  close(port_pipe[0]);
  return child;
}

void StopServerChild(ServerChild& child) {
  if (child.stop_fd >= 0) close(child.stop_fd);
  if (child.pid > 0) waitpid(child.pid, nullptr, 0);
  child = ServerChild{};
}

ServerChild g_server;

class CountingProducer : public VynProducerProtocol {
 public:
  bool addEvent(const VynExportedEvent&) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<uint64_t> count{0};
};

// The host's delegate queue: the closures the session hands over wait here
// until the calling thread runs them, as a host's main queue does.
class HostQueue {
 public:
  plat::Executor executor() {
    return [this](std::function<void()> closure) { Post(std::move(closure)); };
  }
  void Post(std::function<void()> closure) {
    std::lock_guard<std::mutex> lock(mu_);
    closures_.push_back(std::move(closure));
    cv_.notify_one();
  }
  // Runs the closures as they come, on the calling thread, until `done()`
  // (read on this thread only) answers true.
  void RunUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done()) {
      cv_.wait(lock, [this] { return !closures_.empty(); });
      std::function<void()> closure = std::move(closures_.front());
      closures_.pop_front();
      lock.unlock();
      closure();
      lock.lock();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> closures_;
};

struct Fixture {
  std::shared_ptr<CountingProducer> producer = std::make_shared<CountingProducer>();
  std::shared_ptr<TVKTelemetry> hub = TVKTelemetry::telemetry();
  std::shared_ptr<TVKOptions> options = TVKOptions::options();
  std::shared_ptr<TVKCaptureBase> service;
  // Its callbacks run at once on the thread that produces them (for the
  // cancelled tasks: the thread that cancels).
  std::shared_ptr<plat::URLSession> session;
  // The HTTPS requests' session: the host passes its queue and no delegate,
  // so capture gives the session its own delegate.
  HostQueue queue;
  std::shared_ptr<plat::URLSession> host_session;
  // The same, made before capture was first installed: it has no delegate,
  // so the layer hands the host's queue nothing but the handler.
  std::shared_ptr<plat::URLSession> bare_session;

  Fixture() {
    TVKActivityData::shared().startNewSession("0f8fad5b-d9cb-469f-a165-70867728950e-01");
    auto p = producer;
    hub->setProducerFactory([p](const std::string&) { return p; });
    hub->initTelemetry("https://collector.example.com/rum/mobile/upload");
    options->setEnable(true);
    options->setEndpoint("https://collector.example.com");
    bare_session = plat::URLSession::sessionWithConfiguration(
        plat::URLSessionConfiguration::ephemeralSessionConfiguration(), nullptr, queue.executor());
    service = TVKCaptureURLSessionService::captureService(options, hub);
    service->install(Module(true));
    session = plat::URLSession::sessionWithConfiguration(
        plat::URLSessionConfiguration::ephemeralSessionConfiguration());
    host_session = plat::URLSession::sessionWithConfiguration(
        plat::URLSessionConfiguration::ephemeralSessionConfiguration(), nullptr, queue.executor());
  }
  static std::shared_ptr<const TVKModuleConfig> Module(bool enable) {
    return TVKModuleConfig::moduleWithVynConfig(plat::Value::MakeObject({{"name", "network"}, {"enable", enable}}));
  }
  // Installs or uninstalls the service and sets the configuration of `mode`:
  // with trace headers, one rule for every request to "localhost" and
  // "api.example.com" with both protocols, always sampled.
  void Use(int64_t mode) {
    const bool capture = mode == kCaptureOn || mode == kCaptureOnWithTraceHeaders;
    if (capture && !service->isInstalled()) service->install(Module(true));
    if (!capture && service->isInstalled()) service->uninstall(Module(false));
    std::string config = R"({"collectors": [{"name": "network", "enable": true}])";
    if (mode == kCaptureOnWithTraceHeaders) {
      config += R"(, "tracing": {"enable": true, "rules": [)";
      for (const char* host : {"localhost", "api.example.com"}) {
        config += std::string(host[0] == 'l' ? "" : ", ") + R"({"enable": true, "match": ")" + host +
                  R"(", "match_exp": "equals", "sampling": 100, "protocols": ["w3c", "sw8"]})";
      }
      config += "]}";
    }
    config += "}";
    std::optional<plat::Value> dict = plat::Value::ParseJson(config);
    options->setRemoteConfig(TVKRemoteConfig::config(&*dict));
  }
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

// Waits (a little) until the producer has `n` events.
bool WaitExported(const CountingProducer& producer, uint64_t n) {
  for (int i = 0; i < 5000 && producer.count.load() < n; ++i) usleep(1000);
  return producer.count.load() >= n;
}

// The requests of one case to the local server over the host's session, and
// what their completion handlers saw. Its handler runs on the calling
// thread (the host's queue).
class RequestCase {
 public:
  RequestCase(Fixture& f, int64_t mode)
      : f_(f),
        mode_(mode),
        session_(mode == kNoDelegate ? f.bare_session : f.host_session),
        request_(*plat::URL::URLWithString("https://localhost:" + std::to_string(g_server.port) +
                                           "/v1/items?page=2")),
        handler_([this](const std::optional<plat::Data>& data, const std::optional<plat::HTTPURLResponse>& response,
                        const std::optional<plat::NetError>& error) { Note(data, response, error); }) {}

  // Makes one request, resumes it, and runs the host's queue until its
  // completion handler has run.
  // With `call_cpu`, adds to it the calling thread's CPU in the factory and
  // resume alone.
  void One(double* call_cpu = nullptr) {
    const uint64_t expected = done_ + 1;
    const double call_start = call_cpu ? ThreadCpuSeconds() : 0;
    auto task = session_->dataTaskWithRequest(request_, handler_);
    task->resume();
    if (call_cpu) *call_cpu += ThreadCpuSeconds() - call_start;
    f_.queue.RunUntil([this, expected] { return done_ >= expected; });
  }
  // Each case's checks run over the requests made between Begin() and
  // Check(): answers what went wrong, or an empty text.
  void Begin() {
    f_.Use(mode_);
    done_ = failed_ = traceparent_ = sw8_ = 0;
    exported_before_ = f_.producer->count.load();
  }
  std::string Check() const {
    const bool capture = mode_ == kCaptureOn || mode_ == kCaptureOnWithTraceHeaders;
    const uint64_t traced = mode_ == kCaptureOnWithTraceHeaders ? done_ : 0;
    if (failed_ != 0) return "a request failed";
    if (traceparent_ != traced || sw8_ != traced) return "the trace headers the server saw do not match the case";
    const uint64_t want = exported_before_ + (capture ? done_ : 0);
    if (capture && !WaitExported(*f_.producer, want)) return "not every request was exported";
    if (f_.producer->count.load() != want) return "the exported events do not match the case";
    return "";
  }

 private:
  void Note(const std::optional<plat::Data>& data, const std::optional<plat::HTTPURLResponse>& response,
            const std::optional<plat::NetError>& error) {
    const std::string_view body = data ? std::string_view(*data) : std::string_view();
    ++done_;
    if (error || !response || response->statusCode() != 200) ++failed_;
    if (body.find("traceparent=1") != std::string_view::npos) ++traceparent_;
    if (body.find("sw8=1") != std::string_view::npos) ++sw8_;
  }

  Fixture& f_;
  const int64_t mode_;
  const std::shared_ptr<plat::URLSession> session_;
  const plat::URLRequest request_;
  const plat::DataTaskCompletionHandler handler_;
  uint64_t exported_before_ = 0;
  uint64_t done_ = 0;
  uint64_t failed_ = 0;       // an error, or not 200
  uint64_t traceparent_ = 0;  // answered "the request carried it"
  uint64_t sw8_ = 0;
};

void BM_CompletedHttpsRequest(benchmark::State& state) {
  Fixture& f = Shared();
  RequestCase requests(f, state.range(0));
  requests.Begin();
  requests.One();  // so the connection and TLS session exist

  const uint64_t host_allocs_before = t_allocations;
  const uint64_t allocs_before = g_allocations.load(std::memory_order_relaxed);
  const double process_cpu_before = ProcessCpuSeconds();
  double call_cpu = 0;
  for (auto _ : state) requests.One(&call_cpu);
  const double process_cpu = ProcessCpuSeconds() - process_cpu_before;
  const uint64_t host_allocs = t_allocations - host_allocs_before;
  const uint64_t allocs = g_allocations.load(std::memory_order_relaxed) - allocs_before;
  if (std::string error = requests.Check(); !error.empty()) state.SkipWithError(error.c_str());
  const auto n = static_cast<double>(state.iterations());
  state.counters["host_call_us"] = benchmark::Counter(call_cpu / n * 1e6);
  state.counters["process_cpu_us"] = benchmark::Counter(process_cpu / n * 1e6);
  state.counters["allocs_host"] = benchmark::Counter(static_cast<double>(host_allocs) / n);
  state.counters["allocs_all"] = benchmark::Counter(static_cast<double>(allocs) / n);
}

void BM_TaskCreateAndComplete(benchmark::State& state) {
  Fixture& f = Shared();
  const int64_t mode = state.range(0);
  const bool capture = mode != kCaptureOff;
  f.Use(mode);
  const plat::URLRequest request(*plat::URL::URLWithString("https://api.example.com/v1/items?page=2"));
  uint64_t completions = 0;
  const plat::DataTaskCompletionHandler handler = [&completions](const std::optional<plat::Data>&,
                                                                  const std::optional<plat::HTTPURLResponse>&,
                                                                  const std::optional<plat::NetError>&) {
    ++completions;
  };
  const uint64_t exported_before = f.producer->count.load();
  const uint64_t allocs_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto task = f.session->dataTaskWithRequest(request, handler);
    task->cancel();  // completes here: metrics, handler, capture
    benchmark::DoNotOptimize(task);
  }
  const uint64_t allocs = g_allocations.load(std::memory_order_relaxed) - allocs_before;
  const uint64_t exported = f.producer->count.load() - exported_before;
  const auto iterations = static_cast<uint64_t>(state.iterations());
  if (completions != iterations) state.SkipWithError("a completion handler did not run");
  if (capture && exported != iterations) state.SkipWithError("not every request was exported");
  if (!capture && exported != 0) state.SkipWithError("an uninstalled service exported events");
  const double per_request = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  if (mode != kCaptureOnWithTraceHeaders) (capture ? g_table.installed : g_table.uninstalled) = per_request;
  state.counters["allocs"] = benchmark::Counter(per_request);
  state.counters["exported"] = benchmark::Counter(static_cast<double>(exported));
}

void BM_ManyTasksInFlight(benchmark::State& state) {
  Fixture& f = Shared();
  const auto tasks = static_cast<size_t>(state.range(0));
  const bool capture = state.range(1) != 0;
  f.Use(capture ? kCaptureOn : kCaptureOff);
  const plat::URLRequest request(*plat::URL::URLWithString("https://api.example.com/v1/items?page=2"));
  std::vector<std::shared_ptr<plat::URLSessionDataTask>> burst;
  burst.reserve(tasks);
  const uint64_t exported_before = f.producer->count.load();
  for (auto _ : state) {
    for (size_t i = 0; i < tasks; ++i) burst.push_back(f.session->dataTaskWithRequest(request));
    for (auto& task : burst) task->cancel();  // completes here, in creation order
    burst.clear();
  }
  const uint64_t exported = f.producer->count.load() - exported_before;
  const uint64_t requests = static_cast<uint64_t>(state.iterations()) * tasks;
  if (capture && exported != requests) state.SkipWithError("not every request was exported");
  if (!capture && exported != 0) state.SkipWithError("an uninstalled service exported events");
  state.SetItemsProcessed(static_cast<int64_t>(requests));
}
BENCHMARK(BM_ManyTasksInFlight)
    ->ArgsProduct({{5000, 20000}, {0, 1}})
    ->ArgNames({"tasks", "capture"})
    ->Unit(benchmark::kMillisecond);

// The floor: the same "resource" event recorded and ended by itself, with
// the attributes capture sets (what the event alone costs).
void BM_ResourceEventAlone(benchmark::State& state) {
  Fixture& f = Shared();
  const TVKTelemetry::StringMap attributes = {
      {"event_type", "resource"},         {"resource.url", "https://api.example.com/v1/items?page=2"},
      {"resource.name", "/v1/items"},     {"resource.domain", "api.example.com"},
      {"resource.method", "GET"},         {"resource.type", "api"},
  };
  const uint64_t allocs_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto event = f.hub->recordEvent("Resouce: GET /v1/items", attributes, false, false, nullptr, nullptr);
    for (const char* key : {"resource.duration", "resource.dns_duration", "resource.connect_duration",
                            "resource.ssl_duration", "resource.download_duration", "resource.first_byte_duration",
                            "resource.size", "resource.status_code"}) {
      event->setAttribute(key, int32_t{0});
    }
    event->setAttribute("resource.success", "0");
    event->setAttribute("resource.message", "cancelled");
    f.hub->endSpan(event);
  }
  const uint64_t allocs = g_allocations.load(std::memory_order_relaxed) - allocs_before;
  g_table.event_alone = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["allocs"] = benchmark::Counter(g_table.event_alone);
}
BENCHMARK(BM_ResourceEventAlone);

void PrintAllocationTable() {
  const AllocationTable& t = g_table;
  if (t.uninstalled < 0 || t.installed < 0 || t.event_alone < 0) return;  // filtered out
  std::printf("\nallocations per request (last run of each case)\n");
  std::printf("  %-12s %-12s %-17s %s\n", "uninstalled", "installed", "added by capture", "event alone");
  std::printf("  %-12.2f %-12.2f %-17.2f %.2f\n", t.uninstalled, t.installed, t.installed - t.uninstalled,
              t.event_alone);
}

// ---- The interleaved table ----

struct Spread {
  double median = 0;
  double low = 0;   // first quartile
  double high = 0;  // third quartile
};
Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  auto at = [&values](double q) { return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))]; };
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, at(0.25), at(0.75)};
}

std::string LoadAverage() {
  char text[128] = {};
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(text, sizeof text, file)) text[0] = 0;
    std::fclose(file);
  }
  std::string load(text);
  while (!load.empty() && load.back() == '\n') load.pop_back();
  return load;
}

// Rounds of a block of each case, the order turning from round to round;
// answers 1 (with the reason on stderr) when a case's checks fail.
int RunInterleaved(int rounds, int block) {
  Fixture& f = Shared();
  std::vector<std::unique_ptr<RequestCase>> cases;
  for (int64_t mode : {kCaptureOff, kCaptureOn, kCaptureOnWithTraceHeaders, kNoDelegate}) {
    cases.push_back(std::make_unique<RequestCase>(f, mode));
  }
  // Per case, per round: microseconds per request of the calling thread and
  // of every thread.
  std::vector<std::vector<double>> host(cases.size()), all(cases.size());
  const std::string load_before = LoadAverage();
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < cases.size(); ++k) {
      const size_t mode = (static_cast<size_t>(round) + k) % cases.size();
      RequestCase& requests = *cases[mode];
      requests.Begin();
      for (int i = 0; i < 2; ++i) requests.One();  // the first after a switch of the configuration
      const double host_start = ThreadCpuSeconds();
      const double all_start = ProcessCpuSeconds();
      for (int i = 0; i < block; ++i) requests.One();
      host[mode].push_back((ThreadCpuSeconds() - host_start) / block * 1e6);
      all[mode].push_back((ProcessCpuSeconds() - all_start) / block * 1e6);
      if (std::string error = requests.Check(); !error.empty()) {
        std::fprintf(stderr, "capture_network_bench: case %s: %s\n", kModeNames[mode], error.c_str());
        return 1;
      }
    }
  }
  std::printf("\nCPU per completed HTTPS request, us: %d rounds of %d requests per case, interleaved\n", rounds,
              block);
  std::printf("load before: %s, after: %s\n", load_before.c_str(), LoadAverage().c_str());
  std::printf("  %-7s %-26s %-22s %-26s %s\n", "case", "calling thread [q1-q3]", "added (paired) [q1-q3]",
              "all threads [q1-q3]", "added (paired) [q1-q3]");
  for (size_t mode = 0; mode < cases.size(); ++mode) {
    auto paired = [&](const std::vector<std::vector<double>>& figures) {
      std::vector<double> added;
      for (size_t r = 0; r < figures[mode].size(); ++r) added.push_back(figures[mode][r] - figures[0][r]);
      return SpreadOf(added);
    };
    const Spread h = SpreadOf(host[mode]), ha = paired(host), a = SpreadOf(all[mode]), aa = paired(all);
    std::printf("  %-7s %6.2f [%6.2f-%6.2f]       %+6.2f [%+.2f %+.2f]  %6.2f [%6.2f-%6.2f]       %+6.2f [%+.2f %+.2f]\n",
                kModeNames[mode], h.median, h.low, h.high, ha.median, ha.low, ha.high, a.median, a.low, a.high,
                aa.median, aa.low, aa.high);
  }
  return 0;
}

// The requests callgrind counts: its counters are zeroed before them and
// dumped after them (without callgrind, the macros do nothing).
__attribute__((noinline)) void MeasuredRequests(RequestCase& requests, int64_t n) {
  CALLGRIND_ZERO_STATS;
  for (int64_t i = 0; i < n; ++i) requests.One();
  CALLGRIND_DUMP_STATS_AT("requests");
}

int RunOneCase(const std::string& name, int64_t n) {
  const auto* found = std::find(std::begin(kModeNames), std::end(kModeNames), name);
  if (found == std::end(kModeNames) || n <= 0) {
    std::fprintf(stderr, "capture_network_bench: --case=off|on|traced|bare with --requests=N\n");
    return 1;
  }
  RequestCase requests(Shared(), found - std::begin(kModeNames));
  requests.Begin();
  for (int i = 0; i < 5; ++i) requests.One();
  const double host_start = ThreadCpuSeconds();
  MeasuredRequests(requests, n);
  const double host_us = (ThreadCpuSeconds() - host_start) / static_cast<double>(n) * 1e6;
  if (std::string error = requests.Check(); !error.empty()) {
    std::fprintf(stderr, "capture_network_bench: case %s: %s\n", name.c_str(), error.c_str());
    return 1;
  }
  std::printf("case %s: %lld requests, calling thread %.2f us per request\n", name.c_str(),
              static_cast<long long>(n), host_us);
  return 0;
}

}  // namespace

// Counts every allocation of the process (the bench's own loop adds none).
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  // Our flags, taken out before the library reads the rest.
  std::string one_case;
  int rounds = 15;
  int block = 100;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--requests=", 11) == 0) {
      g_fixed_requests = std::atoll(argv[i] + 11);
    } else if (std::strncmp(argv[i], "--case=", 7) == 0) {
      one_case = argv[i] + 7;
    } else if (std::strncmp(argv[i], "--blocks=", 9) == 0) {
      rounds = std::atoi(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--block-requests=", 17) == 0) {
      block = std::max(1, std::atoi(argv[i] + 17));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // The server's certificate, then the server, while this process has one
  // thread.
  std::string error;
  std::unique_ptr<tarvo_test::TestCA> ca = tarvo_test::TestCA::Create(&error);
  tarvo_test::ServerCertificate cert;
  if (!ca || !ca->IssueServerCertificate({}, &cert, &error)) {
    std::fprintf(stderr, "capture_network_bench: %s\n", error.c_str());
    return 1;
  }
  g_server = StartServerChild(cert);
  if (g_server.port <= 0 || !plat::AddTrustedCAFile(ca->ca_cert_path())) {
    std::fprintf(stderr, "capture_network_bench: the HTTPS server did not start\n");
    StopServerChild(g_server);
    return 1;
  }

  int status = 0;
  if (!one_case.empty()) {
    status = RunOneCase(one_case, g_fixed_requests);
  } else {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      StopServerChild(g_server);
      return 1;
    }
    for (auto* b : {benchmark::RegisterBenchmark("BM_CompletedHttpsRequest", BM_CompletedHttpsRequest),
                    benchmark::RegisterBenchmark("BM_TaskCreateAndComplete", BM_TaskCreateAndComplete)}) {
      b->ArgName("mode")->DenseRange(kCaptureOff, kCaptureOnWithTraceHeaders);
      if (g_fixed_requests > 0) b->Iterations(g_fixed_requests)->Repetitions(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintAllocationTable();
    if (rounds > 0) status = RunInterleaved(rounds, block);
  }
  // The sessions' transfer threads still hold the connections: the server
  // child ends without waiting for them.
  StopServerChild(g_server);
  return status;
}
