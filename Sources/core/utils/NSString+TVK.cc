#include "core/utils/NSString+TVK.h"

#include <cstdint>

#include <mbedtls/base64.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "core/utils/NSArray+TVK.h"
#include "core/utils/NSData+TVK.h"
#include "core/utils/NSDictionary+TVK.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace NSStringTVK {
namespace {

// Whether `text` holds only the standard alphabet and "=" in groups of
// four (Mbed TLS's decoder also takes line breaks and spaces, which a
// header value must not carry).
bool IsStrictBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Why the parser refused `text` (only called after a failure).
std::string ParseErrorText(std::string_view text) {
  if (!NSDataTVK::tvk_isValidUTF8(text)) return "the text is not valid UTF-8";
  if (NSDataTVK::tvk_jsonNestingExceeds(text)) return "the JSON text is nested too deeply";
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (!doc.HasParseError()) return "the JSON text could not be read";
  return std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " (at offset " +
         std::to_string(doc.GetErrorOffset()) + ")";
}

}  // namespace

plat::Value toDictionary(std::string_view text) {
  std::optional<plat::Value> parsed = NSDataTVK::tvk_toDictionary(text);
  if (!parsed) {
    TVKSystemLog("NSString to NSDictionary error. " + ParseErrorText(text));
    return plat::Value::MakeObject();
  }
  return std::move(*parsed);
}

std::string tvk_base64Encode(std::string_view text) {
  std::string out;
  tvk_base64Append(text, out);
  return out;
}

void tvk_base64Append(std::string_view text, std::string& out) {
  // By table: what is encoded here (ids, names, URL parts) is no secret, so
  // the constant-time encoder of the TLS library is not needed.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t at = out.size();
  out.resize(at + (n + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[at++] = kAlphabet[v >> 18];
    o[at++] = kAlphabet[(v >> 12) & 63];
    o[at++] = kAlphabet[(v >> 6) & 63];
    o[at++] = kAlphabet[v & 63];
  }
  if (i < n) {
    const bool two = i + 1 < n;
    const uint32_t v = (uint32_t{in[i]} << 16) | (two ? uint32_t{in[i + 1]} << 8 : 0);
    o[at++] = kAlphabet[v >> 18];
    o[at++] = kAlphabet[(v >> 12) & 63];
    o[at++] = two ? kAlphabet[(v >> 6) & 63] : '=';
    o[at++] = '=';
  }
}

TVKOptionalString tvk_base64Decode(std::string_view base64) {
  if (!IsStrictBase64(base64)) return std::nullopt;
  std::string out(base64.size() / 4 * 3, '\0');
  size_t written = 0;
  if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &written,
                            reinterpret_cast<const unsigned char*>(base64.data()), base64.size()) != 0) {
    return std::nullopt;
  }
  out.resize(written);
  return NSDataTVK::tvk_toString(out);
}

TVKOptionalString tvk_toString(const plat::Value* object) {
  if (!object) return std::nullopt;
  switch (object->type()) {
    case plat::Value::Type::kString:
      return object->str();
    case plat::Value::Type::kObject:
      return NSDictionaryTVK::toJSONString(*object);
    case plat::Value::Type::kArray:
      return NSArrayTVK::toJSONString(*object);
    case plat::Value::Type::kInt:
      return std::to_string(object->AsInt());
    case plat::Value::Type::kDouble:
      return plat::FormatDouble(object->AsDouble());
    case plat::Value::Type::kBool:
      return std::string(object->AsBool() ? "1" : "0");
    case plat::Value::Type::kNull:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace NSStringTVK
