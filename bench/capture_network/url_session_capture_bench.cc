// What URL-session capture costs the host, per request.
//
// BM_CompletedHttpsRequest/mode: a host thread makes a data task with a
// completion handler for a local HTTPS server, resumes it and waits for the
// handler: a real request over TLS on a kept-alive connection, answered 200.
// The server runs in a child process forked before any thread exists, so
// every thread of this process is the host's or the agent's.
//   mode 0  capture off (the service uninstalled: the replacements stay and
//           let every call through, the state an uninstalled agent leaves)
//   mode 1  capture on
//   mode 2  capture on, with a tracing rule for the server's host that puts
//           "traceparent" and "sw8" on the request
// The CPU column is the calling thread's CPU per request (its thread CPU
// clock: the factory, capture's start, resume and the wait). Counters per
// request: host_call_us (the calling thread's CPU in the factory and
// resume alone, without the wait, whose wake-ups are most of the noise),
// process_cpu_us (every thread of the process: the session's
// transfer thread with TLS, capture's completion and the export into a
// producer that only counts), allocs_host (operator new on the calling
// thread) and allocs_all (on every thread). The server answers whether the
// request carried each trace header; a run in which any request of mode 2
// lacks one, or any request of modes 0 and 1 has one, fails.
//
// BM_TaskCreateAndComplete/mode: the same three modes without the network:
// the task is cancelled before it is resumed, so it completes at once on
// the calling thread; what capture itself costs, with little noise.
//
// Run them interleaved, several times:
//   capture_network_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true
// Instructions (callgrind, which counts them exactly where times are noisy):
// `--requests=N` makes every request case run exactly N iterations, once;
// the instructions of one request are the difference of two runs with
// different N divided by the difference of the N (setup cancels out), for
// the calling thread (file *-01 with --separate-threads=yes) and for all:
//   valgrind --tool=callgrind --separate-threads=yes
//       capture_network_bench --benchmark_filter='Https.*mode:2/' --requests=100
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

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

enum Mode : int64_t { kCaptureOff = 0, kCaptureOn = 1, kCaptureOnWithTraceHeaders = 2 };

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

struct Fixture {
  std::shared_ptr<CountingProducer> producer = std::make_shared<CountingProducer>();
  std::shared_ptr<TVKTelemetry> hub = TVKTelemetry::telemetry();
  std::shared_ptr<TVKOptions> options = TVKOptions::options();
  std::shared_ptr<TVKCaptureBase> service;
  std::shared_ptr<plat::URLSession> session;

  Fixture() {
    TVKActivityData::shared().startNewSession("0f8fad5b-d9cb-469f-a165-70867728950e-01");
    auto p = producer;
    hub->setProducerFactory([p](const std::string&) { return p; });
    hub->initTelemetry("https://collector.example.com/rum/mobile/upload");
    options->setEnable(true);
    options->setEndpoint("https://collector.example.com");
    service = TVKCaptureURLSessionService::captureService(options, hub);
    service->install(Module(true));
    session = plat::URLSession::sessionWithConfiguration(
        plat::URLSessionConfiguration::ephemeralSessionConfiguration());
  }
  static std::shared_ptr<const TVKModuleConfig> Module(bool enable) {
    return TVKModuleConfig::moduleWithVynConfig(plat::Value::MakeObject({{"name", "network"}, {"enable", enable}}));
  }
  // Installs or uninstalls the service and sets the configuration of `mode`:
  // with trace headers, one rule for every request to "localhost" and
  // "api.example.com" with both protocols, always sampled.
  void Use(int64_t mode) {
    const bool capture = mode != kCaptureOff;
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

// What the completion handlers of one case saw.
struct Completions {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t done = 0;
  uint64_t failed = 0;       // an error, or not 200
  uint64_t traceparent = 0;  // answered "the request carried it"
  uint64_t sw8 = 0;

  void Note(const std::optional<plat::Data>& data, const std::optional<plat::HTTPURLResponse>& response,
            const std::optional<plat::NetError>& error) {
    const std::string body = data.value_or("");
    std::lock_guard<std::mutex> lock(mu);
    ++done;
    if (error || !response || response->statusCode() != 200) ++failed;
    if (body.find("traceparent=1") != std::string::npos) ++traceparent;
    if (body.find("sw8=1") != std::string::npos) ++sw8;
    cv.notify_all();
  }
  void WaitFor(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done >= n; });
  }
};

// Waits (a little) until the producer has `n` events: a request's event is
// ended on the transfer thread after the host's handler returned.
bool WaitExported(const CountingProducer& producer, uint64_t n) {
  for (int i = 0; i < 5000 && producer.count.load() < n; ++i) usleep(1000);
  return producer.count.load() >= n;
}

void BM_CompletedHttpsRequest(benchmark::State& state) {
  Fixture& f = Shared();
  const int64_t mode = state.range(0);
  f.Use(mode);
  const std::string url = "https://localhost:" + std::to_string(g_server.port) + "/v1/items?page=2";
  const plat::URLRequest request(*plat::URL::URLWithString(url));
  Completions completions;
  const plat::DataTaskCompletionHandler handler = [&completions](const std::optional<plat::Data>& data,
                                                                  const std::optional<plat::HTTPURLResponse>& r,
                                                                  const std::optional<plat::NetError>& e) {
    completions.Note(data, r, e);
  };
  // One request first, so the connection and TLS session exist.
  const uint64_t warm = 1;
  const uint64_t exported_before = f.producer->count.load() + (mode != kCaptureOff ? warm : 0);
  f.session->dataTaskWithRequest(request, handler)->resume();
  completions.WaitFor(warm);
  WaitExported(*f.producer, exported_before);

  const uint64_t host_allocs_before = t_allocations;
  const uint64_t allocs_before = g_allocations.load(std::memory_order_relaxed);
  const double process_cpu_before = ProcessCpuSeconds();
  uint64_t expected = warm;
  double call_cpu = 0;
  for (auto _ : state) {
    const double call_start = ThreadCpuSeconds();
    auto task = f.session->dataTaskWithRequest(request, handler);
    task->resume();
    call_cpu += ThreadCpuSeconds() - call_start;
    completions.WaitFor(++expected);
  }
  const double process_cpu = ProcessCpuSeconds() - process_cpu_before;
  const uint64_t host_allocs = t_allocations - host_allocs_before;
  const uint64_t iterations = static_cast<uint64_t>(state.iterations());
  const bool exported_all = WaitExported(*f.producer, exported_before + (mode != kCaptureOff ? iterations : 0));
  const uint64_t allocs = g_allocations.load(std::memory_order_relaxed) - allocs_before;
  const uint64_t exported = f.producer->count.load() - exported_before;
  const uint64_t traced = mode == kCaptureOnWithTraceHeaders ? iterations + warm : 0;
  if (completions.failed != 0) state.SkipWithError("a request failed");
  if (mode != kCaptureOff && !exported_all) state.SkipWithError("not every request was exported");
  if (mode == kCaptureOff && exported != 0) state.SkipWithError("an uninstalled service exported events");
  if (completions.traceparent != traced || completions.sw8 != traced) {
    state.SkipWithError("the trace headers the server saw do not match the mode");
  }
  const auto n = static_cast<double>(iterations);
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
  // --requests=N (ours, taken out before the library reads the rest).
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--requests=", 11) == 0) {
      g_fixed_requests = std::atoll(argv[i] + 11);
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

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (auto* b : {benchmark::RegisterBenchmark("BM_CompletedHttpsRequest", BM_CompletedHttpsRequest),
                  benchmark::RegisterBenchmark("BM_TaskCreateAndComplete", BM_TaskCreateAndComplete)}) {
    b->ArgName("mode")->DenseRange(kCaptureOff, kCaptureOnWithTraceHeaders);
    if (g_fixed_requests > 0) b->Iterations(g_fixed_requests)->Repetitions(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintAllocationTable();
  // The session's transfer thread still holds the connection: the server
  // child ends without waiting for it.
  StopServerChild(g_server);
  return 0;
}
