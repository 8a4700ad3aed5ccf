// Process-information helpers of the agent (the process-information
// category).
//
// Thread safety: callable from any thread.
#pragma once

namespace NSProcessInfoTVK {

// True when the environment variable "XCODE_RUNNING_FOR_PREVIEWS" is "1":
// the process is a design-time preview, where the agent must not start.
bool isSwiftUIPreview();

}  // namespace NSProcessInfoTVK
