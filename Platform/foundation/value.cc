#include "Platform/foundation/value.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <cmath>
#include <limits>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/short_copy.h"
#include "Platform/foundation/utf8.h"

namespace tarvo::plat {
namespace {

const Value& SharedNull() {
  static const plat::NoDestructor<Value> null_value;
  return *null_value;
}

// Converts `r`; false when arrays and objects nest deeper than `depth_left`
// (the parse is iterative, so only the conversion recurses, and only this
// far).
bool FromRapid(const rapidjson::Value& r, size_t depth_left, Value* out) {
  switch (r.GetType()) {
    case rapidjson::kNullType:
      *out = Value();
      return true;
    case rapidjson::kFalseType:
      *out = Value(false);
      return true;
    case rapidjson::kTrueType:
      *out = Value(true);
      return true;
    case rapidjson::kStringType:
      *out = Value(std::string(r.GetString(), r.GetStringLength()));
      return true;
    case rapidjson::kNumberType:
      *out = r.IsInt64() ? Value(static_cast<long long>(r.GetInt64())) : Value(r.GetDouble());
      return true;
    case rapidjson::kArrayType: {
      if (depth_left == 0) return false;
      Value::Array a;
      a.reserve(r.Size());
      for (const auto& e : r.GetArray()) {
        a.emplace_back();
        if (!FromRapid(e, depth_left - 1, &a.back())) return false;
      }
      *out = Value(std::move(a));
      return true;
    }
    case rapidjson::kObjectType: {
      if (depth_left == 0) return false;
      Value::Object o;
      for (const auto& m : r.GetObject()) {
        Value member;
        if (!FromRapid(m.value, depth_left - 1, &member)) return false;
        o.insert_or_assign(std::string(m.name.GetString(), m.name.GetStringLength()), std::move(member));
      }
      *out = Value(std::move(o));
      return true;
    }
  }
  *out = Value();
  return true;
}

template <typename Writer>
void Write(const Value& v, Writer& w) {
  switch (v.type()) {
    case Value::Type::kNull:
      w.Null();
      break;
    case Value::Type::kBool:
      w.Bool(v.AsBool());
      break;
    case Value::Type::kInt:
      w.Int64(v.AsInt());
      break;
    case Value::Type::kDouble: {
      double d = v.AsDouble();
      if (std::isfinite(d)) {
        w.Double(d);
      } else {
        w.Null();
      }
      break;
    }
    case Value::Type::kString:
      w.String(v.str().data(), static_cast<rapidjson::SizeType>(v.str().size()));
      break;
    case Value::Type::kArray:
      w.StartArray();
      for (const auto& e : v.array()) Write(e, w);
      w.EndArray();
      break;
    case Value::Type::kObject:
      w.StartObject();
      for (const auto& [k, e] : v.object()) {
        w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
        Write(e, w);
      }
      w.EndObject();
      break;
  }
}

// The one or two digits of `u` (below 100) at `at`, the sign left to the
// caller; answers the end.
[[gnu::always_inline]] inline char* DigitsBelow100(char* at, uint64_t u) {
  if (u >= 10) *at++ = static_cast<char>('0' + u / 10);
  *at++ = static_cast<char>('0' + u % 10);
  return at;
}

}  // namespace

bool Value::AsBool(bool fallback) const {
  switch (type()) {
    case Type::kBool:
      return std::get<bool>(v_);
    case Type::kInt:
      return std::get<int64_t>(v_) != 0;
    case Type::kDouble:
      return std::get<double>(v_) != 0;
    default:
      return fallback;
  }
}

int64_t Value::AsInt(int64_t fallback) const {
  switch (type()) {
    case Type::kInt:
      return std::get<int64_t>(v_);
    case Type::kBool:
      return std::get<bool>(v_) ? 1 : 0;
    case Type::kDouble: {
      double d = std::get<double>(v_);
      if (!std::isfinite(d)) return fallback;
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    default:
      return fallback;
  }
}

double Value::AsDouble(double fallback) const {
  switch (type()) {
    case Type::kInt:
      return static_cast<double>(std::get<int64_t>(v_));
    case Type::kDouble:
      return std::get<double>(v_);
    case Type::kBool:
      return std::get<bool>(v_) ? 1 : 0;
    default:
      return fallback;
  }
}

std::string Value::AsString(std::string fallback) const {
  if (is_string()) return std::get<std::string>(v_);
  return fallback;
}

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = std::get<Object>(v_);
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value* Value::Find(std::string_view key) {
  if (!is_object()) return nullptr;
  auto& o = std::get<Object>(v_);
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

const Value& Value::operator[](std::string_view key) const {
  const Value* v = Find(key);
  return v ? *v : SharedNull();
}

Value& Value::operator[](std::string_view key) {
  if (!is_object()) v_ = Object{};
  auto& o = std::get<Object>(v_);
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

void Value::Set(std::string_view key, Value value) { (*this)[key] = std::move(value); }

bool Value::Erase(std::string_view key) {
  if (!is_object()) return false;
  auto& o = std::get<Object>(v_);
  auto it = o.find(key);
  if (it == o.end()) return false;
  o.erase(it);
  return true;
}

const Value& Value::At(size_t index) const {
  if (!is_array() || index >= std::get<Array>(v_).size()) return SharedNull();
  return std::get<Array>(v_)[index];
}

void Value::Push(Value value) {
  if (!is_array()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(value));
}

size_t Value::size() const {
  if (is_array()) return std::get<Array>(v_).size();
  if (is_object()) return std::get<Object>(v_).size();
  return 0;
}

namespace {

// Hands the parser's events to the document but ends the parse as soon as
// arrays and objects nest deeper than `max_depth`: deeply nested text is
// refused after its first levels instead of being built in full first.
template <typename Handler>
class DepthLimit {
 public:
  DepthLimit(Handler& handler, size_t max_depth) : handler_(handler), max_depth_(max_depth) {}
  bool Null() { return handler_.Null(); }
  bool Bool(bool b) { return handler_.Bool(b); }
  bool Int(int i) { return handler_.Int(i); }
  bool Uint(unsigned u) { return handler_.Uint(u); }
  bool Int64(int64_t i) { return handler_.Int64(i); }
  bool Uint64(uint64_t u) { return handler_.Uint64(u); }
  bool Double(double d) { return handler_.Double(d); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return handler_.RawNumber(text, length, copy);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) { return handler_.String(text, length, copy); }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) { return handler_.Key(text, length, copy); }
  bool StartObject() { return ++depth_ <= max_depth_ && handler_.StartObject(); }
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    return handler_.EndObject(members);
  }
  bool StartArray() { return ++depth_ <= max_depth_ && handler_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    return handler_.EndArray(elements);
  }

 private:
  Handler& handler_;
  const size_t max_depth_;
  size_t depth_ = 0;
};

}  // namespace

std::optional<Value> Value::ParseJson(std::string_view text) { return ParseJsonWithin(text, kMaxParseDepth); }

std::optional<Value> ParseJsonWithin(std::string_view text, size_t max_depth) {
  max_depth = std::min(max_depth, Value::kMaxParseDepth);
  rapidjson::Document doc;
  bool parsed = false;
  auto parse = [&](rapidjson::Document& handler) {
    rapidjson::Reader reader;
    rapidjson::MemoryStream bytes(text.data(), text.size());
    DepthLimit<rapidjson::Document> limited(handler, max_depth);
    parsed = !reader.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag>(bytes, limited)
                  .IsError();
    return parsed;
  };
  doc.Populate(parse);
  if (!parsed) return std::nullopt;
  Value out;
  if (!FromRapid(doc, max_depth, &out)) return std::nullopt;
  return out;
}

namespace {

// The compact text rapidjson's Writer makes of a value (its escapes, and its
// number forms through the same digit routines), appended to a string
// through a buffer on the stack: no stream, stack or allocator of its own,
// and no call per character. In exact mode it stops at the first value JSON
// cannot carry exactly (fault()); what it wrote is then to be dropped.
class CompactWriter {
 public:
  CompactWriter(std::string& out, bool exact) : out_(out), exact_(exact) {}
  CompactWriter(const CompactWriter&) = delete;
  CompactWriter& operator=(const CompactWriter&) = delete;
  ~CompactWriter() { Flush(); }

  JsonFault fault() const { return fault_; }

  void Write(const Value& v) {
    switch (v.type()) {
      case Value::Type::kNull:
        Put("null", 4);
        break;
      case Value::Type::kBool:
        if (v.AsBool()) {
          Put("true", 4);
        } else {
          Put("false", 5);
        }
        break;
      case Value::Type::kInt: {
        char digits[21];
        const char* end = rapidjson::internal::i64toa(v.AsInt(), digits);
        Put(digits, static_cast<size_t>(end - digits));
        break;
      }
      case Value::Type::kDouble: {
        const double d = v.AsDouble();
        if (!std::isfinite(d)) {
          if (exact_) {
            fault_ = JsonFault::kNonFinite;
          } else {
            Put("null", 4);
          }
          break;
        }
        char digits[25];
        const char* end = rapidjson::internal::dtoa(d, digits, kMaxDecimalPlaces);
        Put(digits, static_cast<size_t>(end - digits));
        break;
      }
      case Value::Type::kString:
        String(v.str());
        break;
      case Value::Type::kArray: {
        Put('[');
        bool first = true;
        for (const Value& e : v.array()) {
          if (!first) Put(',');
          first = false;
          Write(e);
          if (fault_ != JsonFault::kNone) return;
        }
        Put(']');
        break;
      }
      case Value::Type::kObject:
        Object(v.object());
        break;
    }
  }

 private:
  // rapidjson's default limit of decimal places (none in practice).
  static constexpr int kMaxDecimalPlaces = 324;
  // A byte of a UTF-8 sequence (written as it is, checked in exact mode).
  static constexpr char kMultiByte = 1;

  // What each byte is written as: rapidjson's escapes of control characters
  // (\b, \t, \n, \f, \r or \u00XX: 'u'), of the quote and of the
  // backslash; kMultiByte for bytes from 0x80 on; 0 for the rest.
  struct EscapeTable {
    char escape[256] = {};
    constexpr EscapeTable() {
      for (int c = 0; c < 0x20; ++c) escape[c] = 'u';
      for (int c = 0x80; c < 0x100; ++c) escape[c] = kMultiByte;
      escape[static_cast<unsigned char>('\b')] = 'b';
      escape[static_cast<unsigned char>('\t')] = 't';
      escape[static_cast<unsigned char>('\n')] = 'n';
      escape[static_cast<unsigned char>('\f')] = 'f';
      escape[static_cast<unsigned char>('\r')] = 'r';
      escape[static_cast<unsigned char>('"')] = '"';
      escape[static_cast<unsigned char>('\\')] = '\\';
    }
  };

  // Room a member takes at most when it goes the short way (see Object()):
  // the comma, a short key and a short string quoted, the colon.
  static constexpr size_t kShortMemberRoom = 1 + 2 * (kShortCopyMax + 2) + 1;

  // Most objects (the infos hosts pass) are flat: short keys and texts,
  // integers. Such a member is written straight into the buffer after one
  // check for room; any other key or value goes through String() and
  // Write(), so the text is the same either way.
  void Object(const Value::Object& o) {
    Put('{');
    bool first = true;
    for (const auto& [k, e] : o) {
      if (sizeof buffer_ - used_ < kShortMemberRoom) Flush();
      char* at = buffer_ + used_;
      *at = ',';
      at += first ? 0 : 1;
      first = false;
      if (ShortPlain(k)) {
        at = Quoted(at, k);
        *at++ = ':';
      } else {
        used_ = static_cast<size_t>(at - buffer_);
        String(k);
        if (fault_ != JsonFault::kNone) return;
        Put(':');
        // String() may have flushed: room again for the value.
        if (sizeof buffer_ - used_ < kShortMemberRoom) Flush();
        at = buffer_ + used_;
      }
      switch (e.type()) {
        case Value::Type::kInt:
          at = WholeNumber(at, e.AsInt());
          break;
        case Value::Type::kString: {
          const std::string& s = e.str();
          if (ShortPlain(s)) {
            at = Quoted(at, s);
            break;
          }
          [[fallthrough]];
        }
        default:
          used_ = static_cast<size_t>(at - buffer_);
          Write(e);
          if (fault_ != JsonFault::kNone) return;
          continue;
      }
      used_ = static_cast<size_t>(at - buffer_);
    }
    Put('}');
  }

  // Whether `s` goes the short way: at most kShortCopyMax bytes, all
  // written as they are.
  [[gnu::always_inline]] bool ShortPlain(std::string_view s) const {
    return s.size() <= kShortCopyMax && PlainPrefix(s, exact_) == s.size();
  }

  // The library's text of `n` at `at`; answers the end. Most integers in an
  // object (counts, flags) are below 100: written without its search.
  [[gnu::always_inline]] static char* WholeNumber(char* at, int64_t n) {
    const auto u = static_cast<uint64_t>(n);
    if (u < 100) return DigitsBelow100(at, u);
    return rapidjson::internal::i64toa(n, at);
  }

  // `s` (at most kShortCopyMax bytes, all written as they are) in quotes at
  // `at`; answers the end.
  [[gnu::always_inline]] static char* Quoted(char* at, std::string_view s) {
    const size_t n = s.size();
    at[0] = '"';
    CopyShort(at + 1, s.data(), n);
    at[n + 1] = '"';
    return at + n + 2;
  }

  // Most keys and strings hold no byte to escape or (in exact mode) to
  // check: they go out in one copy, quotes included, once a scan of eight
  // bytes at a time has found none; the rest byte by byte from the first
  // block that has one.
  void String(std::string_view s) {
    const size_t plain = PlainPrefix(s, exact_);
    if (plain == s.size()) {
      const size_t n = s.size();
      if (n <= kShortCopyMax && n + 2 <= sizeof buffer_ - used_) {
        used_ = static_cast<size_t>(Quoted(buffer_ + used_, s) - buffer_);
        return;
      }
      Put('"');
      Put(s.data(), n);
      Put('"');
      return;
    }
    EscapedString(s, plain);
  }

  // Whether a block of eight bytes holds one that is not written as it is:
  // a control character, the quote, the backslash, or (when `high`) a byte
  // from 0x80 on. Without `high`, a byte from 0x80 on may still be taken
  // for one (a slower path then writes it as it is); a byte below 0x80
  // never is by mistake.
  [[gnu::always_inline]] static bool HasSpecial(uint64_t w, bool high) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kTops = 0x80 * kOnes;
    const uint64_t low = w & (0x7F * kOnes);
    // A byte x below 0x80 gets its top bit from x + 0x60 when x >= 0x20,
    // and from (x ^ c) + 0x7F unless x == c; no sum carries into the next
    // byte.
    const uint64_t control = ~(low + 0x60 * kOnes);
    const uint64_t quote = ~((low ^ ('"' * kOnes)) + 0x7F * kOnes);
    const uint64_t backslash = ~((low ^ ('\\' * kOnes)) + 0x7F * kOnes);
    return ((high ? w : 0) | control | quote | backslash) & kTops;
  }

  // How many leading bytes of `s` are written as they are, as found eight
  // at a time: s.size() when all are, else the start of the first block of
  // eight that has one that is not (a lower bound of the plain run).
  [[gnu::always_inline]] static size_t PlainPrefix(std::string_view s, bool high) {
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (HasSpecial(w, high)) return i;
    }
    if (i == n) return n;
    // The last n - i (1 to 7) bytes, read with loads that stay inside `s`
    // and may read some bytes twice; 'a' fills what no byte covers.
    uint64_t w;
    if (n >= 8) {
      std::memcpy(&w, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t first, last;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      w = first | static_cast<uint64_t>(last) << 32;
    } else {
      w = 0x6161616161616161ull << 24 | static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
          static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
          static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    return HasSpecial(w, high) ? i : n;
  }

  // The string byte by byte from `from` (the bytes before it are written
  // as they are and, in exact mode, all below 0x80).
  [[gnu::noinline]] void EscapedString(std::string_view s, size_t from) {
    static constexpr EscapeTable kTable;
    static constexpr char kHex[] = "0123456789ABCDEF";
    Put('"');
    size_t plain = 0;  // start of the bytes not yet written
    bool checked = !exact_;
    for (size_t i = from; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      const char e = kTable.escape[c];
      if (e == 0) continue;
      if (e == kMultiByte) {
        if (!checked) {
          checked = true;
          if (!IsValidUtf8(s)) {
            fault_ = JsonFault::kNotUtf8;
            return;
          }
        }
        continue;
      }
      Put(s.data() + plain, i - plain);
      plain = i + 1;
      if (e == 'u') {
        const char text[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        Put(text, sizeof text);
      } else {
        const char text[2] = {'\\', e};
        Put(text, sizeof text);
      }
    }
    Put(s.data() + plain, s.size() - plain);
    Put('"');
  }

  [[gnu::always_inline]] void Put(char c) {
    if (used_ == sizeof buffer_) Flush();
    buffer_[used_++] = c;
  }
  void Put(const char* text, size_t n) {
    if (n > kShortCopyMax || n > sizeof buffer_ - used_) {
      PutLong(text, n);
      return;
    }
    CopyShort(buffer_ + used_, text, n);
    used_ += n;
  }
  // Kept out of line: a long run, or one that does not fit any more.
  [[gnu::noinline]] void PutLong(const char* text, size_t n) {
    if (n > sizeof buffer_ - used_) Flush();
    if (n > sizeof buffer_) {
      out_.append(text, n);
      return;
    }
    std::memcpy(buffer_ + used_, text, n);
    used_ += n;
  }
  void Flush() {
    out_.append(buffer_, used_);
    used_ = 0;
  }

  std::string& out_;
  const bool exact_;
  JsonFault fault_ = JsonFault::kNone;
  char buffer_[512];
  size_t used_ = 0;
};

}  // namespace

void AppendJson(const Value& value, std::string& out) { CompactWriter(out, false).Write(value); }

JsonFault AppendExactJson(const Value& value, std::string& out) {
  const size_t size = out.size();
  JsonFault fault;
  {
    CompactWriter writer(out, true);
    writer.Write(value);
    fault = writer.fault();
  }
  if (fault != JsonFault::kNone) out.resize(size);
  return fault;
}

std::string Value::ToJson(bool pretty) const {
  if (!pretty) {
    std::string out;
    AppendJson(*this, out);
    return out;
  }
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
  w.SetIndent(' ', 2);
  Write(*this, w);
  return std::string(buffer.GetString(), buffer.GetSize());
}

namespace {

// The text of a whole number of magnitude below 2^53 as the shortest form
// has it, or false when that is the exponent form (which the general path
// writes). Below 2^53 neighbouring doubles are at most 1 apart, so the
// shortest digits that read back are the number's own; the fixed form is
// used unless the exponent form ("d.ddde+XX") is strictly shorter.
// `out` has room for kFormatDoubleSize characters; answers the length
// written, or 0 for false.
size_t FormatWholeDouble(double d, char* out) {
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  if (!(d > -kLimit && d < kLimit)) return 0;
  const int64_t whole = static_cast<int64_t>(d);
  if (static_cast<double>(whole) != d) return 0;
  if (whole == 0) {
    if (!std::signbit(d)) {
      out[0] = '0';
      return 1;
    }
    out[0] = '-';
    out[1] = '0';
    return 2;
  }
  uint64_t magnitude = whole < 0 ? 0 - static_cast<uint64_t>(whole) : static_cast<uint64_t>(whole);
  // One or two digits (most custom values) written as they are.
  if (magnitude < 100) {
    char* at = out;
    if (whole < 0) *at++ = '-';
    return static_cast<size_t>(DigitsBelow100(at, magnitude) - out);
  }
  // Up to five digits (counts, most custom values) no exponent form
  // ("1e+04") is shorter: the digits as they are.
  if (magnitude < 100000) return static_cast<size_t>(std::to_chars(out, out + kFormatDoubleSize, whole).ptr - out);
  char digits[20];
  char* end = digits + sizeof digits;
  char* p = end;
  size_t trailing_zeros = 0;
  bool significant = false;
  while (magnitude != 0) {
    const char digit = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    if (!significant && digit == '0') {
      ++trailing_zeros;
    } else {
      significant = true;
    }
    *--p = digit;
  }
  const size_t length = static_cast<size_t>(end - p);
  const size_t kept = length - trailing_zeros;  // significant digits
  // The exponent is below 16: two digits.
  const size_t exponent_form = kept + (kept > 1 ? 1 : 0) + 4;
  if (length > exponent_form) return 0;
  size_t n = 0;
  if (whole < 0) out[n++] = '-';
  std::memcpy(out + n, p, length);
  return n + length;
}

}  // namespace

size_t FormatDoubleTo(double d, char (&out)[kFormatDoubleSize]) {
  const auto copy = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return text.size();
  };
  if (std::isnan(d)) return copy("nan");
  if (std::isinf(d)) return copy(d > 0 ? "inf" : "-inf");
  // Whole numbers (counts, ids, most custom values) without the general
  // shortest-form search.
  if (const size_t n = FormatWholeDouble(d, out)) return n;
  auto res = std::to_chars(out, out + kFormatDoubleSize, d);
  return static_cast<size_t>(res.ptr - out);
}

std::string FormatDouble(double d) {
  char buf[kFormatDoubleSize];
  return std::string(buf, FormatDoubleTo(d, buf));
}

}  // namespace tarvo::plat
