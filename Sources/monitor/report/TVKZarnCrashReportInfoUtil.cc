/*
 * Builds, once, the shared crash-report information: the constructor takes the crash reporter's
 * system information, then walks the loader's image list and turns each image whose path and ELF
 * facts can be read into one object. sharedInstance() makes the object on first use and never
 * rebuilds it, so images loaded later are not listed and every caller sees the same list.
 */
#include "monitor/report/TVKZarnCrashReportInfoUtil.h"

#include <string>

#include "Platform/crash/crash_reporter.h"
#include "Platform/crash/report_layout.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/loader/loader.h"
#include "monitor/shared/TVKZarnDeviceInfo.h"

const TVKZarnCrashReportInfoUtil& TVKZarnCrashReportInfoUtil::sharedInstance() {
  static plat::NoDestructor<TVKZarnCrashReportInfoUtil> instance;  // made once (thread-safe static)
  return *instance;
}

TVKZarnCrashReportInfoUtil::TVKZarnCrashReportInfoUtil() {
  setupSystemInfo();
  setupBinaryImages();
}

void TVKZarnCrashReportInfoUtil::setupSystemInfo() { systemInfo_ = plat::crash::CrashReporter::SystemInfo(); }

// Cleared first so that a second call replaces the list instead of appending duplicates.
void TVKZarnCrashReportInfoUtil::setupBinaryImages() {
  binaryImages_.clear();
  for (const plat::loader::Image& image : plat::loader::Images()) {
    if (image.path == nullptr || image.header == nullptr) continue;
    const std::optional<plat::loader::ElfFacts> facts = plat::loader::ReadElfFacts(image.header);
    if (!facts) continue;  // no header this reader knows
    plat::Value entry = plat::Value::MakeObject();
    // The header address stands for where the image starts in memory; the interpreter reads it
    // back as image_addr and adds a stack line's offset to it.
    entry.Set("image_addr", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(image.header)));
    entry.Set("image_size", facts->is_64bit ? facts->text_size : uint64_t{0});
    entry.Set("image_vmaddr", facts->is_64bit ? facts->text_vmaddr : uint64_t{0});
    entry.Set("name", std::string(pvn_lastPathEntry(image.path)));
    // The one form of an image id, as in every report.
    entry.Set("uuid", plat::crash::report::ImageIdText(facts->build_id, facts->build_id_size));
    entry.Set("cpu_type", static_cast<int64_t>(facts->machine));
    entry.Set("cpu_subtype", int64_t{0});
    binaryImages_.push_back(std::move(entry));
  }
}
