#include "capture/webview/TVKPageAddress.h"

#include <array>
#include <cstdint>

namespace {

// Bytes of the parts of a URL read in place: the host's (letters, digits,
// '-' and '.'), the path's (unreserved, sub-delimiters, ':', '@', '/' and
// '%') and the query's and fragment's (printable ASCII).
enum : uint8_t { kHostByte = 1, kPathByte = 2, kRestByte = 4 };

constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (int c = 0x21; c < 0x7f; ++c) classes[c] = kRestByte;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kHostByte | kPathByte;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kHostByte | kPathByte;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= kHostByte | kPathByte;
  classes['-'] |= kHostByte;
  classes['.'] |= kHostByte;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/%")) classes[c] |= kPathByte;
  return classes;
}();

bool Is(char c, uint8_t byte_class) { return (kByteClasses[static_cast<unsigned char>(c)] & byte_class) != 0; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads `text` when it is a URL whose host and path the full parse gives
// back as they are written: "http://" or "https://", a host of non-empty
// labels whose last label starts with a letter (no user, port or address
// literal: a numeric host is rewritten by the parse), a path with no
// segment starting with '.' (dot segments are removed by the parse), and
// a query and fragment of printable ASCII, in a text no longer than any
// page's URL (the full parse refuses texts past a length of its own).
// False for any other text.
bool ReadPlain(std::string_view text, std::string_view& host, std::string_view& path) {
  constexpr size_t kLongestInPlace = 64 * 1024;
  if (text.size() > kLongestInPlace) return false;
  size_t i;
  if (text.starts_with("https://")) {
    i = 8;
  } else if (text.starts_with("http://")) {
    i = 7;
  } else {
    return false;
  }
  const size_t host_start = i;
  size_t label = i;
  for (; i < text.size() && Is(text[i], kHostByte); ++i) {
    if (text[i] != '.') continue;
    if (i == label) return false;  // an empty label
    label = i + 1;
  }
  if (i == label || !IsLetter(text[label])) return false;
  if (i < text.size() && text[i] != '/' && text[i] != '?' && text[i] != '#') return false;
  host = text.substr(host_start, i - host_start);
  const size_t path_start = i;
  for (; i < text.size() && text[i] != '?' && text[i] != '#'; ++i) {
    if (!Is(text[i], kPathByte) || (text[i] == '.' && text[i - 1] == '/')) return false;
  }
  if (i > path_start) path = text.substr(path_start, i - path_start);
  for (; i < text.size(); ++i) {
    if (!Is(text[i], kRestByte)) return false;
  }
  return true;
}

}  // namespace

TVKPageAddress::TVKPageAddress(std::string_view text) {
  std::string_view host;
  std::string_view path;
  if (ReadPlain(text, host, path)) {
    in_place_ = true;
    url_ = text;
    host_ = host;
    if (!path.empty()) path_ = path;
    return;
  }
  parsed_ = plat::URL::URLWithString(text);
  if (!parsed_) return;
  url_ = parsed_->absoluteString();
  if (!parsed_->path().empty()) path_ = parsed_->path();
  if (parsed_->host()) host_ = *parsed_->host();
}
