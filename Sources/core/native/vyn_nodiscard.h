/* VYN_NODISCARD marks a function whose answer says whether it worked: a
 * caller that drops it gets a warning (an error under -Werror). The headers
 * of the native client stay valid C, hence the macro. */
#pragma once

#ifdef __cplusplus
#define VYN_NODISCARD [[nodiscard]]
#else
#define VYN_NODISCARD __attribute__((warn_unused_result))
#endif
