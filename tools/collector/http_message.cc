/*
 * Reads HTTP/1.0 and HTTP/1.1 requests from a ByteStream and writes responses as text.
 * HttpRequestReader keeps one growing buffer_ with a read position pos_: Fill and ReadLine pull
 * bytes in chunks, ReadHead parses the request line and headers and records the body framing in
 * content_length_ or chunked_, and ReadBody must follow ReadHead for the same request because it
 * reads exactly what that head announced. Each failure stores its text through Fail and returns a
 * ReadOutcome. Bytes past one request stay buffered for the next ReadHead.
 */
#include "tools/collector/http_message.h"

#include <ctime>

namespace collector {
namespace {

// Lower-cases ASCII letters only; every other byte passes through unchanged, so "Keep-Alive"
// becomes "keep-alive".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips only spaces and tabs from both ends; an all-blank input yields an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Token characters are letters, digits and the listed symbols; method names and header names are
// checked against this set byte by byte.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Splits a comma-separated header value, trims each item and compares it lower-cased, so "Upgrade,
// Keep-Alive" contains "keep-alive". The token argument must already be lower case. Empty items
// between commas are compared too and simply never match.
bool ContainsToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = Trim(list.substr(start, comma == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : comma - start));
    if (Lower(item) == token) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Maps one hex digit of either case to 0..15 and anything else to -1, which callers treat as
// malformed.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void SplitTarget(HttpRequest* request) {
  std::string_view target = request->target;
  // Absolute form: drop scheme and authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  size_t q = target.find('?');
  request->path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return;
  std::string_view query = target.substr(q + 1);
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string_view key = item.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      request->query.emplace_back(PercentDecode(key), PercentDecode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

// An escape needs two hex digits inside the text after '%': "%41" yields "A", while "%4G" or a
// trailing "%4" is copied unchanged. Decoded bytes may take any value, zero included.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Names are compared exactly, so callers pass lower-case names to match the stored headers.
// Returns the first value; when duplicated is given it is reset, then set at the second match,
// where the scan stops.
std::optional<std::string> HttpRequest::Header(std::string_view name, bool* duplicated) const {
  std::optional<std::string> found;
  if (duplicated) *duplicated = false;
  for (const auto& [key, value] : headers) {
    if (key != name) continue;
    if (found) {
      if (duplicated) *duplicated = true;
      break;
    }
    found = value;
  }
  return found;
}

// HTTP/1.0 keeps the connection only when Connection lists keep-alive; HTTP/1.1 keeps it unless
// Connection lists close.
bool HttpRequest::KeepAlive() const {
  std::optional<std::string> connection = Header("connection");
  if (minor_version == 0) return connection && ContainsToken(*connection, "keep-alive");
  return !(connection && ContainsToken(*connection, "close"));
}

// Only an HTTP/1.1 request whose Expect is "100-continue", in any case, asks for the interim
// answer.
bool HttpRequest::ExpectsContinue() const {
  std::optional<std::string> expect = Header("expect");
  return minor_version >= 1 && expect && Lower(*expect) == "100-continue";
}

ReadOutcome HttpRequestReader::Fail(ReadOutcome outcome, std::string error) {
  error_ = std::move(error);
  return outcome;
}

// Reads 16 KiB chunks until at least n unread bytes sit after pos_. Before each read the consumed
// prefix is dropped once it is at least half the buffer: with 100 bytes buffered and pos_ at 60,
// the first 60 go and pos_ becomes 0. End of stream and a read error both return false; bytes
// already appended stay.
bool HttpRequestReader::Fill(size_t n) {
  while (buffer_.size() - pos_ < n) {
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[16384];
    long got = stream_->Read(chunk, sizeof(chunk));
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

// searched counts bytes after pos_ already scanned without a newline, so each pass scans only new
// data; being relative to pos_, it stays right when Fill compacts the buffer. The limit applies to
// the line without its line end, and a bare LF also ends a line.
ReadOutcome HttpRequestReader::ReadLine(std::string* line, size_t max) {
  size_t searched = 0;
  for (;;) {
    size_t lf = buffer_.find('\n', pos_ + searched);
    if (lf != std::string::npos) {
      size_t end = lf;
      // Only a CR directly before the LF is stripped.
      if (end > pos_ && buffer_[end - 1] == '\r') --end;
      if (end - pos_ > max) return Fail(ReadOutcome::kTooLarge, "line too long");
      line->assign(buffer_, pos_, end - pos_);
      pos_ = lf + 1;
      return ReadOutcome::kOk;
    }
    searched = buffer_.size() - pos_;
    if (searched > max) return Fail(ReadOutcome::kTooLarge, "line too long");
    // Asks for one byte more than is buffered. The stream ending with nothing buffered is a clean
    // close between requests; ending inside a line is kIoError.
    if (!Fill(searched + 1)) {
      return Fail(searched == 0 ? ReadOutcome::kClosed : ReadOutcome::kIoError,
                  "connection ended inside a line");
    }
  }
}

// Resets the request and the body framing first, so nothing from the previous request carries
// over. budget is the max_head_bytes allowance shared by the request line and every header line;
// each header line costs its length plus 2 for CRLF, and once it is spent only the empty line can
// still be read.
ReadOutcome HttpRequestReader::ReadHead(HttpRequest* request) {
  *request = HttpRequest();
  content_length_.reset();
  chunked_ = false;
  size_t budget = limits_.max_head_bytes;
  std::string line;
  // Tolerate blank lines between requests.
  do {
    ReadOutcome r = ReadLine(&line, budget);
    if (r != ReadOutcome::kOk) return r;
  } while (line.empty());
  budget -= std::min(budget, line.size());

  // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, giving method "GET", target "/a" and version
  // "HTTP/1.1". An empty method or target, or a missing second space, is rejected; everything
  // after sp2 must equal one of the two versions exactly.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1) {
    return Fail(ReadOutcome::kBadRequest, "malformed request line");
  }
  request->method = line.substr(0, sp1);
  request->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line.substr(sp2 + 1);
  for (char c : request->method) {
    if (!IsTokenChar(c)) return Fail(ReadOutcome::kBadRequest, "malformed method");
  }
  if (version == "HTTP/1.1") {
    request->minor_version = 1;
  } else if (version == "HTTP/1.0") {
    request->minor_version = 0;
  } else {
    return Fail(ReadOutcome::kBadRequest, "unsupported HTTP version");
  }
  SplitTarget(request);

  for (;;) {
    ReadOutcome r = ReadLine(&line, budget);
    // A close after the request line is mid-request, so it is reported as kIoError rather than
    // kClosed.
    if (r == ReadOutcome::kClosed) return Fail(ReadOutcome::kIoError, "connection ended in the head");
    if (r != ReadOutcome::kOk) return r;
    budget -= std::min(budget, line.size() + 2);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      return Fail(ReadOutcome::kBadRequest, "folded header lines are not supported");
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return Fail(ReadOutcome::kBadRequest, "malformed header");
    std::string_view name(line.data(), colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return Fail(ReadOutcome::kBadRequest, "malformed header name");
    }
    // Names are stored lower-cased so Header() can match them exactly; values keep their inner
    // blanks.
    request->headers.emplace_back(Lower(name), std::string(Trim(std::string_view(line).substr(colon + 1))));
  }

  bool duplicated = false;
  std::optional<std::string> te = request->Header("transfer-encoding", &duplicated);
  std::optional<std::string> cl = request->Header("content-length", &duplicated);
  if (duplicated) return Fail(ReadOutcome::kBadRequest, "repeated Content-Length or Transfer-Encoding");
  if (te && cl) return Fail(ReadOutcome::kBadRequest, "both Content-Length and Transfer-Encoding");
  if (te) {
    if (Lower(*te) != "chunked") return Fail(ReadOutcome::kBadRequest, "unsupported Transfer-Encoding");
    chunked_ = true;
  } else if (cl) {
    // At most 19 digits keeps n below 10^19, which fits a 64-bit size_t without wrapping:
    // 9999999999999999999 is under 18446744073709551615.
    if (cl->empty() || cl->size() > 19) return Fail(ReadOutcome::kBadRequest, "malformed Content-Length");
    size_t n = 0;
    for (char c : *cl) {
      if (c < '0' || c > '9') return Fail(ReadOutcome::kBadRequest, "malformed Content-Length");
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (n > limits_.max_body_bytes) return Fail(ReadOutcome::kTooLarge, "body too large");
    content_length_ = n;
  }
  return ReadOutcome::kOk;
}

// Without Content-Length or chunked encoding n is 0 and the body stays empty; Fill(0) succeeds
// without reading.
ReadOutcome HttpRequestReader::ReadBody(HttpRequest* request) {
  if (chunked_) return ReadChunked(request);
  size_t n = content_length_.value_or(0);
  if (!Fill(n)) return Fail(ReadOutcome::kIoError, "connection ended in the body");
  request->body.assign(buffer_, pos_, n);
  pos_ += n;
  return ReadOutcome::kOk;
}

// Chunk-size lines are limited to 1024 bytes, and an overlong one is reported as a malformed size
// rather than as too large. Extensions after ';' are ignored.
ReadOutcome HttpRequestReader::ReadChunked(HttpRequest* request) {
  std::string line;
  for (;;) {
    ReadOutcome r = ReadLine(&line, 1024);
    if (r == ReadOutcome::kClosed) return Fail(ReadOutcome::kIoError, "connection ended in the body");
    if (r != ReadOutcome::kOk) return r == ReadOutcome::kTooLarge ? Fail(ReadOutcome::kBadRequest, "malformed chunk size") : r;
    std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
    // At most 15 hex digits keeps size below 16^15 = 2^60, so size + 2 cannot wrap.
    if (size_text.empty() || size_text.size() > 15) {
      return Fail(ReadOutcome::kBadRequest, "malformed chunk size");
    }
    size_t size = 0;
    for (char c : size_text) {
      int v = HexValue(c);
      if (v < 0) return Fail(ReadOutcome::kBadRequest, "malformed chunk size");
      size = size * 16 + static_cast<size_t>(v);
    }
    if (size == 0) break;
    // Compares against the room left instead of adding, so the running total never passes
    // max_body_bytes; as the body never passes it, the subtraction cannot go negative.
    if (size > limits_.max_body_bytes - request->body.size()) {
      return Fail(ReadOutcome::kTooLarge, "body too large");
    }
    // Fetches the chunk and its CRLF together so the check below reads only buffered bytes.
    if (!Fill(size + 2)) return Fail(ReadOutcome::kIoError, "connection ended in the body");
    request->body.append(buffer_, pos_, size);
    pos_ += size;
    if (buffer_.compare(pos_, 2, "\r\n") != 0) {
      return Fail(ReadOutcome::kBadRequest, "chunk not followed by CRLF");
    }
    pos_ += 2;
  }
  // Trailer fields, up to the empty line; ignored.
  size_t budget = limits_.max_head_bytes;
  // The trailer gets a fresh max_head_bytes budget; the first empty line ends the body.
  for (;;) {
    ReadOutcome r = ReadLine(&line, budget);
    if (r == ReadOutcome::kClosed) return Fail(ReadOutcome::kIoError, "connection ended in the trailer");
    if (r != ReadOutcome::kOk) return r;
    if (line.empty()) return ReadOutcome::kOk;
    budget -= std::min(budget, line.size() + 2);
  }
}

// Uses gmtime_r and fixed English names, so the text depends on neither locale nor time zone: 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT". The % 7 and % 12 keep the indexes in range.
std::string FormatHttpDate(int64_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[64];
  snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
           tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  return text;
}

// Unlisted codes get the generic phrase "Status", so the status line is always complete.
const char* HttpReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Date, Content-Length and Connection are always written after the response's own headers, so a
// response that carries any of them sends it twice. Content-Length is the body size, so the body
// is framed without chunking.
std::string SerializeResponse(const HttpResponse& response, int64_t now_seconds, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    HttpReasonPhrase(response.status) + "\r\n";
  out += "Date: " + FormatHttpDate(now_seconds) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace collector
