// A host built only against the installed package (with pkg-config) that
// crashes in a function of its own, and reports what the collector got at
// its next start.
//
//   crash_host --port PORT --ca CA --host NAME --out FILE --crash
//       starts the agent against the local collector, then writes through
//       a null pointer in crash_host_leaf(), called by crash_host_caller();
//       the process dies of SIGSEGV.
//   crash_host --port PORT --ca CA --host NAME --out FILE
//       starts the agent again, runs its main run loop until the collector
//       has an "exception" event, and names the first two frames of the
//       event's crashed thread from this executable's own symbol table:
//       they must be crash_host_leaf, then crash_host_caller. Prints
//       "crash host ok" when they are.
#include <tarvo/TarvoRUMSDK.h>
#include <tarvo/application.h>
#include <tarvo/main_run_loop.h>
#include <tarvo/url_loading.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/elf_symbols.h"

extern "C" {
volatile int* volatile crash_host_target = nullptr;
volatile int crash_host_sink = 0;
__attribute__((noinline)) void crash_host_leaf() {
  volatile int* target = crash_host_target;
  *target = 42;
}
__attribute__((noinline)) void crash_host_caller() {
  crash_host_leaf();
  crash_host_sink = crash_host_sink + 1;  // not a tail call
}
}

namespace {

// The "exception" events the collector received, as JSON values.
std::vector<plat::Value> Exceptions(const std::string& path) {
  std::vector<plat::Value> found;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::optional<plat::Value> log = plat::Value::ParseJson(line);
    if (log && (*log)["contents"]["event_type"].AsString() == "exception") found.push_back((*log)["contents"]);
  }
  return found;
}

struct Frame {
  std::string image;
  uint64_t offset = 0;  // from the image's start
};

// The frames of one thread's text: "<image>\t0x<address> 0x<image> + <offset>"
// per line.
std::vector<Frame> Frames(const std::string& text) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t tab = line.find('\t');
    const size_t plus = line.rfind(" + ");
    if (tab == std::string::npos || plus == std::string::npos) continue;
    Frame frame;
    frame.image = line.substr(0, line.find_last_not_of(' ', tab - 1) + 1);
    frame.offset = std::strtoull(line.c_str() + plus + 3, nullptr, 10);
    frames.push_back(frame);
  }
  return frames;
}

int Check(const std::string& out_file) {
  if (!tarvo::MainRunLoop::RunUntil([&] { return !Exceptions(out_file).empty(); }, 60)) {
    std::fprintf(stderr, "crash host: no exception event reached the collector\n");
    return 1;
  }
  const std::vector<plat::Value> exceptions = Exceptions(out_file);
  if (exceptions.size() != 1) {
    std::fprintf(stderr, "crash host: %zu exception events\n", exceptions.size());
    return 1;
  }
  std::optional<plat::Value> threads = plat::Value::ParseJson(exceptions[0]["exception.stack"].AsString());
  if (!threads || !threads->is_array()) {
    std::fprintf(stderr, "crash host: the exception's stack is no thread list\n");
    return 1;
  }
  for (size_t i = 0; i < threads->size(); ++i) {
    const plat::Value& thread = threads->At(i);
    if (thread["call_stack.thread.name"].AsString().rfind("Crashed", 0) != 0) continue;
    const std::vector<Frame> frames = Frames(thread["call_stack.info"].AsString());
    std::string names;
    for (size_t f = 0; f < frames.size() && f < 2; ++f) {
      // The first frame is the faulting instruction, the next a return address.
      const uint64_t offset = frames[f].offset - (f > 0 ? 1 : 0);
      const std::string name = tarvo_test::FunctionAt("/proc/self/exe", offset);
      names += (f > 0 ? " " : "") + frames[f].image + ":" + (name.empty() ? "?" : name);
    }
    std::printf("crash host: the crashed thread begins %s\n", names.c_str());
    const std::string self = "crash_host";
    if (names != self + ":crash_host_leaf " + self + ":crash_host_caller") {
      std::fprintf(stderr, "crash host: expected crash_host_leaf, then crash_host_caller; the stack:\n%s\n",
                   thread["call_stack.info"].AsString().c_str());
      return 1;
    }
    std::puts("crash host ok");
    return 0;
  }
  std::fprintf(stderr, "crash host: the exception names no crashed thread\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_text, ca_file, host, out_file;
  bool crash = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--crash") {
      crash = true;
      continue;
    }
    if (arg == "--port") port_text = value;
    if (arg == "--ca") ca_file = value;
    if (arg == "--host") host = value;
    if (arg == "--out") out_file = value;
    ++i;
  }
  if (!tarvo::AddTrustedCAFile(ca_file) || !tarvo::MapHost(host, 443, "127.0.0.1", std::atoi(port_text.c_str()))) {
    std::fprintf(stderr, "crash host: the collector's CA or address was refused\n");
    return 1;
  }
  if (!TarvoRUMSDK::start(host, std::string("crash-workspace"), std::string("crash-service"))) {
    std::fprintf(stderr, "crash host: the agent did not start\n");
    return 1;
  }
  tarvo::Application::DidBecomeActive();
  if (crash) {
    crash_host_caller();
    return 2;  // not reached
  }
  return Check(out_file);
}
