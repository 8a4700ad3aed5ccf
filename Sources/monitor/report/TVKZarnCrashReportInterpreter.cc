/*
 * Turns the stack of a crash report's text into symbolicated lines, using the symbols of the
 * images loaded in this process. interpretReport splits the report into lines and keeps those
 * shaped as stack frames. It turns each image name and offset into an address from the start of
 * the loaded image of that name, asks the loader for the symbol there, and rewrites each stack
 * line with that symbol when the report's image id matches the running image's, else with "Images
 * Not Matched". interpretText reads a plainer stack and prints one numbered line per frame. The
 * loaded images are indexed once and shared by every call.
 */
#include "monitor/report/TVKZarnCrashReportInterpreter.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <utility>

#include "Platform/loader/loader.h"
#include "monitor/report/TVKZarnCrashReportInfoUtil.h"
#include "monitor/shared/TVKZarnDeviceInfo.h"

namespace {

constexpr char kImageName[] = "imageName";
constexpr char kOffset[] = "biaAddress";
constexpr char kOriginLine[] = "originLine";
constexpr char kImageAddress[] = "imageAddress";
constexpr char kSymbolName[] = "symbolName";
constexpr char kSymbolAddress[] = "symbolAddress";
constexpr char kInstructionAddress[] = "instructionAddress";
constexpr char kImagesNotMatched[] = "Images Not Matched";

// Keeps empty parts: "a,,b" split at ',' gives "a", "", "b"; an empty text gives one empty part,
// and a trailing separator gives a trailing empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Each char goes through unsigned char, so bytes above 0x7F reach toupper as non-negative values.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string Without(std::string text, char c) {
  text.erase(std::remove(text.begin(), text.end(), c), text.end());
  return text;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& text) {
  // Walks one encoded character at a time: the lead byte gives the count of continuation bytes and
  // the smallest code point that count may encode.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    size_t extra = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and all its continuation bytes must lie before the end: with two bytes left
    // and two continuation bytes needed, 2 <= 2 rejects the text.
    if (static_cast<size_t>(end - p) <= extra) return false;
    for (size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms fail the minimum, so C0 80 decodes to 0, below 0x80. Surrogates fail the
    // range check, so ED A0 80 decodes to 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

// Image name and offset of a stack line by its shape (the first shape
// decides when both fit); null when it has neither.
plat::Value AddressInfoOfLine(const std::vector<std::string>& tokens) {
  if (TVKZarnCrashReportInterpreter::p_validFirstStackFormat(tokens)) {
    return TVKZarnCrashReportInterpreter::p_getAddressInfoFromFirstStackFormat(tokens);
  }
  if (TVKZarnCrashReportInterpreter::p_validSecondStackFormat(tokens)) {
    return TVKZarnCrashReportInterpreter::p_getAddressInfoFromSecondStackFormat(tokens);
  }
  return plat::Value();
}

// A missing key reads as 0. Negative stored values come back with the same bits, so addresses
// stored by Address() survive the round trip.
uint64_t AddressOf(const plat::Value& frame, const char* key) {
  return static_cast<uint64_t>(frame[key].AsInt(0));
}

// Stored as a signed number; an address above INT64_MAX turns negative here and AddressOf turns it
// back.
plat::Value Address(uint64_t address) { return plat::Value(static_cast<int64_t>(address)); }

// The loaded images by upper-cased name (the first of a name wins). The
// shared report info takes its image list once and never refreshes it, so
// the index over it is made once too (Shared()), not per interpretation.
class LoadedImages {
 public:
  // Upper-cased keys make lookups ignore case, so a line naming "libfoo.so" finds an image listed
  // as "LIBFOO.SO".
  LoadedImages() {
    for (const plat::Value& image : TVKZarnCrashReportInfoUtil::sharedInstance().getBinaryImages()) {
      by_name_.emplace(Upper(image["name"].AsString()), image);  // keeps the first
    }
  }
  const plat::Value* Find(const std::string& name) const {
    const auto it = by_name_.find(Upper(name));
    return it == by_name_.end() ? nullptr : &it->second;
  }
  uint64_t StartAddress(const std::string& name) const {
    const plat::Value* image = Find(name);
    return image != nullptr ? AddressOf(*image, "image_addr") : 0;
  }
  std::string Uuid(const std::string& name) const {
    const plat::Value* image = Find(name);
    return image != nullptr ? (*image)["uuid"].AsString() : std::string();
  }
  static const LoadedImages& Shared() {
    // Made once (thread-safe static) and never deleted, so the reference stays valid for the whole
    // process.
    static const LoadedImages* const shared = new LoadedImages();
    return *shared;
  }

 private:
  std::map<std::string, plat::Value> by_name_;
};

// The first symbolicated frame of each (image name, offset from its image).
using FrameIndex = std::map<std::pair<std::string, int64_t>, const plat::Value*>;

// The key offset is the instruction address minus its image's base, the same quantity a stack
// line's offset names. Frames without an image name, where the loader found nothing, are left out.
// The pointers refer into frames, so the index must not outlive that vector.
FrameIndex IndexFrames(const std::vector<plat::Value>& frames) {
  FrameIndex index;
  for (const plat::Value& frame : frames) {
    const plat::Value* name = frame.Find(kImageName);
    if (name == nullptr) continue;
    const uint64_t distance = AddressOf(frame, kInstructionAddress) - AddressOf(frame, kImageAddress);
    index.emplace(std::make_pair(name->AsString(), static_cast<int64_t>(distance)), &frame);  // keeps the first
  }
  return index;
}

// Returns the line unchanged unless it has a known shape, a frame with the same image name and
// offset, and a usable symbol.
std::string SymbolicatedLine(const std::string& line, const FrameIndex& frames,
                             const std::map<std::string, std::string>& uuids, const LoadedImages& images) {
  const std::vector<std::string> tokens = TVKZarnCrashReportInterpreter::Tokens(line);
  const plat::Value info = AddressInfoOfLine(tokens);
  if (info.is_null()) return line;
  const std::string image = info[kImageName].AsString();
  const auto found =
      frames.find(std::make_pair(image, TVKZarnCrashReportInterpreter::LeadingInt64(info[kOffset].AsString())));
  if (found == frames.end()) return line;
  const std::string symbol = (*found->second)[kSymbolName].AsString();
  // A symbol that is empty or contains "null" leaves the line as it was.
  if (symbol.empty() || Contains(symbol, "null")) return line;

  const auto in_report = uuids.find(image);
  const std::string report_uuid =
      in_report == uuids.end() ? std::string() : TVKZarnCrashReportInterpreter::NormalizedUUID(in_report->second);
  const std::string running_uuid = TVKZarnCrashReportInterpreter::NormalizedUUID(images.Uuid(image));
  // A match needs an image id in the report's table and an equal one for the image loaded here; an
  // image missing from either side shows "Images Not Matched".
  const bool matched = !report_uuid.empty() && report_uuid == running_uuid;
  const std::string shown = matched ? symbol : std::string(kImagesNotMatched);

  // The first shape keeps the whole line and appends the symbol.
  if (TVKZarnCrashReportInterpreter::p_validFirstStackFormat(tokens)) return line + " " + shown;
  const size_t indent = line.find_first_not_of(' ');
  // The second shape is rebuilt with the line's own indentation: the second token is replaced by
  // the symbol, so "3 app (libfoo.so + 120) [x]" becomes "3  symbol (libfoo.so + 120) [x]".
  return std::string(indent, ' ') + tokens[0] + "  " + shown + " " + tokens[2] + " " + tokens[3] + " " + tokens[4] +
         " " + tokens[5];
}

}  // namespace

// Runs of spaces give empty parts, which are dropped, so "  a  b" gives "a", "b"; tabs are not
// separators.
std::vector<std::string> TVKZarnCrashReportInterpreter::Tokens(const std::string& line) {
  std::vector<std::string> tokens = Split(line, ' ');
  tokens.erase(std::remove(tokens.begin(), tokens.end(), std::string()), tokens.end());
  return tokens;
}

// Reads an optional sign and leading decimal digits after skipping whitespace: "12abc" gives 12,
// and "" or "abc" gives 0.
int64_t TVKZarnCrashReportInterpreter::LeadingInt64(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate as a negative number so INT64_MIN fits; saturate on overflow.
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // value*10 - digit stays at or above INT64_MIN exactly when value >= (INT64_MIN + digit) / 10,
    // since division truncating toward zero rounds a negative quotient up.
    if (value < (INT64_MIN + digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" accumulates to INT64_MIN, whose negation does not fit, so it saturates
  // to INT64_MAX.
  return value == INT64_MIN ? INT64_MAX : -value;
}

// Keeps only hex digits, in lower case, so "AB-cd" gives "abcd" and comparisons ignore case and
// dashes.
std::string TVKZarnCrashReportInterpreter::NormalizedUUID(const std::string& uuid) {
  std::string out;
  for (unsigned char c : uuid) {
    if (std::isxdigit(c)) out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

uint64_t TVKZarnCrashReportInterpreter::getImageStartAddr(const std::string& imageName) {
  return LoadedImages::Shared().StartAddress(imageName);
}

std::string TVKZarnCrashReportInterpreter::getImageUUID(const std::string& imageName) {
  return LoadedImages::Shared().Uuid(imageName);
}

bool TVKZarnCrashReportInterpreter::p_hasPlusPartInArray(const std::vector<std::string>& tokens) {
  return std::find(tokens.begin(), tokens.end(), "+") != tokens.end();
}

// Six tokens with "+" fifth, as in "0 libfoo.so 0x7f001234 0x7f000000 + 4660": the image is the
// second token and the offset the last.
bool TVKZarnCrashReportInterpreter::p_validFirstStackFormat(const std::vector<std::string>& tokens) {
  return tokens.size() == 6 && tokens[4] == "+";
}

// Six tokens with "+" fourth, the image name after "(", the offset before ")" and a bracketed last
// token.
bool TVKZarnCrashReportInterpreter::p_validSecondStackFormat(const std::vector<std::string>& tokens) {
  return tokens.size() == 6 && tokens[3] == "+" && Contains(tokens[2], "(") && Contains(tokens[4], ")") &&
         Contains(tokens[5], "[") && Contains(tokens[5], "]");
}

bool TVKZarnCrashReportInterpreter::p_validStackFormat(const std::string& line) {
  const std::vector<std::string> tokens = Tokens(line);
  return p_hasPlusPartInArray(tokens) && (p_validFirstStackFormat(tokens) || p_validSecondStackFormat(tokens));
}

plat::Value TVKZarnCrashReportInterpreter::p_getAddressInfoFromFirstStackFormat(
    const std::vector<std::string>& tokens) {
  return plat::Value::MakeObject({{kImageName, tokens[1]}, {kOffset, tokens[5]}});
}

plat::Value TVKZarnCrashReportInterpreter::p_getAddressInfoFromSecondStackFormat(
    const std::vector<std::string>& tokens) {
  return plat::Value::MakeObject({{kImageName, Without(tokens[2], '(')}, {kOffset, Without(tokens[4], ')')}});
}

std::vector<std::string> TVKZarnCrashReportInterpreter::p_cleanEmptyString(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

// Each record holds an image name, its offset text and the original line. Lines with an empty name
// or offset are skipped.
std::vector<plat::Value> TVKZarnCrashReportInterpreter::p_getAddressFromArray(const std::vector<std::string>& lines) {
  std::vector<plat::Value> records;
  for (const std::string& line : p_cleanEmptyString(lines)) {
    if (!p_validStackFormat(line)) continue;
    plat::Value record = AddressInfoOfLine(Tokens(line));
    if (record[kImageName].AsString().empty() || record[kOffset].AsString().empty()) continue;
    record.Set(kOriginLine, line);
    records.push_back(std::move(record));
  }
  return records;
}

// Trims surrounding tabs, needs more than two tokens, and takes the second token as image name and
// the token after the first "+" as offset. The offset is left out when "+" is missing or last.
std::vector<plat::Value> TVKZarnCrashReportInterpreter::p_getTextStackArray(const std::vector<std::string>& lines) {
  std::vector<plat::Value> records;
  for (const std::string& raw : p_cleanEmptyString(lines)) {
    const size_t first = raw.find_first_not_of('\t');
    if (first == std::string::npos) continue;
    // find_last_not_of cannot fail here, because a non-tab character was found above.
    const std::string line = raw.substr(first, raw.find_last_not_of('\t') - first + 1);
    const std::vector<std::string> tokens = Tokens(line);
    if (tokens.size() <= 2) continue;
    plat::Value record = plat::Value::MakeObject({{kImageName, tokens[1]}});
    const auto plus = std::find(tokens.begin(), tokens.end(), "+");
    if (plus != tokens.end() && plus + 1 != tokens.end()) record.Set(kOffset, *(plus + 1));
    records.push_back(std::move(record));
  }
  return records;
}

// Records whose image name contains "?" are dropped.
std::vector<plat::Value> TVKZarnCrashReportInterpreter::p_cleanAddressArray(const std::vector<plat::Value>& records) {
  std::vector<plat::Value> out;
  for (const plat::Value& record : records) {
    if (!Contains(record[kImageName].AsString(), "?")) out.push_back(record);
  }
  return out;
}

// Yields one frame per kept record, in the same order, so frame i matches record i.
std::vector<plat::Value> TVKZarnCrashReportInterpreter::p_getSymbolicatedStack(
    const std::vector<plat::Value>& records) {
  const std::vector<plat::Value> kept = p_cleanAddressArray(records);
  const LoadedImages& images = LoadedImages::Shared();
  // The loader's path of each image base met so far: a stack names few
  // images, and asking the loader walks every loaded image.
  std::map<const void*, const char*> paths;
  std::vector<plat::Value> frames;
  frames.reserve(kept.size());
  for (const plat::Value& record : kept) {
    const std::string offset = record[kOffset].AsString();
    // The start of the loaded image of that name plus the offset: start 0x1000 and offset "256"
    // give 0x1100. An unknown image has start 0, so the address is the bare offset. An empty
    // offset gives 0, which is not looked up.
    const uint64_t address =
        offset.empty() ? 0
                       : images.StartAddress(record[kImageName].AsString()) + static_cast<uint64_t>(LeadingInt64(offset));
    plat::Value frame = plat::Value::MakeObject({{kInstructionAddress, Address(address)}});
    plat::loader::SymbolInfo info;
    // When the lookup fails the frame holds only the instruction address and, when present, the
    // original line.
    if (address != 0 && plat::loader::LookupSymbol(reinterpret_cast<const void*>(address), &info)) {
      frame.Set(kImageAddress, Address(reinterpret_cast<uintptr_t>(info.image_base)));
      frame.Set(kSymbolAddress, Address(reinterpret_cast<uintptr_t>(info.symbol_address)));
      // The loader's own path for the image (the real path of the main
      // program, whatever name it was started by).
      auto known = paths.find(info.image_base);
      if (known == paths.end()) known = paths.emplace(info.image_base, plat::loader::PathForHeader(info.image_base)).first;
      const char* path = known->second;
      if (path == nullptr) path = info.image_path;
      if (path != nullptr && *path != '\0') frame.Set(kImageName, std::string(pvn_lastPathEntry(path)));
      if (info.symbol_name != nullptr) frame.Set(kSymbolName, std::string(info.symbol_name));
    }
    if (const plat::Value* origin = record.Find(kOriginLine)) frame.Set(kOriginLine, *origin);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Reads only the lines after the first one containing "Binary Images". Each line needs exactly one
// '<' and one '>' after it; the text between them, lower-cased with dashes dropped, is keyed by
// the fourth token. For "0x1000 - 0x1fff libfoo.so arm64 <AB-CD>" the key is "libfoo.so". A later
// line with the same name overwrites an earlier one.
std::map<std::string, std::string> TVKZarnCrashReportInterpreter::p_getBinaryImageUUID(
    const std::vector<std::string>& lines) {
  std::map<std::string, std::string> uuids;
  bool in_table = false;
  for (const std::string& line : lines) {
    if (!in_table) {
      in_table = Contains(line, "Binary Images");
      continue;
    }
    const std::vector<std::string> around_open = Split(line, '<');
    if (around_open.size() != 2) continue;
    const std::vector<std::string> around_close = Split(around_open[1], '>');
    if (around_close.size() != 2) continue;
    const std::vector<std::string> tokens = Tokens(line);
    if (tokens.size() < 4) continue;  // no image name: nothing to key it by
    std::string uuid = around_close[0];
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
    uuids[tokens[3]] = Without(uuid, '-');
  }
  return uuids;
}

// Linear form of the frame index: returns the first frame with this name and offset, pointing into
// frames, or null.
const plat::Value* TVKZarnCrashReportInterpreter::p_getSymblicatedAddressInfo(const std::string& imageName,
                                                                              int64_t offset,
                                                                              const std::vector<plat::Value>& frames) {
  for (const plat::Value& frame : frames) {
    const plat::Value* name = frame.Find(kImageName);
    if (name == nullptr || name->AsString() != imageName) continue;
    const uint64_t distance = AddressOf(frame, kInstructionAddress) - AddressOf(frame, kImageAddress);
    if (static_cast<int64_t>(distance) == offset) return &frame;
  }
  return nullptr;
}

// Builds a fresh frame index for this one line.
std::string TVKZarnCrashReportInterpreter::p_getSymbolicatedLine(const std::string& line,
                                                                 const std::vector<plat::Value>& frames,
                                                                 const std::map<std::string, std::string>& uuids) {
  return SymbolicatedLine(line, IndexFrames(frames), uuids, LoadedImages::Shared());
}

std::string TVKZarnCrashReportInterpreter::p_getReportWithReportLineArray(
    const std::vector<std::string>& lines, const std::vector<plat::Value>& frames,
    const std::map<std::string, std::string>& uuids) {
  // One index for all lines, so a report's lookups do not each rescan the frames.
  const FrameIndex index = IndexFrames(frames);
  const LoadedImages& images = LoadedImages::Shared();
  std::string out;
  for (const std::string& line : lines) {
    // Lines not shaped as stack frames pass through as they are; a newline follows every line, so
    // a report ending in '\n' gains one more.
    out += p_validStackFormat(line) ? SymbolicatedLine(line, index, uuids, images) : line;
    out += '\n';
  }
  return out;
}

// Prints "i  name 0xbase symbol + distance" for each frame, then a blank line. Missing keys print
// as "(null)" and 0: base 0x1000, instruction 0x1100 and symbol 0x10f0 give "+ 16".
std::string TVKZarnCrashReportInterpreter::p_getNewCrashTextString(const std::vector<plat::Value>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const plat::Value& frame = frames[i];
    const plat::Value* image = frame.Find(kImageName);
    const plat::Value* symbol = frame.Find(kSymbolName);
    char numbers[96];
    out += std::to_string(i) + "  ";
    out += (image ? image->AsString() : std::string("(null)")) + " ";
    std::snprintf(numbers, sizeof(numbers), "0x%" PRIx64 " ", AddressOf(frame, kImageAddress));
    out += numbers;
    out += (symbol ? symbol->AsString() : std::string("(null)")) + " ";
    const uint64_t distance = AddressOf(frame, kInstructionAddress) - AddressOf(frame, kSymbolAddress);
    std::snprintf(numbers, sizeof(numbers), "+ %" PRId64 " \n", static_cast<int64_t>(distance));
    out += numbers;
    out += '\n';
  }
  return out;
}

// Text that is not strict UTF-8 gives no result.
std::optional<std::string> TVKZarnCrashReportInterpreter::interpretReport(const std::string& report) {
  if (!IsUtf8(report)) return std::nullopt;
  const std::vector<std::string> lines = Split(report, '\n');
  const std::vector<plat::Value> frames = p_getSymbolicatedStack(p_getAddressFromArray(lines));
  return p_getReportWithReportLineArray(lines, frames, p_getBinaryImageUUID(lines));
}

// Empty lines are dropped before parsing, and the output numbers frames from 0.
std::string TVKZarnCrashReportInterpreter::interpretText(const std::string& text) {
  const std::vector<std::string> lines = p_cleanEmptyString(Split(text, '\n'));
  return p_getNewCrashTextString(p_getSymbolicatedStack(p_getTextStackArray(lines)));
}
