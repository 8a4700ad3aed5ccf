/*
 * Holds zlib gzip and gunzip, UTF-8 checks and guarded JSON parsing for byte buffers held in
 * std::string. The zlib loops hand the input over in uInt-sized slices and grow the output buffer
 * in steps, reading zs.total_out as the write offset. The decompressor stops growing at a size
 * cap. The JSON path first checks UTF-8 and runs a cheap nesting scan, and only then lets the
 * parser see the text.
 */
#include "core/utils/NSData+TVK.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "Platform/foundation/utf8.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace NSDataTVK {
namespace {

constexpr size_t kGzipChunk = 16384;
// zlib counts in uInt: feed larger inputs in slices of this size.
constexpr size_t kMaxSlice = UINT_MAX / 2;

}  // namespace

bool tvk_isValidUTF8(std::string_view data) { return plat::IsValidUtf8(data); }

// Counts open brackets outside strings and stops at the first one that passes the limit. With
// limit 1, "[[1]]" reaches depth 2 and answers true, while "[\"[[\"]" stays at depth 1.
bool tvk_jsonNestingExceeds(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the \" in "a\"b" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

TVKOptionalString tvk_toString(std::string_view data) {
  if (!tvk_isValidUTF8(data)) return std::nullopt;
  return std::string(data);
}

std::optional<plat::Value> tvk_toDictionary(std::string_view data) {
  // Both checks run before ParseJson, so deep or malformed input never reaches the recursive
  // parser.
  if (!tvk_isValidUTF8(data) || tvk_jsonNestingExceeds(data)) return std::nullopt;
  std::optional<plat::Value> parsed = plat::Value::ParseJson(data);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) return plat::Value::MakeObject();
  return parsed;
}

std::string tvk_gzip(std::string_view data) {
  if (data.empty()) return std::string(data);
  z_stream zs{};
  // Window bits 31 (15 plus 16) ask zlib for a gzip wrapper instead of a zlib one.
  const int init_status = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (init_status != Z_OK) {
    TVKLogger::warn("[gzip] deflateInit2 failed (%d), data left uncompressed", init_status);
    return std::string(data);
  }
  std::string out(kGzipChunk, '\0');
  size_t consumed = 0;
  int status = Z_OK;
  // Z_BUF_ERROR keeps the loop going, because the next pass hands over more input or output room.
  while (status == Z_OK || status == Z_BUF_ERROR) {
    if (zs.avail_in == 0 && consumed < data.size()) {
      size_t slice = std::min(kMaxSlice, data.size() - consumed);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
      zs.avail_in = static_cast<uInt>(slice);
      consumed += slice;
    }
    if (zs.total_out >= out.size()) out.resize(out.size() + kGzipChunk);
    size_t written = static_cast<size_t>(zs.total_out);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    zs.avail_out = static_cast<uInt>(std::min(kMaxSlice, out.size() - written));
    // Z_FINISH is requested only once the last input slice has been given to zlib.
    int flush = consumed == data.size() ? Z_FINISH : Z_NO_FLUSH;
    status = deflate(&zs, flush);
    if (status == Z_STREAM_END) break;
  }
  size_t total = static_cast<size_t>(zs.total_out);
  deflateEnd(&zs);
  if (status != Z_STREAM_END) {
    TVKLogger::warn("[gzip] deflate failed (%d), data left uncompressed", status);
    return std::string(data);
  }
  out.resize(total);
  return out;
}

TVKOptionalString tvk_unzgip(std::string_view data, size_t max_output) {
  if (data.empty()) return std::string(data);
  z_stream zs{};
  // 47 (15 plus 32) lets zlib detect a gzip or zlib header on its own. If setup fails, the input
  // comes back unchanged.
  if (inflateInit2(&zs, 47) != Z_OK) return std::string(data);
  // Start at 1.5 x the input and grow by half the input. The buffer stops
  // one byte past the cap, so "exactly the cap" and "more" are told apart.
  size_t limit = max_output == SIZE_MAX ? max_output : max_output + 1;
  // For a 1000-byte input the step is 500, so the buffer goes 1500, 2000, 2500 and so on, never
  // past max_output+1.
  size_t step = std::max<size_t>(data.size() / 2, 1);
  std::string out(std::min(data.size() + step, limit), '\0');
  size_t consumed = 0;
  bool ok = false;
  for (;;) {
    if (zs.avail_in == 0 && consumed < data.size()) {
      size_t slice = std::min(kMaxSlice, data.size() - consumed);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
      zs.avail_in = static_cast<uInt>(slice);
      consumed += slice;
    }
    size_t written = static_cast<size_t>(zs.total_out);
    if (written >= out.size()) {
      // The buffer is full at the cap while the stream has not ended, so the loop stops and the
      // size check below rejects the data.
      if (out.size() >= limit) break;
      out.resize(std::min(out.size() + step, limit));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    zs.avail_out = static_cast<uInt>(std::min(kMaxSlice, out.size() - written));
    // Any status other than OK or STREAM_END, such as a corrupt or truncated stream, leaves ok
    // false, and the call answers nullopt.
    int status = inflate(&zs, Z_SYNC_FLUSH);
    if (status == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (status != Z_OK) break;
  }
  size_t total = static_cast<size_t>(zs.total_out);
  inflateEnd(&zs);
  if (total > max_output) {
    TVKLogger::warn("[gunzip] inflated data exceeds %zu bytes, discarded", max_output);
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  out.resize(total);
  return out;
}

}  // namespace NSDataTVK
