#include "core/utils/NSString+TVK.h"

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
  // Four characters for every three bytes begun, and the NUL Mbed TLS adds.
  std::string out((text.size() + 2) / 3 * 4 + 1, '\0');
  size_t written = 0;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &written,
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 0) {
    return std::string();  // not reached: the buffer is large enough
  }
  out.resize(written);
  return out;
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
