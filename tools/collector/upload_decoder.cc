/*
 * Checks one upload step by step: the API version, then the compression type, then the raw size,
 * then LZ4 decompression to exactly that size, then DecodeLogGroup on the bytes. The first failure
 * is returned as an error Status, and later steps do not run.
 */
#include "tools/collector/upload_decoder.h"

#include <lz4.h>

#include <climits>

namespace collector {

std::optional<size_t> ParseRawSize(std::string_view text, size_t max) {
  // This is a cheap early length bound. Leading zeros pass, so "007" parses as 7.
  if (text.empty() || text.size() > 20) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t digit = static_cast<size_t>(c - '0');
    // value * 10 + digit stays within max exactly when value <= (max - digit) / 10. With max 100,
    // the digits 1,0,0 give 100, but 1,0,1 are refused because 10 > 99 / 10 = 9. The `digit > max`
    // test keeps `max - digit` from wrapping when max is below 9.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;  // would pass max
    value = value * 10 + digit;
  }
  return value;
}

Status DecompressBody(std::string_view body, size_t raw_size, std::string* raw) {
  if (body.empty()) return Status::Error("empty body");
  // The LZ4 API takes int sizes, so larger values could not be passed.
  if (body.size() > static_cast<size_t>(INT_MAX) || raw_size > static_cast<size_t>(INT_MAX)) {
    return Status::Error("body too large");
  }
  // An LZ4 block cannot expand by more than about 255 times; refusing larger
  // claims up front avoids allocating for a size the body cannot reach.
  if (raw_size / 256 > body.size()) {
    // With a 1000-byte body, a raw size of 256255 passes (256255 / 256 = 1000), but 256256 is
    // refused.
    return Status::Error("x-log-bodyrawsize " + std::to_string(raw_size) +
                         " is more than a " + std::to_string(body.size()) +
                         "-byte LZ4 block can hold");
  }
  // The buffer is sized to the claimed raw size and given as LZ4's output capacity.
  raw->assign(raw_size, '\0');
  int n = LZ4_decompress_safe(body.data(), raw->data(), static_cast<int>(body.size()),
                              static_cast<int>(raw_size));
  // A negative result means the block is malformed or needs more room than raw_size. The output is
  // cleared so no partial data is left.
  if (n < 0) {
    raw->clear();
    return Status::Error("body is not a valid LZ4 block of at most " + std::to_string(raw_size) +
                         " bytes");
  }
  // Output shorter than the header claims is also refused.
  if (static_cast<size_t>(n) != raw_size) {
    raw->clear();
    return Status::Error("body decompressed to " + std::to_string(n) +
                         " bytes, x-log-bodyrawsize says " + std::to_string(raw_size));
  }
  return Status::Ok();
}

Status DecodeUpload(const UploadHeaders& headers, std::string_view body, size_t max_raw_size,
                    DecodedLogGroup* group) {
  if (!headers.api_version) return Status::Error("missing header x-log-apiversion");
  if (*headers.api_version != "0.6.0") {
    return Status::Error("unsupported x-log-apiversion \"" + *headers.api_version + "\"");
  }
  if (!headers.compress_type) return Status::Error("missing header x-log-compresstype");
  if (*headers.compress_type != "lz4") {
    return Status::Error("unsupported x-log-compresstype \"" + *headers.compress_type + "\"");
  }
  if (!headers.body_raw_size) return Status::Error("missing header x-log-bodyrawsize");
  std::optional<size_t> raw_size = ParseRawSize(*headers.body_raw_size, max_raw_size);
  if (!raw_size) {
    return Status::Error("x-log-bodyrawsize \"" + *headers.body_raw_size +
                         "\" is not a number from 1 to " + std::to_string(max_raw_size));
  }
  // ParseRawSize accepts "0", so zero is rejected here, in line with the "1 to max" message.
  if (*raw_size == 0) return Status::Error("x-log-bodyrawsize is 0");
  std::string raw;
  if (Status s = DecompressBody(body, *raw_size, &raw); !s.ok()) return s;
  return DecodeLogGroup(raw, group);
}

}  // namespace collector
