#include "core/utils/NSString+TVK.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "core/utils/NSArray+TVK.h"
#include "core/utils/NSData+TVK.h"
#include "core/utils/NSDictionary+TVK.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace NSStringTVK {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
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
  out.reserve((text.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = text.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{s[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

TVKOptionalString tvk_base64Decode(std::string_view base64) {
  if (base64.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(base64.size() / 4 * 3);
  for (size_t i = 0; i < base64.size(); i += 4) {
    bool last = i + 4 == base64.size();
    int pad = 0;
    if (last && base64[i + 3] == '=') pad = base64[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int d = DecodeChar(base64[i + static_cast<size_t>(k)]);
      if (d < 0) return std::nullopt;
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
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
