/*
 * Writes the sections of a report through a ReportSink: the report head, the system object, one
 * binary image entry and one thread with its registers and named frames. FillSystemFacts copies
 * system and process facts into the fixed char arrays of SystemFacts in ordinary context, so
 * WriteSystem later only reads them. WriteImage and WriteThread each write an object with a null
 * key, which under the sink's rules stands inside an array or at the top level.
 */
#include "Platform/crash/report_sections.h"

#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Platform/crash/report_layout.h"
#include "Platform/foundation/path.h"
#include "Platform/loader/loader.h"
#include "Platform/system/bundle.h"

namespace tarvo::plat::crash {

namespace {

namespace r = report;

// snprintf cuts the text to N - 1 bytes and always ends it with a NUL, so a 65-byte field keeps at
// most 64 characters of a longer text.
template <size_t N>
void Copy(char (&out)[N], const std::string& text) {
  std::snprintf(out, N, "%s", text.c_str());
}

// A null or empty text leaves its key out of the report entirely rather than writing an empty
// string.
void OptionalString(ReportSink& w, const char* key, const char* value) {
  if (value != nullptr && value[0] != '\0') w.String(key, value);
}

// Writes a registers object holding a basic object. On x86-64 the general registers come from the
// saved gregs; on AArch64 only sp, pc, fp (x29) and lr (x30) are written; on other targets the
// basic object stays empty.
void WriteRegisters(ReportSink& w, const void* uc) {
  w.BeginObject(r::kRegisters);
  w.BeginObject(r::kBasic);
#if defined(__x86_64__)
  const auto* ctx = static_cast<const ucontext_t*>(uc);
  static const struct {
    const char* name;
    int reg;
  } kRegs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rdi", REG_RDI},
               {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
               {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
               {"r15", REG_R15}, {"rip", REG_RIP}};
  for (const auto& reg : kRegs) w.Uint(reg.name, static_cast<uint64_t>(ctx->uc_mcontext.gregs[reg.reg]));
#elif defined(__aarch64__)
  const auto* ctx = static_cast<const ucontext_t*>(uc);
  w.Uint("sp", ctx->uc_mcontext.sp);
  w.Uint("pc", ctx->uc_mcontext.pc);
  w.Uint("fp", ctx->uc_mcontext.regs[29]);
  w.Uint("lr", ctx->uc_mcontext.regs[30]);
#else
  (void)uc;
#endif
  w.EndObject();
  w.EndObject();
}

}  // namespace

// Every field is reset first, so anything not found (a failed uname, a missing bundle value) stays
// an empty text that WriteSystem leaves out.
void FillSystemFacts(SystemFacts* facts) {
  *facts = SystemFacts{};
  struct utsname u;
  if (uname(&u) == 0) {
    Copy(facts->system_name, u.sysname);
    Copy(facts->system_version, u.release);
    Copy(facts->machine, u.machine);
  }
  // sysconf answers -1 when the count is unknown, and that -1 is stored as it is.
  facts->cpu_count = static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN));
  facts->process_id = static_cast<int64_t>(getpid());
  const std::string exe = plat::MainExecutablePath();
  Copy(facts->process_name, std::string(plat::LastPathComponent(exe)));
  Copy(facts->app_uuid, plat::loader::MainImageBuildIdText());
  const auto bundle = plat::MainBundleInfo();
  if (bundle.name) Copy(facts->bundle_name, *bundle.name);
  if (bundle.identifier) Copy(facts->bundle_id, *bundle.identifier);
  if (bundle.short_version) Copy(facts->bundle_short_version, *bundle.short_version);
  if (bundle.build) Copy(facts->bundle_version, *bundle.build);
}

void WriteReportHead(ReportSink& w, const char* id, double timestamp, const char* type) {
  w.BeginObject(r::kReport);
  w.String(r::kId, id);
  w.Double(r::kTimestamp, timestamp);
  w.String(r::kType, type);
  w.EndObject();
}

void WriteSystem(ReportSink& w, const SystemFacts& facts) {
  w.BeginObject(r::kSystem);
  OptionalString(w, r::kSystemName, facts.system_name);
  OptionalString(w, r::kSystemVersion, facts.system_version);
  OptionalString(w, r::kMachine, facts.machine);
  // Both keys carry the same uname machine text.
  OptionalString(w, r::kCpuArch, facts.machine);
  w.Int(r::kCpuCount, facts.cpu_count);
  w.Int(r::kProcessId, facts.process_id);
  OptionalString(w, r::kProcessName, facts.process_name);
  OptionalString(w, r::kAppUuid, facts.app_uuid);
  OptionalString(w, r::kBundleName, facts.bundle_name);
  OptionalString(w, r::kBundleId, facts.bundle_id);
  OptionalString(w, r::kBundleShortVersion, facts.bundle_short_version);
  OptionalString(w, r::kBundleVersion, facts.bundle_version);
  if (facts.has_cpu_usage) w.Double(r::kCpuUsage, facts.cpu_usage);
  w.EndObject();
}

void WriteImage(ReportSink& w, const ImageFacts& image) {
  w.BeginObject(nullptr);
  w.String(r::kName, image.name);
  w.Uint(r::kImageAddr, image.address);
  w.Uint(r::kImageSize, image.size);
  w.Uint(r::kImageVmaddr, image.vmaddr);
  w.String(r::kUuid, image.uuid);
  w.Int(r::kCpuType, image.cpu_type);
  // The subtype is always written as 0.
  w.Int(r::kCpuSubtype, 0);
  w.EndObject();
}

void WriteThread(ReportSink& w, const ThreadFacts& thread, FrameNamer namer, void* namer_context) {
  w.BeginObject(nullptr);
  w.Int(r::kIndex, thread.index);
  w.Bool(r::kCrashed, thread.crashed);
  w.Bool(r::kCurrentThread, thread.current_thread);
  w.Int(r::kTid, thread.tid);
  if (thread.name != nullptr) w.String(r::kName, thread.name);
  if (thread.ucontext != nullptr) WriteRegisters(w, thread.ucontext);
  // A thread without a backtrace gets no backtrace object at all, not an empty contents array.
  if (thread.has_backtrace) {
    w.BeginObject(r::kBacktrace);
    w.BeginArray(r::kContents);
    for (int i = 0; i < thread.frame_count; ++i) {
      w.BeginObject(nullptr);
      w.Uint(r::kInstructionAddr, thread.frames[i]);
      FrameNames names;
      // Object and symbol fields appear only when a namer is given and answers true, and each pair
      // only when its name is non-null; the instruction address is written either way.
      if (namer != nullptr && namer(thread.frames[i], &names, namer_context)) {
        if (names.image_name != nullptr) {
          w.Uint(r::kObjectAddr, names.image_base);
          w.String(r::kObjectName, names.image_name);
        }
        if (names.symbol_name != nullptr) {
          w.Uint(r::kSymbolAddr, names.symbol_address);
          w.String(r::kSymbolName, names.symbol_name);
        }
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace tarvo::plat::crash
