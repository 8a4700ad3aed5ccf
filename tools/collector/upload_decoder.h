// Checks and decodes one upload: the three "x-log-*" headers, the LZ4 block
// body (raw block format, no frame) and the log group inside it.
//
// Required headers: "x-log-apiversion: 0.6.0", "x-log-compresstype: lz4" and
// "x-log-bodyrawsize: N" with N a plain decimal number from 1 to the limit.
// The body must decompress to exactly N bytes. Every failure is an error
// Status whose message is fit for a 400 answer and a log line.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tools/collector/log_group.h"
#include "tools/collector/status.h"

namespace collector {

inline constexpr size_t kDefaultMaxRawBodySize = 64u * 1024 * 1024;

struct UploadHeaders {
  std::optional<std::string> api_version;    // "x-log-apiversion"
  std::optional<std::string> compress_type;  // "x-log-compresstype"
  std::optional<std::string> body_raw_size;  // "x-log-bodyrawsize"
};

// Parses a decimal size: digits only, no sign, no spaces, at most `max`.
std::optional<size_t> ParseRawSize(std::string_view text, size_t max);

// Decompresses `body`, which must expand to exactly `raw_size` bytes.
Status DecompressBody(std::string_view body, size_t raw_size, std::string* raw);

// The whole check: headers, decompression, log group.
Status DecodeUpload(const UploadHeaders& headers, std::string_view body,
                    size_t max_raw_size, DecodedLogGroup* group);

}  // namespace collector
