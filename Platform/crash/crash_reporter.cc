#include "Platform/crash/crash_reporter.h"

#include <cxxabi.h>
#include <errno.h>
#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "Platform/crash/report_layout.h"
#include "Platform/crash/report_reader.h"
#include "Platform/crash/report_sections.h"
#include "Platform/crash/report_sink.h"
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

namespace r = report;
using plat::threads::CurrentThreadId;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kMaxImages = 512;
constexpr int64_t kOtherThreadsWaitNanos = 100'000'000;
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;
// Room for the string entries the report callbacks add to a crash report.
constexpr size_t kUserEntriesBytes = 16 * 1024;
const char kTemporaryInfix[] = ".tmp-";
constexpr int kMaxMirrors = 8;

struct ImageEntry {
  std::atomic<uintptr_t> start{0};  // 0: unloaded
  uintptr_t end = 0;
  uintptr_t header = 0;
  uint64_t vmaddr = 0;
  uint32_t machine = 0;
  char name[256] = {};
  char uuid[129] = {};
};

// Everything the crash path touches, made ready by Install(). Static
// storage: no allocation happens after a crash.
struct Prepared {
  char store[PATH_MAX] = {};
  char bundle[128] = {};
  SystemFacts system;
  bool write_system = false;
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
  char temporary[PATH_MAX + 96] = {};
  char scratch[PATH_MAX + 96] = {};
  // The report callbacks' entries of a crash report, written here first so
  // that a callback that faults costs its entries, not the report.
  char user_entries[kUserEntriesBytes] = {};
  sigjmp_buf callback_return;
  std::atomic<long> callback_tid{0};  // the thread inside a guarded callback
  // Mirrors: entries below `mirror_count` are complete and never change.
  struct Mirror {
    char name[32] = {};
    char from[PATH_MAX] = {};
    char to[PATH_MAX] = {};
  } mirrors[kMaxMirrors];
  std::atomic<int> mirror_count{0};
  // Folders whose originals a reader of their own reads (entries below
  // `kept_count` are complete and never change).
  char kept[kMaxMirrors][PATH_MAX] = {};
  std::atomic<int> kept_count{0};
  char mirror_path[PATH_MAX + 256] = {};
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

// ---------------------------------------------------------------------------
// The image table, kept current by the loader's add and remove callbacks.
// ---------------------------------------------------------------------------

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
  e.vmaddr = facts->text_vmaddr;
  e.machine = facts->machine;
  Append(e.name, 0, sizeof(e.name), path ? path : "");
  r::FormatImageId(facts->build_id, facts->build_id_size, e.uuid, sizeof(e.uuid));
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

// Registers the table's callbacks once (the add callback fills it with the
// images loaded now). Ordinary context.
void EnsureImageTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    plat::loader::RegisterAddImageCallback(&OnImageAdded);
    plat::loader::RegisterRemoveImageCallback(&OnImageRemoved);
  });
}

void WriteImages(ReportSink& w) {
  w.BeginArray(r::kBinaryImages);
  const int count = g.image_count.load();
  for (int i = 0; i < count; ++i) {
    const ImageEntry& e = g.images[i];
    if (e.start.load() == 0) continue;
    ImageFacts image;
    image.name = e.name;
    image.address = e.header;
    image.size = e.end - e.header;
    image.vmaddr = e.vmaddr;
    image.cpu_type = e.machine;
    image.uuid = e.uuid;
    WriteImage(w, image);
  }
  w.EndArray();
}

// Frames named from the image table alone (async-signal-safe: no symbols).
bool NameFromTable(uintptr_t address, FrameNames* out, void*) {
  const ImageEntry* image = ImageFor(address);
  if (image == nullptr) return false;
  out->image_base = image->header;
  out->image_name = image->name;
  return true;
}

// Frames named with the dynamic linker's symbols too (ordinary context).
bool NameWithSymbols(uintptr_t address, FrameNames* out, void*) {
  const bool in_table = NameFromTable(address, out, nullptr);
  plat::loader::SymbolInfo info;
  if (!plat::loader::LookupSymbol(reinterpret_cast<const void*>(address), &info)) return in_table;
  if (!in_table && info.image_path != nullptr && info.image_path[0] != '\0') {
    out->image_base = reinterpret_cast<uintptr_t>(info.image_base);
    out->image_name = info.image_path;
  }
  if (info.symbol_name != nullptr) {
    out->symbol_address = reinterpret_cast<uintptr_t>(info.symbol_address);
    out->symbol_name = info.symbol_name;
  }
  return true;
}

// The facts of another thread as a capture left them.
ThreadFacts FactsOfOther(const OtherThreads& others, size_t i, int64_t index) {
  ThreadFacts thread;
  thread.index = index;
  thread.tid = others.threads[i].tid;
  thread.name = others.threads[i].name;
  thread.has_backtrace = others.requests[i].answered;
  thread.frames = others.threads[i].frames;
  thread.frame_count = static_cast<int>(others.requests[i].count);
  return thread;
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

// The report callbacks' writer adds to whatever sink it is handed.
void AddUserString(const ReportWriter* writer, const char* key, const char* value) {
  if (writer == nullptr || key == nullptr || value == nullptr) return;
  static_cast<ReportSink*>(writer->context)->String(key, value);
}

// Calls the report callbacks (the agent's, then the host's) with `writer`.
void CallReportCallbacks(const ReportWriter* writer) {
  const CrashReporter& reporter = CrashReporter::Shared();
  if (ReportCallback callback = reporter.report_callback()) callback(writer);
  if (ReportCallback callback = reporter.extra_info_callback()) callback(writer);
}

// The callbacks of a crash report, guarded: they run with the fatal
// signals unblocked (they are blocked inside our handler, and a fault with
// its signal blocked kills the process outright), so a fault inside one
// comes back to the handler, which returns here through siglongjmp.
// Answers false when a callback faulted. sigsetjmp, pthread_sigmask and
// siglongjmp out of the nested handler are what makes this recoverable;
// the code the fault interrupted is the host's callback, and nothing after
// the jump uses what it may have left locked.
bool CallReportCallbacksGuarded(const ReportWriter* writer) {
  if (sigsetjmp(g.callback_return, 1) != 0) {
    g.callback_tid.store(0);
    return false;
  }
  sigset_t fatal;
  sigset_t previous;
  sigemptyset(&fatal);
  for (int sig : kSignals) sigaddset(&fatal, sig);
  pthread_sigmask(SIG_UNBLOCK, &fatal, &previous);
  g.callback_tid.store(CurrentThreadId());
  CallReportCallbacks(writer);
  g.callback_tid.store(0);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return true;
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

void WriteCrashError(ReportSink& w, const CrashFacts& facts) {
  w.BeginObject(r::kError);
  const bool is_exception = facts.from_terminate;
  w.String(r::kType, is_exception ? r::kCppException : r::kSignal);
  if (is_exception) {
    w.String(r::kReason, g.exception_what);
    w.BeginObject(r::kCppException);
    w.String(r::kName, g.exception_type);
    w.EndObject();
  } else {
    w.Uint(r::kAddress, facts.address);
    const uintptr_t sp = ContextValue(facts.uc, ContextRegister::kStack);
    if (facts.sig == SIGSEGV && sp != 0 && facts.address != 0) {
      const uintptr_t distance = facts.address > sp ? facts.address - sp : sp - facts.address;
      if (distance < 65536) w.Bool(r::kStackOverflow, true);
    }
  }
  w.BeginObject(r::kSignal);
  w.Int(r::kSignal, facts.sig);
  w.String(r::kName, SignalName(facts.sig));
  w.Int(r::kCode, facts.code);
  w.String(r::kCodeName, SignalCodeName(facts.sig, facts.code));
  w.EndObject();
  w.EndObject();
}

// Serialises changes to the mirrors, and ordinary-context readers of them.
plat::Mutex& MirrorsMutex() {
  static plat::NoDestructor<plat::Mutex> mu;
  return *mu;
}

// The folders that reports written into `folder` move into.
std::vector<std::string> MirrorFoldersOf(const std::string& folder) {
  plat::MutexLock lock(MirrorsMutex());
  std::vector<std::string> folders;
  const int count = g.mirror_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i)
    if (folder == g.mirrors[i].from) folders.push_back(g.mirrors[i].to);
  return folders;
}

// Sets the mirror `name` (see SetMirror); `*changed` tells whether it is
// new or moved.
bool SetMirrorEntry(const std::string& name, const std::string& from, const std::string& to, bool* changed) {
  *changed = false;
  plat::MutexLock lock(MirrorsMutex());
  const int count = g.mirror_count.load();
  int slot = count;
  for (int i = 0; i < count; ++i)
    if (name == g.mirrors[i].name) slot = i;
  if (slot < count && from == g.mirrors[slot].from && to == g.mirrors[slot].to) return true;
  if (slot >= kMaxMirrors || name.size() >= sizeof(g.mirrors[0].name) || from.size() >= sizeof(g.mirrors[0].from) ||
      to.size() >= sizeof(g.mirrors[0].to)) {
    plat::Logf(plat::LogLevel::kError, "crash", "no room for the mirror %s of %s", to.c_str(), from.c_str());
    return false;
  }
  const auto made = plat::file::CreateFolders(to, kFolderMode);
  if (!made.ok()) {
    plat::Logf(plat::LogLevel::kError, "crash", "%s", made.message().c_str());
    return false;
  }
  // A named mirror moves only when its consumer's folders move (a test's
  // new root); a crash meanwhile may link into either place.
  std::snprintf(g.mirrors[slot].name, sizeof(g.mirrors[slot].name), "%s", name.c_str());
  std::snprintf(g.mirrors[slot].from, sizeof(g.mirrors[slot].from), "%s", from.c_str());
  std::snprintf(g.mirrors[slot].to, sizeof(g.mirrors[slot].to), "%s", to.c_str());
  if (slot == count) g.mirror_count.store(count + 1, std::memory_order_release);
  *changed = true;
  return true;
}

// Raises the next ID to the current time's seconds above the counter, and
// past every ID already in the store or in a folder the store's reports
// move into (a report a mirror took has left the store, but its name is
// taken there): a relaunch within the same second, or a report written
// before the install, must never have its file overwritten by a new report
// of the same ID, nor find its name taken in a mirror. Never lowers it.
void SeedNextId(const CrashReporter& reporter) {
  uint64_t seed = static_cast<uint64_t>(plat::GetClock().Now()) << 20;
  auto past = [&seed](const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      uint64_t number = 0;
      if (ParseReportId(id, &number) && number != UINT64_MAX && number + 1 > seed) seed = number + 1;
    }
  };
  past(reporter.ReportIds());
  for (const std::string& folder : MirrorFoldersOf(reporter.store_folder())) past(reporter.ReportIdsInFolder(folder));
  uint64_t current = g.next_id.load();
  while (current < seed && !g.next_id.compare_exchange_weak(current, seed)) {
  }
}

// "<path>.tmp-<pid>-0": the temporary name of a crash report, in the form of
// the file layer's atomic writer, so the next start tells a leftover of a
// dead process from a report a live one is writing.
void TemporaryName(const char* path, char* out, size_t cap) {
  char pid[24];
  FormatUnsigned(static_cast<uint64_t>(getpid()), pid);
  size_t t = Append(out, 0, cap, path);
  t = Append(out, t, cap, kTemporaryInfix);
  t = Append(out, t, cap, pid);
  Append(out, t, cap, "-0");
}

// Whether `folder` is, or lies below, a folder whose originals are read.
// Async-signal-safe.
bool OriginalsKeptIn(const char* folder) {
  const int count = g.kept_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    const size_t len = std::strlen(g.kept[i]);
    if (std::strncmp(folder, g.kept[i], len) == 0 && (folder[len] == '\0' || folder[len] == '/')) return true;
  }
  return false;
}

// Whether `a` and `b` name the same file. Async-signal-safe (stat).
bool SameFile(const char* a, const char* b) {
  struct stat sa;
  struct stat sb;
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Gives the report just written at `path` (in `folder`, named
// `file_name`) to the mirrors of that folder: a hard link in each, so every
// consumer has a name of its own for it. When nobody reads the originals
// and a mirror took the report, the original name goes: the report has
// moved. `scratch` and `folder_scratch` hold at least PATH_MAX + 256 bytes
// each. Async-signal-safe (link, unlink, mkdir).
void PublishToMirrors(const char* path, const char* folder, const char* file_name, char* scratch, size_t cap,
                      char* folder_scratch, size_t folder_cap) {
  const int count = g.mirror_count.load(std::memory_order_acquire);
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    const Prepared::Mirror& mirror = g.mirrors[i];
    if (std::strcmp(mirror.from, folder) != 0) continue;
    size_t n = Append(scratch, 0, cap, mirror.to);
    n = Append(scratch, n, cap, "/");
    Append(scratch, n, cap, file_name);
    if (::link(path, scratch) == 0) {
      ++taken;
      continue;
    }
    if (errno == EEXIST) {
      // Published before, or another report has that name there: this one
      // keeps its original name rather than being lost to the other.
      if (SameFile(path, scratch)) ++taken;
      continue;
    }
    // The mirror's folder may be missing (removed since it was added).
    plat::file::raw::MakeFolders(mirror.to, kFolderMode, folder_scratch, folder_cap);
    n = Append(scratch, 0, cap, mirror.to);
    n = Append(scratch, n, cap, "/");
    Append(scratch, n, cap, file_name);
    if (::link(path, scratch) == 0) ++taken;
  }
  if (taken > 0 && !OriginalsKeptIn(folder)) plat::file::raw::Remove(path);
}

// Writes the crash report of the calling thread. Async-signal-safe.
bool WriteCrashReport(const CrashFacts& facts) {
  const long self = CurrentThreadId();
  char id[20];
  FormatHex16(g.next_id.fetch_add(1), id);
  size_t n = Append(g.path, 0, sizeof(g.path), g.store);
  n = Append(g.path, n, sizeof(g.path), "/");
  const size_t name_at = n;
  n = Append(g.path, n, sizeof(g.path), g.bundle);
  n = Append(g.path, n, sizeof(g.path), "-report-");
  n = Append(g.path, n, sizeof(g.path), id);
  Append(g.path, n, sizeof(g.path), ".json");
  TemporaryName(g.path, g.temporary, sizeof(g.temporary));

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
  WriteReportHead(w, id, WallSeconds(), r::kReportTypeCrash);
  if (g.write_system) WriteSystem(w, g.system);
  WriteImages(w);

  w.BeginObject(r::kCrash);
  WriteCrashError(w, facts);
  w.BeginArray(r::kThreads);
  int index = 0;
  ThreadFacts crashed;
  crashed.index = index++;
  crashed.crashed = true;
  crashed.current_thread = true;
  crashed.tid = self;
  crashed.name = g.crashed_name;
  crashed.frames = facts.frames;
  crashed.frame_count = static_cast<int>(facts.frame_count);
  crashed.ucontext = facts.uc;
  WriteThread(w, crashed, &NameFromTable, nullptr);
  for (size_t i = 0; i < g.others.count; ++i) WriteThread(w, FactsOfOther(g.others, i, index++), &NameFromTable, nullptr);
  w.EndArray();
  w.Int(r::kCrashedThreadIndex, 0);
  w.EndObject();  // crash

  // The callbacks' entries go to memory first: a callback that faults, or
  // that adds more than fits, costs only the entries.
  SignalSafeJsonWriter entries(g.user_entries, sizeof(g.user_entries));
  entries.BeginObject(nullptr);
  ReportWriter writer{&AddUserString, static_cast<ReportSink*>(&entries), true};
  const bool callbacks_done = CallReportCallbacksGuarded(&writer);
  entries.EndObject();
  if (callbacks_done && !entries.failed()) {
    w.Raw(r::kUser, g.user_entries, entries.bytes_written());
  } else {
    w.BeginObject(r::kUser);
    w.EndObject();
  }
  w.EndObject();

  const bool complete = w.Flush() && plat::file::raw::Sync(fd) == 0;
  plat::file::raw::Close(fd);
  ReleaseOtherThreads(&g.others);
  if (!complete || plat::file::raw::Rename(g.temporary, g.path) != 0) {
    plat::file::raw::Remove(g.temporary);
    return false;
  }
  PublishToMirrors(g.path, g.store, g.path + name_at, g.mirror_path, sizeof(g.mirror_path), g.scratch,
                   sizeof(g.scratch));
  return true;
}

void RestorePreviousHandlers() {
  if (!g.signals_installed.exchange(false)) return;
  for (int i = 0; i < kSignalCount; ++i)
    if (g.have_previous[i]) sigaction(kSignals[i], &g.previous[i], nullptr);
}

// Tells the owner of the inner signal callback that the process is
// crashing, before the report is written: whatever happens to the report
// (a full disk, a file size limit, a second fault), the crash is known.
// Runs on the crash path: the callback keeps to async-signal-safe work.
void CallInnerSignalCallback(const siginfo_t* info) {
  if (SignalCallback callback = CrashReporter::Shared().inner_signal_callback()) callback(info);
}

// A write beyond the file size limit raises SIGXFSZ, whose default action
// ends the process: on the crash path the write must fail instead.
void IgnoreFileSizeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

void HandleCrash(const CrashFacts& facts, const siginfo_t* info) {
  IgnoreFileSizeSignal();
  CallInnerSignalCallback(info);
  WriteCrashReport(facts);
}

void CrashSignalHandler(int sig, siginfo_t* info, void* uc) {
  const int saved_errno = errno;
  const long self = CurrentThreadId();
  // A report callback of this thread faulted: back to where it was called.
  if (self != 0 && g.callback_tid.load() == self) siglongjmp(g.callback_return, 1);
  long expected = 0;
  if (g.crashing_tid.compare_exchange_strong(expected, self)) {
    CrashFacts facts;
    facts.sig = sig;
    facts.code = info ? info->si_code : 0;
    facts.address = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    facts.uc = uc;
    facts.frames = g.crashed_frames;
    facts.frame_count = plat::threads::UnwindFromSignalContext(uc, g.crashed_frames, kMaxFrames);
    HandleCrash(facts, info);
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
    HandleCrash(facts, nullptr);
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

// The report ID of a file name "{bundle}-report-{ID}.json"; "" for any
// other name.
std::string ReportIdOfFileName(const std::string& name, const std::string& bundle) {
  const std::string prefix = bundle + "-report-";
  const std::string suffix = ".json";
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return {};
  }
  return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

// A user report's error: type "user", the reason, and what the caller said.
void WriteUserError(ReportSink& w, const UserDump& dump) {
  w.BeginObject(r::kError);
  w.String(r::kType, r::kErrorTypeUser);
  w.String(r::kReason, dump.reason.c_str());
  w.BeginObject(r::kUserReported);
  w.String(r::kName, dump.name.c_str());
  if (dump.language) w.String(r::kLanguage, dump.language->c_str());
  if (dump.stack_trace_json) {
    // Kept as JSON when it is JSON, else as its text.
    if (plat::Value::ParseJson(*dump.stack_trace_json)) {
      w.Raw(r::kBacktrace, dump.stack_trace_json->data(), dump.stack_trace_json->size());
    } else {
      w.String(r::kBacktrace, dump.stack_trace_json->c_str());
    }
  }
  if (dump.dump_type != 0) w.Uint(r::kDumpType, dump.dump_type);
  w.EndObject();
  w.EndObject();
}

// A user report's threads: the caller's when it took them, else the calling
// thread (the "crashed" one) and, with log_all_threads, every other thread.
// Not inlined: the calling thread's stack starts one frame above it.
__attribute__((noinline)) void WriteUserThreads(ReportSink& w, const UserDump& dump) {
  w.BeginArray(r::kThreads);
  if (!dump.threads.empty()) {
    int64_t index = 0;
    for (const DumpThread& taken : dump.threads) {
      ThreadFacts thread;
      thread.index = index++;
      thread.crashed = taken.crashed;
      thread.tid = taken.tid;
      thread.name = taken.name.empty() ? nullptr : taken.name.c_str();
      thread.has_backtrace = taken.answered;
      thread.frames = taken.frames.data();
      thread.frame_count = static_cast<int>(taken.frames.size());
      WriteThread(w, thread, &NameWithSymbols, nullptr);
    }
    w.EndArray();
    return;
  }
  uintptr_t frames[kMaxFrames];
  ThreadFacts current;
  current.crashed = true;
  current.current_thread = true;
  current.tid = CurrentThreadId();
  const std::string name = plat::ThreadName(current.tid).value_or("");
  current.name = name.c_str();
  current.frames = frames;
  current.frame_count = static_cast<int>(plat::threads::UnwindCurrentThread(frames, kMaxFrames, 1));
  WriteThread(w, current, &NameWithSymbols, nullptr);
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
    for (size_t i = 0; i < others->count; ++i)
      WriteThread(w, FactsOfOther(*others, i, static_cast<int64_t>(i + 1)), &NameWithSymbols, nullptr);
  }
  w.EndArray();
}

// Deletes the temporary files of reports that dead processes left in
// `folder` ("<report>.tmp-<pid>-<n>", and "<report>.tmp" of earlier
// versions); answers how many. A live process's report in progress stays.
size_t RemoveUnfinishedReports(const std::string& folder, const std::string& bundle) {
  std::vector<std::string> names;
  if (!plat::file::ListFolder(folder, &names).ok()) return 0;
  const std::string prefix = bundle + "-report-";
  const std::string report_end = ".json";
  std::set<std::string> reports;
  size_t removed = 0;
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t end = name.find(report_end + ".tmp");
    if (end == std::string::npos) continue;
    const std::string report = folder + "/" + name.substr(0, end + report_end.size());
    if (name.size() == end + report_end.size() + 4) {
      if (plat::file::Remove(folder + "/" + name).ok()) ++removed;
    } else {
      reports.insert(report);
    }
  }
  for (const std::string& report : reports) {
    size_t count = 0;
    (void)plat::file::RemoveStaleTemporaries(report, &count);  // one that cannot go stays for the next start
    removed += count;
  }
  return removed;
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
  // A report cut short when its process died (a file size limit, a kill)
  // leaves its temporary file: nobody else would ever remove it.
  const size_t stale = RemoveUnfinishedReports(store, bundle);
  if (stale > 0) plat::Logf(plat::LogLevel::kInfo, "crash", "deleted %zu unfinished reports", stale);
  // IDs: seconds of the install time above a per-process counter, so the
  // store's IDs sort by the time of writing across runs.
  SeedNextId(*this);
  if (monitors & kMonitorSystem) {
    FillSystemFacts(&g.system);
    g.write_system = true;
  }
  EnsureImageTable();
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
    // New threads first: a thread made while the running ones are listed
    // (the thread starter may be making one) then has one either way.
    GiveNewThreadsAlternateStacks(kAltStackSize);
    GiveThreadsAlternateStacks(kAltStackSize, 200'000'000);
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
  EnsureImageTable();
  std::string path;
  std::string id;
  if (dump.path) {
    path = *dump.path;
    id = ReportIdOfFileName(std::string(plat::LastPathComponent(path)), bundle_name());
  } else {
    // Not installed: IDs still have to be unique and ordered.
    if (g.bundle[0] == '\0' && g.next_id.load() == 0) SeedNextId(*this);
    const std::string store = store_folder();
    if (store.empty()) return false;  // no store (see store_folder)
    id = Hex16(g.next_id.fetch_add(1));
    path = store + "/" + bundle_name() + "-report-" + id + ".json";
  }

  ValueReportWriter w;
  w.BeginObject(nullptr);
  WriteReportHead(w, id.c_str(), plat::GetClock().Now(), r::kReportTypeCustom);
  if (monitors_.load() & kMonitorSystem) {
    SystemFacts system;
    FillSystemFacts(&system);
    if (dump.cpu_usage) {
      system.has_cpu_usage = true;
      system.cpu_usage = *dump.cpu_usage;
    }
    WriteSystem(w, system);
  }
  w.BeginObject(r::kCrash);
  WriteUserError(w, dump);
  WriteUserThreads(w, dump);
  w.Int(r::kCrashedThreadIndex, 0);
  w.EndObject();
  WriteImages(w);
  w.BeginObject(r::kUser);
  ReportWriter writer{&AddUserString, static_cast<ReportSink*>(&w), false};
  CallReportCallbacks(&writer);
  w.EndObject();
  w.EndObject();

  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const auto folder = plat::file::CreateFolders(path.substr(0, slash), kFolderMode);
    if (!folder.ok()) {
      plat::Logf(plat::LogLevel::kError, "crash", "%s", folder.message().c_str());
      return false;
    }
  }
  const auto written = plat::file::WriteFileAtomically(path, w.value().ToJson(), kFileMode);
  if (!written.ok()) {
    plat::Logf(plat::LogLevel::kError, "crash", "%s", written.message().c_str());
    return false;
  }
  PublishReport(path);
  return true;
}

bool CrashReporter::SetMirror(const std::string& name, const std::string& from, const std::string& to) {
  bool changed = false;
  if (!SetMirrorEntry(name, from, to, &changed)) return false;
  // The IDs the store's reports took into the mirror are no new report's.
  if (changed && from == store_folder()) SeedNextId(*this);
  return true;
}

void CrashReporter::KeepOriginalsIn(const std::string& folder) {
  static plat::NoDestructor<plat::Mutex> mu;
  plat::MutexLock lock(*mu);
  const int count = g.kept_count.load();
  for (int i = 0; i < count; ++i)
    if (folder == g.kept[i]) return;
  if (count >= kMaxMirrors || folder.size() >= sizeof(g.kept[0])) {
    plat::Logf(plat::LogLevel::kError, "crash", "no room to keep the originals of %s", folder.c_str());
    return;
  }
  std::snprintf(g.kept[count], sizeof(g.kept[count]), "%s", folder.c_str());
  g.kept_count.store(count + 1, std::memory_order_release);
}

bool CrashReporter::OriginalsKept(const std::string& folder) const { return OriginalsKeptIn(folder.c_str()); }

void CrashReporter::PublishReport(const std::string& path) const {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  const std::string folder = path.substr(0, slash);
  std::string scratch(PATH_MAX + 256, '\0');
  std::string folder_scratch(PATH_MAX + 256, '\0');
  PublishToMirrors(path.c_str(), folder.c_str(), path.c_str() + slash + 1, scratch.data(), scratch.size(),
                   folder_scratch.data(), folder_scratch.size());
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
  return ReadReportAt(ReportPath(id));
}

std::optional<plat::Value> CrashReporter::ReadReportInFolder(const std::string& folder, const std::string& id) const {
  return ReadReportAt(ReportPathInFolder(folder, id));
}

std::optional<plat::Value> CrashReporter::ReadReportAt(const std::string& path) {
  // Read in pieces into a bounded value: a report of any size costs
  // bounded memory.
  JsonDecoded decoded = ReadJsonFileBounded(path, ReportLimits());
  if (!decoded.error.empty() || !decoded.value || !decoded.value->is_object()) return std::nullopt;
  if (decoded.truncated) plat::Logf(plat::LogLevel::kWarn, "crash", "%s was read in part", path.c_str());
  plat::Value& report = *decoded.value;
  if (plat::Value* crash = report.Find(r::kCrash); crash && crash->is_object()) {
    if (auto diagnosis = Diagnose(*crash)) crash->Set(r::kDiagnosis, plat::Value(*diagnosis));
  }
  return std::move(decoded.value);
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

std::optional<plat::Value> CrashReporter::DecodeJson(std::string_view text) {
  JsonDecoded decoded = DecodeJsonBounded(text, ReportLimits());
  if (!decoded.error.empty()) return std::nullopt;
  return std::move(decoded.value);
}

plat::Value CrashReporter::SystemInfo() {
  SystemFacts facts;
  FillSystemFacts(&facts);
  ValueReportWriter w;
  w.BeginObject(nullptr);
  WriteSystem(w, facts);
  w.EndObject();
  return w.value()[r::kSystem];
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
