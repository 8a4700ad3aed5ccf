// Minimal HTTP/1.1 server-side message handling for the collector: reading
// requests (Content-Length or chunked bodies) from a byte stream, and
// writing responses. Only what the collector's clients use is supported.
//
// Thread safety: an HttpRequestReader belongs to one connection thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace collector {

// The transport under the reader: TLS in the collector, memory in tests.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `n` bytes: the count read, 0 at end of stream, -1 on error.
  virtual long Read(char* buffer, size_t n) = 0;
  virtual bool WriteAll(std::string_view data) = 0;
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::string path;                                   // target before '?'
  std::vector<std::pair<std::string, std::string>> query;  // percent-decoded
  int minor_version = 1;                              // HTTP/1.<minor>
  // Header names lower-cased, values without surrounding blanks, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the one header `name` (lower case); nullopt when absent.
  // `duplicated` is set when the header appears more than once.
  std::optional<std::string> Header(std::string_view name, bool* duplicated = nullptr) const;
  bool KeepAlive() const;
  bool ExpectsContinue() const;
};

struct HttpLimits {
  size_t max_head_bytes = 64 * 1024;
  size_t max_body_bytes = 80u * 1024 * 1024;
};

enum class ReadOutcome {
  kOk,
  kClosed,        // the peer closed (or the read timed out) between requests
  kBadRequest,    // malformed: answer 400 and close
  kTooLarge,      // over a limit: answer 413 (431 for the head) and close
  kIoError,       // the stream failed in the middle of a request
};

class HttpRequestReader {
 public:
  HttpRequestReader(ByteStream* stream, HttpLimits limits) : stream_(stream), limits_(limits) {}

  // Reads the request line and headers.
  ReadOutcome ReadHead(HttpRequest* request);
  // Reads the body the head announced (none when it announced none).
  ReadOutcome ReadBody(HttpRequest* request);
  // What was wrong, for the answer and the log.
  const std::string& error() const { return error_; }

 private:
  // Ensures `n` bytes are buffered after pos_; false at end/error.
  bool Fill(size_t n);
  // Reads one CRLF-terminated line (without the CRLF) of at most `max` bytes.
  ReadOutcome ReadLine(std::string* line, size_t max);
  ReadOutcome Fail(ReadOutcome outcome, std::string error);
  ReadOutcome ReadChunked(HttpRequest* request);

  ByteStream* stream_;
  HttpLimits limits_;
  std::string buffer_;
  size_t pos_ = 0;
  std::string error_;
  // Set by ReadHead for ReadBody.
  std::optional<size_t> content_length_;
  bool chunked_ = false;
};

// "Sat, 12 Dec 2026 14:28:02 GMT" for seconds since 1970, in English
// whatever the locale.
std::string FormatHttpDate(int64_t seconds_since_1970);

const char* HttpReasonPhrase(int status);

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serialises `response` with Date, Content-Length and Connection headers.
std::string SerializeResponse(const HttpResponse& response, int64_t now_seconds, bool keep_alive);

// Percent-decoding of a query component ("%41" -> "A"; malformed escapes are
// kept as they are; '+' is not a space here).
std::string PercentDecode(std::string_view text);

}  // namespace collector
