// The sections of a report (report_layout.h), each written once against
// ReportSink, so a crash written on the crash path, a user report and a
// stall dump have one layout. Every function here is async-signal-safe as
// long as its sink and frame namer are.
//
// Thread safety: plain functions; the facts passed in belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/crash/report_sink.h"

namespace tarvo::plat::crash {

// One frame's names: the image that holds its address and, when known, the
// nearest symbol.
struct FrameNames {
  uintptr_t image_base = 0;
  const char* image_name = nullptr;  // null: no image holds the address
  uintptr_t symbol_address = 0;
  const char* symbol_name = nullptr;  // null: not known
};
// Fills `out` for `address`; false when nothing is known. `context` is the
// namer's own.
using FrameNamer = bool (*)(uintptr_t address, FrameNames* out, void* context);

// The facts of the "system" object. Fixed arrays: filled in ordinary
// context, read on the crash path. Empty texts are left out.
struct SystemFacts {
  char system_name[65] = {};
  char system_version[65] = {};
  char machine[65] = {};
  int64_t cpu_count = 0;
  int64_t process_id = 0;
  char process_name[256] = {};
  char app_uuid[129] = {};
  char bundle_name[128] = {};
  char bundle_id[256] = {};
  char bundle_short_version[64] = {};
  char bundle_version[64] = {};
  bool has_cpu_usage = false;
  double cpu_usage = 0;  // percent of one core
};
// The facts of this system and process now (ordinary context).
void FillSystemFacts(SystemFacts* facts);

// One entry of "binary_images".
struct ImageFacts {
  const char* name = "";  // the image's path
  uintptr_t address = 0;  // where its header is mapped
  uint64_t size = 0;
  uint64_t vmaddr = 0;
  int64_t cpu_type = 0;
  const char* uuid = "";  // report::FormatImageId form
};

// One element of "threads".
struct ThreadFacts {
  int64_t index = 0;
  bool crashed = false;
  bool current_thread = false;
  int64_t tid = 0;
  const char* name = nullptr;  // left out when null
  const uintptr_t* frames = nullptr;
  int frame_count = 0;
  bool has_backtrace = true;     // false: a thread that did not answer
  const void* ucontext = nullptr;  // the crashed thread's registers, else null
};

// "report" {"id", "timestamp", "type"}.
void WriteReportHead(ReportSink& w, const char* id, double timestamp, const char* type);
// "system" {...}.
void WriteSystem(ReportSink& w, const SystemFacts& facts);
void WriteImage(ReportSink& w, const ImageFacts& image);
// The thread with its registers (when it has a context) and its frames,
// named through `namer`.
void WriteThread(ReportSink& w, const ThreadFacts& thread, FrameNamer namer, void* namer_context);

}  // namespace tarvo::plat::crash
