#include "Platform/crash/crash_reporter.h"

#include <cxxabi.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "Platform/crash/signal_safe_json.h"
#include "Platform/crash/thread_stacks.h"
#include "Platform/foundation/clock.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/path.h"
#include "Platform/loader/loader.h"
#include "Platform/system/bundle.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "Platform/system/threads.h"
#include "Platform/threads/stack_capture.h"
#include "Platform/threads/unwinder.h"

namespace tarvo::plat::crash {

namespace {

using plat::threads::CurrentThreadId;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kMaxImages = 512;
constexpr int64_t kOtherThreadsWaitNanos = 100'000'000;
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;

struct ImageEntry {
  std::atomic<uintptr_t> start{0};  // 0: unloaded
  uintptr_t end = 0;
  uintptr_t header = 0;
  uint32_t machine = 0;
  char name[256] = {};
  char uuid[80] = {};
};

// Everything the crash path touches, made ready by Install(). Static
// storage: no allocation happens after a crash.
struct Prepared {
  char store[PATH_MAX] = {};
  char bundle[128] = {};
  char system_json[4096] = {};
  size_t system_len = 0;
  std::atomic<uint64_t> next_id{0};
  struct sigaction previous[kSignalCount] = {};
  bool have_previous[kSignalCount] = {};
  std::atomic<bool> signals_installed{false};
  std::terminate_handler previous_terminate = nullptr;
  ImageEntry images[kMaxImages];
  std::atomic<int> image_count{0};
  char exception_type[256] = {};
  char exception_what[1024] = {};
  std::atomic<long> crashing_tid{0};
  uintptr_t crashed_frames[kMaxFrames] = {};
  char crashed_name[16] = {};
  OtherThreads others;
  char path[PATH_MAX + 64] = {};
  char temporary[PATH_MAX + 80] = {};
  char scratch[PATH_MAX + 80] = {};
};

Prepared g;

struct Settings {
  plat::Mutex mu;
  std::string store GUARDED_BY(mu);
  std::string bundle GUARDED_BY(mu);
  // Serialises Install(); never held with `mu`.
  plat::Mutex install_mu;
  bool done GUARDED_BY(install_mu) = false;
  bool outcome GUARDED_BY(install_mu) = false;
};

Settings& TheSettings() {
  static plat::NoDestructor<Settings> settings;
  return *settings;
}

// ---------------------------------------------------------------------------
// Small signal-safe helpers.
// ---------------------------------------------------------------------------

size_t Append(char* out, size_t pos, size_t cap, const char* text) {
  while (*text && pos + 1 < cap) out[pos++] = *text++;
  out[pos] = '\0';
  return pos;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "SIGNAL";
  }
}

const char* SignalCodeName(int sig, int code) {
  if (code == SI_USER) return "SI_USER";
  if (code == SI_TKILL) return "SI_TKILL";
  switch (sig) {
    case SIGSEGV:
      if (code == SEGV_MAPERR) return "SEGV_MAPERR";
      if (code == SEGV_ACCERR) return "SEGV_ACCERR";
      break;
    case SIGBUS:
      if (code == BUS_ADRALN) return "BUS_ADRALN";
      if (code == BUS_ADRERR) return "BUS_ADRERR";
      if (code == BUS_OBJERR) return "BUS_OBJERR";
      break;
    case SIGILL:
      if (code == ILL_ILLOPC) return "ILL_ILLOPC";
      if (code == ILL_ILLOPN) return "ILL_ILLOPN";
      if (code == ILL_PRVOPC) return "ILL_PRVOPC";
      break;
    case SIGFPE:
      if (code == FPE_INTDIV) return "FPE_INTDIV";
      if (code == FPE_INTOVF) return "FPE_INTOVF";
      if (code == FPE_FLTDIV) return "FPE_FLTDIV";
      break;
    default: break;
  }
  return "UNKNOWN";
}

const ImageEntry* ImageFor(uintptr_t address) {
  const int count = g.image_count.load();
  for (int i = 0; i < count; ++i) {
    const uintptr_t start = g.images[i].start.load();
    if (start != 0 && address >= start && address < g.images[i].end) return &g.images[i];
  }
  return nullptr;
}

// Adds an image to the table (signal-safe: reads the mapped image only). An
// entry is claimed first and counts once its start is stored.
void AddImage(const void* header, intptr_t slide, const char* path) {
  const auto facts = plat::loader::ReadElfFacts(header);
  if (!facts) return;
  int index = g.image_count.load();
  do {
    if (index >= kMaxImages) return;
  } while (!g.image_count.compare_exchange_weak(index, index + 1));
  ImageEntry& e = g.images[index];
  const uintptr_t start = static_cast<uintptr_t>(slide) + facts->text_vmaddr;
  e.end = start + facts->text_size;
  e.header = reinterpret_cast<uintptr_t>(header);
  e.machine = facts->machine;
  Append(e.name, 0, sizeof(e.name), path ? path : "");
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (size_t i = 0; i < facts->build_id_size && n + 2 < sizeof(e.uuid); ++i) {
    e.uuid[n++] = kHex[facts->build_id[i] >> 4];
    e.uuid[n++] = kHex[facts->build_id[i] & 0xf];
  }
  e.uuid[n] = '\0';
  e.start.store(start < e.header ? start : e.header);
}

void OnImageAdded(const void* header, intptr_t slide) {
  AddImage(header, slide, plat::loader::PathForHeader(header));
  RouteNewImage(header);
}

// At a crash: the images of the frames that the table does not know (a
// library the host loaded itself since the loader last looked), from the
// loader's own list. Signal-safe.
void NoteImagesOf(const uintptr_t* frames, int count) {
  for (int i = 0; i < count; ++i) {
    if (frames[i] == 0 || ImageFor(frames[i]) != nullptr) continue;
    plat::loader::Image image;
    if (plat::loader::ImageContaining(reinterpret_cast<const void*>(frames[i]), &image)) {
      AddImage(image.header, image.slide, image.path);
    }
  }
}

void OnImageRemoved(const void* header, intptr_t) {
  const int count = g.image_count.load();
  for (int i = 0; i < count; ++i)
    if (g.images[i].header == reinterpret_cast<uintptr_t>(header)) g.images[i].start.store(0);
}

void WriteImages(SignalSafeJsonWriter& w) {
  w.BeginArray("binary_images");
  const int count = g.image_count.load();
  for (int i = 0; i < count; ++i) {
    const ImageEntry& e = g.images[i];
    if (e.start.load() == 0) continue;
    w.BeginObject(nullptr);
    w.String("name", e.name);
    w.Uint("image_addr", e.header);
    w.Uint("image_size", e.end - e.header);
    w.String("uuid", e.uuid);
    w.Int("cpu_type", e.machine);
    w.Int("cpu_subtype", 0);
    w.EndObject();
  }
  w.EndArray();
}

void WriteFrames(SignalSafeJsonWriter& w, const uintptr_t* frames, int count) {
  w.BeginObject("backtrace");
  w.BeginArray("contents");
  for (int i = 0; i < count; ++i) {
    w.BeginObject(nullptr);
    w.Uint("instruction_addr", frames[i]);
    if (const ImageEntry* image = ImageFor(frames[i])) {
      w.Uint("object_addr", image->header);
      w.String("object_name", image->name);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteRegisters(SignalSafeJsonWriter& w, const void* uc) {
  w.BeginObject("registers");
  w.BeginObject("basic");
  if (uc != nullptr) {
#if defined(__x86_64__)
    const auto* ctx = static_cast<const ucontext_t*>(uc);
    static const struct {
      const char* name;
      int reg;
    } kRegs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rdi", REG_RDI},
                 {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
                 {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
                 {"r15", REG_R15}, {"rip", REG_RIP}};
    for (const auto& r : kRegs) w.Uint(r.name, static_cast<uint64_t>(ctx->uc_mcontext.gregs[r.reg]));
#elif defined(__aarch64__)
    const auto* ctx = static_cast<const ucontext_t*>(uc);
    w.Uint("sp", ctx->uc_mcontext.sp);
    w.Uint("pc", ctx->uc_mcontext.pc);
    w.Uint("fp", ctx->uc_mcontext.regs[29]);
    w.Uint("lr", ctx->uc_mcontext.regs[30]);
#endif
  }
  w.EndObject();
  w.EndObject();
}

// The stack or instruction pointer of an interrupted context (0 without one).
enum class ContextRegister { kStack, kInstruction };
uintptr_t ContextValue(const void* uc, ContextRegister which) {
  if (uc == nullptr) return 0;
  const auto* ctx = static_cast<const ucontext_t*>(uc);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(ctx->uc_mcontext.gregs[which == ContextRegister::kStack ? REG_RSP : REG_RIP]);
#elif defined(__aarch64__)
  return which == ContextRegister::kStack ? ctx->uc_mcontext.sp : ctx->uc_mcontext.pc;
#else
  (void)ctx;
  (void)which;
  return 0;
#endif
}

void AddUserString(const ReportWriter* writer, const char* key, const char* value) {
  if (writer == nullptr || key == nullptr || value == nullptr) return;
  static_cast<SignalSafeJsonWriter*>(writer->context)->String(key, value);
}

double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What a crash report says about the failure.
struct CrashFacts {
  int sig = 0;
  int code = 0;
  uintptr_t address = 0;
  const void* uc = nullptr;
  bool from_terminate = false;
  // The failing thread's stack, innermost first: from the faulting
  // instruction, or for std::terminate from the runtime's throw path.
  const uintptr_t* frames = nullptr;
  size_t frame_count = 0;
};

// Raises the next ID to the install time's seconds above the counter, and
// past every ID already in the store: a relaunch within the same second, or
// a report written before the install, must never have its file
// overwritten by a new report of the same ID. Never lowers it.
void SeedNextId(const CrashReporter& reporter) {
  uint64_t seed = static_cast<uint64_t>(plat::GetClock().Now()) << 20;
  for (const auto& id : reporter.ReportIds()) {
    uint64_t number = 0;
    if (ParseReportId(id, &number) && number != UINT64_MAX && number + 1 > seed) seed = number + 1;
  }
  uint64_t current = g.next_id.load();
  while (current < seed && !g.next_id.compare_exchange_weak(current, seed)) {
  }
}

// Writes the crash report of the calling thread. Async-signal-safe.
bool WriteCrashReport(const CrashFacts& facts) {
  const long self = CurrentThreadId();
  char id[20];
  FormatHex16(g.next_id.fetch_add(1), id);
  size_t n = Append(g.path, 0, sizeof(g.path), g.store);
  n = Append(g.path, n, sizeof(g.path), "/");
  n = Append(g.path, n, sizeof(g.path), g.bundle);
  n = Append(g.path, n, sizeof(g.path), "-report-");
  n = Append(g.path, n, sizeof(g.path), id);
  Append(g.path, n, sizeof(g.path), ".json");
  size_t t = Append(g.temporary, 0, sizeof(g.temporary), g.path);
  Append(g.temporary, t, sizeof(g.temporary), ".tmp");

  plat::file::raw::MakeFolders(g.store, kFolderMode, g.scratch, sizeof(g.scratch));
  const int fd = plat::file::raw::OpenStateFile(g.temporary, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
  if (fd < 0) return false;

  // Other threads first, so their stacks are held while we write.
  CaptureOtherThreads(&g.others, kOtherThreadsWaitNanos);
  plat::ReadThreadName(self, g.crashed_name, sizeof(g.crashed_name));
  const uintptr_t interrupted = ContextValue(facts.uc, ContextRegister::kInstruction);
  NoteImagesOf(&interrupted, 1);
  NoteImagesOf(facts.frames, static_cast<int>(facts.frame_count));
  for (size_t i = 0; i < g.others.count; ++i) {
    if (g.others.requests[i].answered) {
      NoteImagesOf(g.others.threads[i].frames, static_cast<int>(g.others.requests[i].count));
    }
  }

  SignalSafeJsonWriter w(fd);
  w.BeginObject(nullptr);
  w.BeginObject("report");
  w.String("id", id);
  w.Double("timestamp", WallSeconds());
  w.String("type", "standard");
  w.EndObject();
  if (g.system_len > 0) w.Raw("system", g.system_json, g.system_len);
  WriteImages(w);

  w.BeginObject("crash");
  w.BeginObject("error");
  const bool is_exception = facts.from_terminate;
  w.String("type", is_exception ? "cpp_exception" : "signal");
  if (is_exception) {
    w.String("reason", g.exception_what);
    w.BeginObject("cpp_exception");
    w.String("name", g.exception_type);
    w.EndObject();
  } else {
    w.Uint("address", facts.address);
    const uintptr_t sp = ContextValue(facts.uc, ContextRegister::kStack);
    if (facts.sig == SIGSEGV && sp != 0 && facts.address != 0) {
      const uintptr_t distance = facts.address > sp ? facts.address - sp : sp - facts.address;
      if (distance < 65536) w.Bool("stack_overflow", true);
    }
  }
  w.BeginObject("signal");
  w.Int("signal", facts.sig);
  w.String("name", SignalName(facts.sig));
  w.Int("code", facts.code);
  w.String("code_name", SignalCodeName(facts.sig, facts.code));
  w.EndObject();
  w.EndObject();  // error

  w.BeginArray("threads");
  int index = 0;
  w.BeginObject(nullptr);
  w.Int("index", index++);
  w.Bool("crashed", true);
  w.Bool("current_thread", true);
  w.Int("tid", self);
  w.String("name", g.crashed_name);
  WriteRegisters(w, facts.uc);
  WriteFrames(w, facts.frames, static_cast<int>(facts.frame_count));
  w.EndObject();
  for (size_t i = 0; i < g.others.count; ++i) {
    const OtherThreads::Thread& thread = g.others.threads[i];
    const plat::threads::ThreadRequest& request = g.others.requests[i];
    w.BeginObject(nullptr);
    w.Int("index", index++);
    w.Bool("crashed", false);
    w.Int("tid", thread.tid);
    w.String("name", thread.name);
    if (request.answered) WriteFrames(w, thread.frames, static_cast<int>(request.count));
    w.EndObject();
  }
  w.EndArray();
  w.Int("crashed_thread_index", 0);
  w.EndObject();  // crash

  w.BeginObject("user");
  if (ReportCallback callback = CrashReporter::Shared().report_callback()) {
    ReportWriter writer{&AddUserString, &w, true};
    callback(&writer);
  }
  w.EndObject();
  w.EndObject();

  const bool complete = w.Flush() && plat::file::raw::Sync(fd) == 0;
  plat::file::raw::Close(fd);
  ReleaseOtherThreads(&g.others);
  if (!complete || plat::file::raw::Rename(g.temporary, g.path) != 0) {
    plat::file::raw::Remove(g.temporary);
    return false;
  }
  return true;
}

void RestorePreviousHandlers() {
  if (!g.signals_installed.exchange(false)) return;
  for (int i = 0; i < kSignalCount; ++i)
    if (g.have_previous[i]) sigaction(kSignals[i], &g.previous[i], nullptr);
}

// Tells the owner of the inner signal callback that the process is
// crashing, once the report is on disk (or could not be written: the crash
// happened all the same). Runs on the crash path: the callback keeps to
// async-signal-safe work.
void CallInnerSignalCallback(const siginfo_t* info) {
  if (SignalCallback callback = CrashReporter::Shared().inner_signal_callback()) callback(info);
}

void CrashSignalHandler(int sig, siginfo_t* info, void* uc) {
  const int saved_errno = errno;
  const long self = CurrentThreadId();
  long expected = 0;
  if (g.crashing_tid.compare_exchange_strong(expected, self)) {
    CrashFacts facts;
    facts.sig = sig;
    facts.code = info ? info->si_code : 0;
    facts.address = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    facts.uc = uc;
    facts.frames = g.crashed_frames;
    facts.frame_count = plat::threads::UnwindFromSignalContext(uc, g.crashed_frames, kMaxFrames);
    WriteCrashReport(facts);
    CallInnerSignalCallback(info);
  } else if (expected != self) {
    // Another thread is writing its report; it ends the process when done.
    timespec ts{0, 10'000'000};
    for (int i = 0; i < 500 && g.signals_installed.load(); ++i) nanosleep(&ts, nullptr);
  }
  // Hand the signal to whoever had it before us (or the default action):
  // restored handlers, then the signal again, delivered when we return.
  RestorePreviousHandlers();
  raise(sig);
  errno = saved_errno;
}

void TerminateHandler() {
  // Runs in ordinary context (not a signal handler); it may still have been
  // reached while another thread holds the allocator's lock, so the report
  // itself is written through the signal-safe path.
  std::snprintf(g.exception_type, sizeof(g.exception_type), "%s", "std::terminate");
  std::snprintf(g.exception_what, sizeof(g.exception_what), "%s", "terminate called without an active exception");
  if (std::exception_ptr current = std::current_exception()) {
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
      std::snprintf(g.exception_type, sizeof(g.exception_type), "%s", status == 0 && demangled ? demangled : type->name());
      std::free(demangled);
    }
    std::snprintf(g.exception_what, sizeof(g.exception_what), "%s", "");
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::snprintf(g.exception_what, sizeof(g.exception_what), "%s", e.what());
    } catch (...) {
    }
  }
  long expected = 0;
  if (g.crashing_tid.compare_exchange_strong(expected, CurrentThreadId())) {
    CrashFacts facts;
    facts.sig = SIGABRT;
    facts.from_terminate = true;
    // From the runtime's frame that called this handler: the throw path.
    facts.frames = g.crashed_frames;
    facts.frame_count = plat::threads::UnwindCurrentThread(g.crashed_frames, kMaxFrames, 1);
    WriteCrashReport(facts);
    CallInnerSignalCallback(nullptr);
  }
  // The abort that follows must not write a second report.
  RestorePreviousHandlers();
  if (g.previous_terminate != nullptr && g.previous_terminate != &TerminateHandler) g.previous_terminate();
  std::abort();
}

// ---------------------------------------------------------------------------
// Store operations (ordinary context).
// ---------------------------------------------------------------------------


std::string Hex16(uint64_t id) {
  char text[20];
  FormatHex16(id, text);
  return text;
}

void AddUserValue(const ReportWriter* writer, const char* key, const char* value) {
  if (writer == nullptr || key == nullptr || value == nullptr) return;
  static_cast<plat::Value*>(writer->context)->Set(key, plat::Value(value));
}

plat::Value FramesValue(const std::vector<uintptr_t>& addresses) {
  plat::Value contents = plat::Value::MakeArray();
  StackCursor cursor(addresses);
  StackCursor::Frame frame;
  while (cursor.Next(&frame)) {
    plat::Value f = plat::Value::MakeObject();
    f.Set("instruction_addr", plat::Value(static_cast<uint64_t>(frame.address)));
    if (const ImageEntry* image = ImageFor(frame.address)) {
      f.Set("object_addr", plat::Value(static_cast<uint64_t>(image->header)));
      f.Set("object_name", plat::Value(image->name));
    } else if (!frame.image_path.empty()) {
      f.Set("object_addr", plat::Value(static_cast<uint64_t>(frame.image_base)));
      f.Set("object_name", plat::Value(frame.image_path));
    }
    if (frame.symbol_name) {
      f.Set("symbol_addr", plat::Value(static_cast<uint64_t>(frame.symbol_address)));
      f.Set("symbol_name", plat::Value(*frame.symbol_name));
    }
    contents.Push(std::move(f));
  }
  return plat::Value::MakeObject({{"contents", std::move(contents)}});
}

plat::Value ImagesValue() {
  plat::Value images = plat::Value::MakeArray();
  const int count = g.image_count.load();
  for (int i = 0; i < count; ++i) {
    const ImageEntry& e = g.images[i];
    if (e.start.load() == 0) continue;
    images.Push(plat::Value::MakeObject({{"name", plat::Value(e.name)},
                                         {"image_addr", plat::Value(static_cast<uint64_t>(e.header))},
                                         {"image_size", plat::Value(static_cast<uint64_t>(e.end - e.header))},
                                         {"uuid", plat::Value(e.uuid)},
                                         {"cpu_type", plat::Value(static_cast<int64_t>(e.machine))},
                                         {"cpu_subtype", plat::Value(0)}}));
  }
  return images;
}

std::string DefaultBundleName() {
  const auto info = plat::MainBundleInfo();
  if (info.name && !info.name->empty()) return *info.name;
  if (info.executable && !info.executable->empty()) return *info.executable;
  std::string exe = plat::MainExecutablePath();
  exe = std::string(plat::LastPathComponent(exe));
  return exe.empty() ? "app" : exe;
}

}  // namespace

bool ParseReportId(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

CrashReporter& CrashReporter::Shared() {
  // Made once and never destroyed: signal handlers may run during exit.
  static CrashReporter* const reporter = new CrashReporter();
  return *reporter;
}

void CrashReporter::SetStoreFolder(std::string folder) {
  Settings& s = TheSettings();
  plat::MutexLock lock(s.mu);
  s.store = std::move(folder);
}

void CrashReporter::SetBundleName(std::string name) {
  Settings& s = TheSettings();
  plat::MutexLock lock(s.mu);
  s.bundle = std::move(name);
}

void CrashReporter::SetMonitors(uint32_t monitors) { monitors_.store(monitors); }

namespace {

// The point callbacks, kept for the caller's sake only: this reporter has no
// use for them. One atomic per pointer, so a crash handler could read them.
struct KeptPointCallbacks {
  std::atomic<decltype(PointCallbacks::stack_cursor)> stack_cursor{nullptr};
  std::atomic<decltype(PointCallbacks::repeat_counts)> repeat_counts{nullptr};
  std::atomic<decltype(PointCallbacks::profile)> profile{nullptr};
  std::atomic<decltype(PointCallbacks::cpu_heavy_cursors)> cpu_heavy_cursors{nullptr};
  std::atomic<decltype(PointCallbacks::cpu_heavy_count)> cpu_heavy_count{nullptr};
  std::atomic<decltype(PointCallbacks::cpu_heavy_values)> cpu_heavy_values{nullptr};
};

KeptPointCallbacks& ThePointCallbacks() {
  static plat::NoDestructor<KeptPointCallbacks> kept;
  return *kept;
}

}  // namespace

void CrashReporter::SetPointCallbacks(const PointCallbacks& callbacks) {
  KeptPointCallbacks& kept = ThePointCallbacks();
  kept.stack_cursor.store(callbacks.stack_cursor);
  kept.repeat_counts.store(callbacks.repeat_counts);
  kept.profile.store(callbacks.profile);
  kept.cpu_heavy_cursors.store(callbacks.cpu_heavy_cursors);
  kept.cpu_heavy_count.store(callbacks.cpu_heavy_count);
  kept.cpu_heavy_values.store(callbacks.cpu_heavy_values);
}

PointCallbacks CrashReporter::point_callbacks() const {
  KeptPointCallbacks& kept = ThePointCallbacks();
  PointCallbacks callbacks;
  callbacks.stack_cursor = kept.stack_cursor.load();
  callbacks.repeat_counts = kept.repeat_counts.load();
  callbacks.profile = kept.profile.load();
  callbacks.cpu_heavy_cursors = kept.cpu_heavy_cursors.load();
  callbacks.cpu_heavy_count = kept.cpu_heavy_count.load();
  callbacks.cpu_heavy_values = kept.cpu_heavy_values.load();
  return callbacks;
}

std::string CrashReporter::store_folder() const {
  Settings& s = TheSettings();
  plat::MutexLock lock(s.mu);
  if (s.store.empty()) {
    // Without a folder of the application's own there is no store: never a
    // shared one other users could plant reports in or read.
    const auto support = plat::ApplicationSupportDirectory(true);
    if (support) s.store = *support + "/CrashReports";
  }
  return s.store;
}

std::string CrashReporter::bundle_name() const {
  {
    Settings& s = TheSettings();
    plat::MutexLock lock(s.mu);
    if (!s.bundle.empty()) return s.bundle;
  }
  std::string name = DefaultBundleName();
  Settings& s = TheSettings();
  plat::MutexLock lock(s.mu);
  if (s.bundle.empty()) s.bundle = name;
  return s.bundle;
}

bool CrashReporter::Install() {
  const std::string store = store_folder();
  const std::string bundle = bundle_name();
  Settings& s = TheSettings();
  plat::MutexLock lock(s.install_mu);
  if (s.done) return s.outcome;
  s.done = true;
  if (store.empty()) {
    plat::Log(plat::LogLevel::kError, "crash", "no folder of the application's own for reports; not installed");
    return false;
  }
  const uint32_t monitors = monitors_.load();

  std::snprintf(g.store, sizeof(g.store), "%s", store.c_str());
  std::snprintf(g.bundle, sizeof(g.bundle), "%s", bundle.c_str());
  const auto folder_status = plat::file::CreateFolders(store, kFolderMode);
  if (!folder_status.ok()) plat::Logf(plat::LogLevel::kError, "crash", "%s", folder_status.message().c_str());
  // IDs: seconds of the install time above a per-process counter, so the
  // store's IDs sort by the time of writing across runs.
  SeedNextId(*this);
  const std::string system = (monitors & kMonitorSystem) ? SystemInfo().ToJson() : std::string();
  if (system.size() < sizeof(g.system_json)) {
    std::memcpy(g.system_json, system.data(), system.size());
    g.system_len = system.size();
  }
  plat::loader::RegisterAddImageCallback(&OnImageAdded);
  plat::loader::RegisterRemoveImageCallback(&OnImageRemoved);
  if (plat::threads::InstallCaptureSignal() < 0) {
    plat::Log(plat::LogLevel::kError, "crash", "the threads' capture signal cannot be installed");
  }

  if (monitors & (kMonitorSignal | kMonitorCppException)) {
    // An alternate stack for this thread, the running ones and new ones,
    // so a stack overflow can still be reported.
    static void* own_stack = std::malloc(kAltStackSize);
    stack_t current;
    if (own_stack != nullptr && sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
      stack_t ss{};
      ss.ss_sp = own_stack;
      ss.ss_size = kAltStackSize;
      sigaltstack(&ss, nullptr);
    }
    GiveThreadsAlternateStacks(kAltStackSize, 200'000'000);
    GiveNewThreadsAlternateStacks(kAltStackSize);
  }
  if (monitors & kMonitorSignal) {
    struct sigaction sa {};
    sa.sa_sigaction = &CrashSignalHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) sigaddset(&sa.sa_mask, kSignals[i]);
    for (int i = 0; i < kSignalCount; ++i) g.have_previous[i] = sigaction(kSignals[i], &sa, &g.previous[i]) == 0;
    g.signals_installed.store(true);
  }
  if (monitors & kMonitorCppException) g.previous_terminate = std::set_terminate(&TerminateHandler);

  const size_t pruned = PruneReports(kKeptReports);
  if (pruned > 0) plat::Logf(plat::LogLevel::kInfo, "crash", "deleted %zu old reports", pruned);
  s.outcome = monitors != kMonitorNone;
  installed_.store(s.outcome);
  return s.outcome;
}

bool CrashReporter::ReportUserException(const std::string& name, const std::string& reason,
                                        const std::string& stack_trace_json,
                                        const std::optional<std::string>& language) {
  UserDump dump;
  dump.name = name;
  dump.reason = reason;
  dump.language = language;
  dump.stack_trace_json = stack_trace_json;
  return WriteUserDump(dump);
}

bool CrashReporter::WriteUserDump(const UserDump& dump) {
  if (!(monitors_.load() & kMonitorUserReported)) return false;
  std::string path;
  std::string id;
  if (dump.path) {
    path = *dump.path;
  } else {
    // Not installed: IDs still have to be unique and ordered.
    if (g.bundle[0] == '\0' && g.next_id.load() == 0) SeedNextId(*this);
    const std::string store = store_folder();
    if (store.empty()) return false;  // no store (see store_folder)
    id = Hex16(g.next_id.fetch_add(1));
    path = store + "/" + bundle_name() + "-report-" + id + ".json";
  }

  plat::Value report = plat::Value::MakeObject();
  report.Set("report", plat::Value::MakeObject({{"id", plat::Value(id)},
                                                {"timestamp", plat::Value(plat::GetClock().Now())},
                                                {"type", plat::Value("custom")}}));
  if (monitors_.load() & kMonitorSystem) report.Set("system", SystemInfo());
  plat::Value user_reported = plat::Value::MakeObject({{"name", plat::Value(dump.name)}});
  if (dump.language) user_reported.Set("language", plat::Value(*dump.language));
  if (dump.stack_trace_json) {
    auto parsed = plat::Value::ParseJson(*dump.stack_trace_json);
    user_reported.Set("backtrace", parsed ? std::move(*parsed) : plat::Value(*dump.stack_trace_json));
  }
  if (dump.dump_type != 0) user_reported.Set("dump_type", plat::Value(static_cast<uint64_t>(dump.dump_type)));
  plat::Value error = plat::Value::MakeObject({{"type", plat::Value("user")}, {"reason", plat::Value(dump.reason)}});
  error.Set("user_reported", std::move(user_reported));

  plat::Value threads = plat::Value::MakeArray();
  {
    uintptr_t frames[kMaxFrames];
    const size_t count = plat::threads::UnwindCurrentThread(frames, kMaxFrames, 0);
    const pid_t self = CurrentThreadId();
    plat::Value current = plat::Value::MakeObject({{"index", plat::Value(0)},
                                                   {"crashed", plat::Value(true)},
                                                   {"current_thread", plat::Value(true)},
                                                   {"tid", plat::Value(static_cast<int64_t>(self))},
                                                   {"name", plat::Value(plat::ThreadName(self).value_or(""))}});
    current.Set("backtrace", FramesValue(std::vector<uintptr_t>(frames, frames + count)));
    threads.Push(std::move(current));
  }
  if (dump.log_all_threads) {
    // Read the others while they hold still, then let them go before
    // anything here allocates (one of them may hold the allocator's lock).
    // Static, like every capture: a thread that answers late must never
    // write into freed memory. The lock keeps two dumps apart.
    static plat::NoDestructor<plat::Mutex> mu;
    static plat::NoDestructor<OtherThreads> others;
    plat::MutexLock lock(*mu);
    CaptureOtherThreads(others.get(), kOtherThreadsWaitNanos);
    ReleaseOtherThreads(others.get());
    for (size_t i = 0; i < others->count; ++i) {
      const OtherThreads::Thread& thread = others->threads[i];
      const plat::threads::ThreadRequest& request = others->requests[i];
      plat::Value t = plat::Value::MakeObject({{"index", plat::Value(static_cast<int64_t>(i + 1))},
                                               {"crashed", plat::Value(false)},
                                               {"tid", plat::Value(static_cast<int64_t>(thread.tid))},
                                               {"name", plat::Value(thread.name)}});
      if (request.answered)
        t.Set("backtrace", FramesValue(std::vector<uintptr_t>(thread.frames, thread.frames + request.count)));
      threads.Push(std::move(t));
    }
  }
  plat::Value crash = plat::Value::MakeObject({{"error", std::move(error)}});
  crash.Set("threads", std::move(threads));
  crash.Set("crashed_thread_index", plat::Value(0));
  report.Set("crash", std::move(crash));
  report.Set("binary_images", ImagesValue());

  plat::Value user = plat::Value::MakeObject();
  if (ReportCallback callback = report_callback_.load()) {
    ReportWriter writer{&AddUserValue, &user, false};
    callback(&writer);
  }
  report.Set("user", std::move(user));

  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const auto folder = plat::file::CreateFolders(path.substr(0, slash), kFolderMode);
    if (!folder.ok()) {
      plat::Logf(plat::LogLevel::kError, "crash", "%s", folder.message().c_str());
      return false;
    }
  }
  const auto written = plat::file::WriteFileAtomically(path, report.ToJson(), kFileMode);
  if (!written.ok()) {
    plat::Logf(plat::LogLevel::kError, "crash", "%s", written.message().c_str());
    return false;
  }
  return true;
}

std::vector<std::string> CrashReporter::ReportIds() const {
  std::vector<std::string> ids = ReportIdsInFolder(store_folder());
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    uint64_t x = 0, y = 0;
    const bool hx = ParseReportId(a, &x), hy = ParseReportId(b, &y);
    if (hx && hy) return x < y;
    return hx && !hy;
  });
  return ids;
}

std::vector<std::string> CrashReporter::ReportIdsInFolder(const std::string& folder) const {
  std::vector<std::string> names;
  if (!plat::file::ListFolder(folder, &names).ok()) return {};
  const std::string prefix = bundle_name() + "-report-";
  const std::string suffix = ".json";
  struct Entry {
    int64_t mtime;
    std::string id;
  };
  std::vector<Entry> entries;
  for (const auto& name : names) {
    if (name.size() <= prefix.size() + suffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    struct stat st;
    const std::string path = folder + "/" + name;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                       name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.id < b.id;
  });
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (auto& e : entries) ids.push_back(std::move(e.id));
  return ids;
}

std::string CrashReporter::ReportPath(uint64_t id) const { return ReportPathInFolder(store_folder(), Hex16(id)); }

std::string CrashReporter::ReportPathInFolder(const std::string& folder, const std::string& id) const {
  return folder + "/" + bundle_name() + "-report-" + id + ".json";
}

std::optional<plat::Value> CrashReporter::ReadReport(uint64_t id) const {
  std::string text;
  if (!plat::file::ReadStateFile(ReportPath(id), 64u << 20, &text).ok()) return std::nullopt;
  auto report = plat::Value::ParseJson(text);
  if (!report || !report->is_object()) return std::nullopt;
  if (plat::Value* crash = report->Find("crash"); crash && crash->is_object()) {
    if (auto diagnosis = Diagnose(*crash)) crash->Set("diagnosis", plat::Value(*diagnosis));
  }
  return report;
}

bool CrashReporter::DeleteReport(uint64_t id) const {
  return DeleteReportInFolder(store_folder(), Hex16(id));
}

bool CrashReporter::DeleteReportInFolder(const std::string& folder, const std::string& id) const {
  const auto status = plat::file::Remove(ReportPathInFolder(folder, id));
  if (!status.ok()) {
    plat::Logf(plat::LogLevel::kWarn, "crash", "%s", status.message().c_str());
    return false;
  }
  return true;
}

size_t CrashReporter::PruneReports(size_t keep) const {
  const auto ids = ReportIds();
  size_t deleted = 0;
  for (size_t i = 0; i + keep < ids.size(); ++i) {
    uint64_t id = 0;
    if (ParseReportId(ids[i], &id) && DeleteReport(id)) ++deleted;
  }
  return deleted;
}

size_t CrashReporter::DeleteFilesOlderThan(const std::string& folder, double max_age_seconds) {
  const double now = plat::GetClock().Now();
  std::vector<std::string> names;
  if (!plat::file::ListFolder(folder, &names).ok()) return 0;
  size_t deleted = 0;
  for (const auto& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      deleted += DeleteFilesOlderThan(path, max_age_seconds);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (now - modified <= max_age_seconds) continue;
    const auto removed = plat::file::Remove(path);
    if (removed.ok()) {
      ++deleted;
    } else {
      plat::Logf(plat::LogLevel::kWarn, "crash", "%s", removed.message().c_str());
    }
  }
  return deleted;
}

plat::Value CrashReporter::SystemInfo() {
  plat::Value info = plat::Value::MakeObject();
  struct utsname u;
  if (uname(&u) == 0) {
    info.Set("system_name", plat::Value(u.sysname));
    info.Set("system_version", plat::Value(u.release));
    info.Set("machine", plat::Value(u.machine));
    info.Set("cpu_arch", plat::Value(u.machine));
  }
  info.Set("process_id", plat::Value(static_cast<int64_t>(getpid())));
  const std::string exe = plat::MainExecutablePath();
  info.Set("process_name", plat::Value(std::string(plat::LastPathComponent(exe))));
  const auto bundle = plat::MainBundleInfo();
  if (bundle.identifier) info.Set("bundle_id", plat::Value(*bundle.identifier));
  if (bundle.short_version) info.Set("bundle_short_version", plat::Value(*bundle.short_version));
  if (bundle.build) info.Set("bundle_version", plat::Value(*bundle.build));
  info.Set("cpu_count", plat::Value(static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN))));
  return info;
}

std::optional<std::string> CrashReporter::Diagnose(const plat::Value& crash) {
  const plat::Value& error = crash["error"];
  const std::string type = error["type"].AsString();
  char text[256];
  if (type == "cpp_exception") {
    const std::string name = error["cpp_exception"]["name"].AsString();
    if (name == "std::terminate") return std::string("std::terminate was called without an active exception");
    std::snprintf(text, sizeof(text), "Uncaught C++ exception %s", name.c_str());
    return std::string(text);
  }
  if (type != "signal") return std::nullopt;
  const int64_t sig = error["signal"]["signal"].AsInt();
  const uint64_t address = static_cast<uint64_t>(error["address"].AsInt());
  switch (sig) {
    case SIGSEGV:
      if (error["stack_overflow"].AsBool()) return std::string("Stack overflow");
      if (address < 4096) {
        std::snprintf(text, sizeof(text), "Attempted to dereference a null pointer (address 0x%llx)",
                      static_cast<unsigned long long>(address));
      } else {
        std::snprintf(text, sizeof(text), "Invalid memory access at 0x%llx", static_cast<unsigned long long>(address));
      }
      return std::string(text);
    case SIGBUS:
      std::snprintf(text, sizeof(text), "Bus error at 0x%llx", static_cast<unsigned long long>(address));
      return std::string(text);
    case SIGILL: return std::string("Illegal instruction");
    case SIGFPE:
      return std::string(error["signal"]["code_name"].AsString() == "FPE_INTDIV" ? "Integer division by zero"
                                                                                   : "Arithmetic exception");
    case SIGABRT: return std::string("The process called abort()");
    case SIGTRAP: return std::string("Trace or breakpoint trap");
    default: return std::nullopt;
  }
}

std::optional<std::string> CrashReporter::ArchitectureName(int32_t cpu_type, int32_t) {
  switch (cpu_type) {
    case 62: return std::string("x86_64");   // EM_X86_64
    case 183: return std::string("arm64");   // EM_AARCH64
    case 3: return std::string("i386");      // EM_386
    case 40: return std::string("arm");      // EM_ARM
    default: return std::nullopt;
  }
}

}  // namespace tarvo::plat::crash
