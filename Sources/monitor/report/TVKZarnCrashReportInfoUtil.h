// TVKZarnCrashReportInfoUtil holds, for the report builders, the crash
// reporter's system information and the list of loaded images in the
// crash-report image form:
//   {"image_addr": address of the image's ELF header,
//    "image_size": size of its text (executable) span, 0 for a 32-bit image,
//    "image_vmaddr": link-time address of that span, 0 for a 32-bit image,
//    "name": the image path's last component,
//    "uuid": its image id, the whole build id in lower-case hexadecimal
//            (Platform/crash/report_layout.h; "" without one),
//    "cpu_type": the ELF machine, "cpu_subtype": 0}
// Images without a path or whose header is no ELF header are left out.
// Both are taken when the shared instance is first asked for and not
// refreshed.
//
// Thread safety: made once under a once-guard, read-only afterwards.
#pragma once

#include <vector>

#include "Platform/foundation/value.h"

class TVKZarnCrashReportInfoUtil {
 public:
  static const TVKZarnCrashReportInfoUtil& sharedInstance();

  const plat::Value& getSystemInfo() const { return systemInfo_; }
  std::vector<plat::Value> getBinaryImages() const { return binaryImages_; }

  TVKZarnCrashReportInfoUtil();

 private:
  void setupSystemInfo();
  void setupBinaryImages();

  std::vector<plat::Value> binaryImages_;
  plat::Value systemInfo_;
};
