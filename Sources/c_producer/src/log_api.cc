// HTTP request layer, process-wide hooks and the producer's console logger.
// See log_api.h.
#include "c_producer/src/log_api.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Platform/foundation/log_sink.h"
#include "c_producer/src/log_builder.h"

namespace {

// Hook slots start null and are read with one load per call, so a request keeps the hook it read
// even if a setter runs meanwhile.
std::atomic<LOG_HTTP_POST_FUNCTION> g_post_func{nullptr};
std::atomic<LOG_GET_TIME_FUNCTION> g_time_func{nullptr};
std::atomic<log_http_header_inject_func> g_inject_func{nullptr};
std::atomic<log_http_header_release_inject_func> g_release_func{nullptr};

// vsnprintf writes at most 1019 characters plus the terminator into a buffer of this size; longer
// messages are cut.
constexpr size_t kLogLineMax = 1020;
const char kLogFmtError[] = "[obx_log_format] error log fmt";

// The logger's numbers on the one logger's scale: FATAL (2) and ERROR are
// errors, TRACE is verbose.
constexpr plat::LogScale kScale{OBX_LOG_ERROR, OBX_LOG_WARN, OBX_LOG_INFO, OBX_LOG_DEBUG, OBX_LOG_TRACE};

// A null text is copied as an empty string. Answers null when malloc fails; the caller releases
// the copy with free().
char *HeapCopy(const char *text) {
  const char *src = text ? text : "";
  size_t n = std::strlen(src);
  char *out = static_cast<char *>(std::malloc(n + 1));
  if (out != nullptr) std::memcpy(out, src, n + 1);
  return out;
}

// The once flag runs qmt_log_init a single time; g_env_inited is set by that run and cleared by
// the first destroy, so qmt_log_destroy runs at most once.
std::once_flag g_env_once;
std::atomic<int> g_env_result{0};
std::atomic<bool> g_env_inited{false};

}  // namespace

extern "C" {

void log_set_http_post_func(LOG_HTTP_POST_FUNCTION f) { g_post_func.store(f); }
void log_set_get_time_unix_func(LOG_GET_TIME_FUNCTION f) { g_time_func.store(f); }
void log_set_http_header_inject_func(log_http_header_inject_func f) { g_inject_func.store(f); }
void log_set_http_header_release_inject_func(log_http_header_release_inject_func f) {
  g_release_func.store(f);
}

int32_t LOG_OS_HttpPost(const char *url, char **header_array, int32_t header_count,
                        const void *data, size_t data_len, log_http_response *response) {
  // Without a response record there is nowhere to put strings, so the hook is skipped and 0 (no
  // answer) is returned.
  if (response == nullptr) return 0;
  LOG_HTTP_POST_FUNCTION f = g_post_func.load();
  if (f == nullptr) {
    // Both strings are malloc'd here, like a hook's, so callers can free them with free() the same
    // way in either case.
    response->statusCode = 506;
    response->errorMessage = HeapCopy("");
    response->requestID = HeapCopy("");
    return 506;
  }
  return f(url, header_array, header_count, data, data_len, response);
}

uint32_t LOG_GET_TIME(void) {
  LOG_GET_TIME_FUNCTION f = g_time_func.load();
  if (f != nullptr) return f();
  // Without a hook the system clock is used, narrowed to 32 bits.
  return static_cast<uint32_t>(::time(nullptr));
}

void log_http_inject_headers(struct _log_producer_config *config, char **src_headers,
                             int32_t src_count, char **dest_headers, int32_t *dest_count) {
  log_http_header_inject_func f = g_inject_func.load();
  // A null dest_count skips the hook, since the hook would write the count through it.
  if (f != nullptr && dest_count != nullptr) {
    f(config, src_headers, src_count, dest_headers, dest_count);
  }
}

void log_http_release_inject_headers(struct _log_producer_config *config, char **dest_headers,
                                     int32_t dest_count) {
  log_http_header_release_inject_func f = g_release_func.load();
  if (f != nullptr) f(config, dest_headers, dest_count);
}

void post_log_result_destroy(post_log_result *result) {
  if (result == nullptr) return;
  // The strings are sds values and go through log_sdsfree; the record itself came from malloc or
  // calloc and goes through free().
  log_sdsfree(result->errorMessage);
  log_sdsfree(result->requestID);
  std::free(result);
}

struct cur_slist *cur_slist_append(struct cur_slist *list, const char *text) {
  if (text == nullptr) return list;
  // On any allocation failure the new node is released and null is returned, leaving the caller's
  // list intact.
  auto *node = static_cast<cur_slist *>(std::malloc(sizeof(cur_slist)));
  if (node == nullptr) return nullptr;
  node->data = HeapCopy(text);
  if (node->data == nullptr) {
    std::free(node);
    return nullptr;
  }
  node->next = nullptr;
  if (list == nullptr) return node;
  // Appending walks to the tail, so each append costs the list's length.
  cur_slist *last = list;
  while (last->next != nullptr) last = last->next;
  last->next = node;
  return list;
}

void cur_slist_free_all(struct cur_slist *list) {
  while (list != nullptr) {
    cur_slist *next = list->next;
    std::free(list->data);
    std::free(list);
    list = next;
  }
}

post_log_result *post_logs_from_lz4buf_rum(const char *endpoint, lz4_log_buf *buffer,
                                           log_post_option *option) {
  obx_debug_log("post_logs_from_lz4buf_rum start.");
  // calloc zeroes the record, so strings not yet set are null for post_log_result_destroy.
  auto *result = static_cast<post_log_result *>(std::calloc(1, sizeof(post_log_result)));
  if (result == nullptr) return nullptr;
  // An unusable destination answers 405 without calling the hook; if its own strings cannot be
  // allocated the result is dropped and null returned.
  if (endpoint == nullptr || endpoint[0] == '\0' || buffer == nullptr) {
    result->statusCode = 405;
    result->errorMessage = log_sdsnew("Invalid producer config destination params");
    result->requestID = log_sdsempty();
    if (result->errorMessage == nullptr || result->requestID == nullptr) {
      post_log_result_destroy(result);
      return nullptr;
    }
    return result;
  }

  // 64 bytes hold the 17-character prefix plus the up to 20 digits of any unsigned long long.
  char rawsize[64];
  std::snprintf(rawsize, sizeof(rawsize), "x-log-bodyrawsize:%llu",
                static_cast<unsigned long long>(buffer->raw_length));
  // At most three headers: apiversion, the optional lz4 header and the raw size. With
  // compress_type 1, count reaches 3; otherwise 2.
  const char *header_texts[3];
  int32_t count = 0;
  header_texts[count++] = "x-log-apiversion:0.6.0";
  if (option != nullptr && option->compress_type == 1) {
    header_texts[count++] = "x-log-compresstype:lz4";
  }
  header_texts[count++] = rawsize;

  // The hook receives copies, in list order, so it cannot change our texts.
  cur_slist *headers = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    cur_slist *appended = cur_slist_append(headers, header_texts[i]);
    if (appended == nullptr) {
      cur_slist_free_all(headers);
      post_log_result_destroy(result);
      return nullptr;
    }
    headers = appended;
  }
  // These pointers alias the list nodes' copies, so the list must stay alive until the post
  // returns.
  char *header_array[3];
  int32_t n = 0;
  for (cur_slist *h = headers; h != nullptr; h = h->next) header_array[n++] = h->data;

  log_http_response response{};
  int32_t status =
      LOG_OS_HttpPost(endpoint, header_array, n, buffer->data, buffer->length, &response);
  cur_slist_free_all(headers);

  result->statusCode = status;
  // A hook that left a string null: no message, and no request id at all.
  result->errorMessage = log_sdsnew(response.errorMessage);
  result->requestID = response.requestID ? log_sdsnew(response.requestID) : nullptr;
  // Success needs the message copied and, if the hook gave a request id, that copy too; a null
  // requestID from the hook is not a failure.
  bool copied = result->errorMessage != nullptr &&
                (response.requestID == nullptr || result->requestID != nullptr);
  // The hook's strings were malloc'd (see LOG_OS_HttpPost and the response contract), so they are
  // freed here whether or not copying succeeded.
  std::free(response.errorMessage);
  std::free(response.requestID);
  if (!copied) {
    post_log_result_destroy(result);
    return nullptr;
  }
  return result;
}

void qmt_rfc822_date(char *out, const struct tm *gmt) {
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (out == nullptr) return;
  // Weekday and month index the name tables, so out-of-range values give an empty string instead
  // of a read past them.
  if (gmt == nullptr || gmt->tm_wday < 0 || gmt->tm_wday > 6 || gmt->tm_mon < 0 ||
      gmt->tm_mon > 11) {
    out[0] = '\0';
    return;
  }
  // The modulo keeps most fields to their printed width and snprintf is bounded at 30 bytes.
  // Example: tm_wday 4, tm_mday 1, tm_mon 0, tm_year 70 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(out, 30, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[gmt->tm_wday],
                gmt->tm_mday % 100, kMonths[gmt->tm_mon], (gmt->tm_year + 1900) % 10000,
                gmt->tm_hour % 100, gmt->tm_min % 100, gmt->tm_sec % 100);
}

void get_now_time_str(char *out, int32_t size, int32_t time_offset) {
  if (out == nullptr || size <= 0) return;
  time_t t = static_cast<time_t>(LOG_GET_TIME()) + time_offset;
  struct tm gmt;
  // 32 bytes meet qmt_rfc822_date's 30-byte minimum; the final snprintf then cuts to size - 1
  // characters.
  char date[32];
  if (gmtime_r(&t, &gmt) == nullptr) {
    out[0] = '\0';
    return;
  }
  qmt_rfc822_date(date, &gmt);
  std::snprintf(out, static_cast<size_t>(size), "%s", date);
}

void obx_log_format(int level, const char * /*file*/, int /*line*/, const char * /*function*/,
                    const char *fmt, ...) {
  // The level is mapped before the null check so that even the format-error line is logged at the
  // caller's level.
  const plat::LogLevel sink_level = kScale.LevelOf(level);
  if (fmt == nullptr) {
    plat::Log(sink_level, "producer", kLogFmtError);
    return;
  }
  char buf[kLogLineMax];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  // A negative result marks a formatting error. A result at or past the buffer size only means the
  // text was cut, so the length is taken with strlen below, not from n.
  if (n < 0) {
    plat::Log(sink_level, "producer", kLogFmtError);
    return;
  }
  size_t len = std::strlen(buf);
  while (len > 0 && buf[len - 1] == '\n') --len;
  plat::Log(sink_level, "producer", std::string_view(buf, len));
}

void obx_log_set_level(int level) { plat::SetLogThreshold(kScale.LevelOf(level)); }

// The threshold is converted back through the same scale, so obx_log_set_level followed by
// obx_log_get_level answers a value on this logger's scale.
int obx_log_get_level(void) { return kScale.ValueOf(plat::LogThreshold()); }

int qmt_log_init(void) { return 0; }
void qmt_log_destroy(void) {}

log_producer_result log_producer_env_init(void) {
  std::call_once(g_env_once, [] {
    g_env_result.store(qmt_log_init());
    g_env_inited.store(true);
  });
  // Every call answers from the result stored by the single init run.
  return g_env_result.load() == 0 ? LOG_PRODUCER_OK : LOG_PRODUCER_INVALID;
}

void log_producer_env_destroy(void) {
  // exchange clears the flag atomically, so two destroy calls cannot both reach qmt_log_destroy.
  if (g_env_inited.exchange(false)) qmt_log_destroy();
}

}  // extern "C"
