/*
 * Reports whether the process is running as a design-time preview.
 */
#include "core/utils/NSProcessInfo+TVK.h"

#include "Platform/system/process_info.h"

namespace NSProcessInfoTVK {

bool isSwiftUIPreview() { return plat::GetEnv("XCODE_RUNNING_FOR_PREVIEWS") == "1"; }

}  // namespace NSProcessInfoTVK
