// Signed and web-tracking request forms. See log_post_forms.h.
#include "c_producer/src/log_post_forms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "c_producer/src/log_digest.h"

namespace {

// Size of the array the inject hook may fill; a count it reports below 0 or above 50 is treated as
// no injection, so the built headers are sent instead.
constexpr int32_t kInjectedHeaderSlots = 50;

// Null and "" both count as missing, so a blank endpoint, key or token is handled exactly like an
// absent one.
bool Empty(const char *text) { return text == nullptr || text[0] == '\0'; }

// Answers a 405 result with the given message and an empty request id, without any HTTP call; if
// any of the three allocations fails it answers null, which keeps null meaning only that memory
// ran out.
post_log_result *Refuse(const char *message) {
  auto *result = static_cast<post_log_result *>(std::calloc(1, sizeof(post_log_result)));
  if (result == nullptr) return nullptr;
  result->statusCode = 405;
  result->errorMessage = log_sdsnew(message);
  result->requestID = log_sdsempty();
  if (result->errorMessage == nullptr || result->requestID == nullptr) {
    // The partly built result goes back through post_log_result_destroy, the same release the
    // caller uses, so a copy already made is not left behind.
    post_log_result_destroy(result);
    return nullptr;
  }
  return result;
}

const char *Scheme(const log_post_option *option, const char *security_token) {
  const bool https = (option != nullptr && option->using_https) || !Empty(security_token);
  return https ? "https://" : "http://";
}

// Posts with the headers (or what the inject hook puts in their place) and
// makes the result; `status_prefix` puts "status: <code>, " before the
// hook's message.
post_log_result *Post(log_producer_config *config, const std::string &url,
                      const std::vector<std::string> &header_texts, lz4_log_buf *buffer,
                      bool status_prefix) {
  // calloc zeroes the result, so errorMessage and requestID start null until they are copied
  // below.
  auto *result = static_cast<post_log_result *>(std::calloc(1, sizeof(post_log_result)));
  if (result == nullptr) return nullptr;
  std::vector<char *> headers;
  // The pointers borrow the strings' buffers, which stay alive in header_texts until the post
  // returns; the const_cast only fits the hook's char ** parameter.
  for (const std::string &h : header_texts) headers.push_back(const_cast<char *>(h.c_str()));
  char *injected[kInjectedHeaderSlots] = {};
  int32_t injected_count = 0;
  if (config != nullptr) {
    // The hook sees the built headers and may fill `injected`; when it reports 1 to 50 entries,
    // those replace the built headers rather than being added to them.
    log_http_inject_headers(config, headers.data(), static_cast<int32_t>(headers.size()), injected,
                            &injected_count);
    if (injected_count < 0 || injected_count > kInjectedHeaderSlots) injected_count = 0;
  }
  char **sent = injected_count > 0 ? injected : headers.data();
  const int32_t sent_count = injected_count > 0 ? injected_count : static_cast<int32_t>(headers.size());
  log_http_response response{};
  int32_t status =
      LOG_OS_HttpPost(url.c_str(), sent, sent_count, buffer->data, buffer->length, &response);
  // Injected headers go back to the hook only after the post has returned, and only when some were
  // actually sent.
  if (config != nullptr && injected_count > 0) {
    log_http_release_inject_headers(config, injected, injected_count);
  }
  result->statusCode = status;
  // For example status 403 with a response message "denied" gives "status: 403, denied"; without a
  // response message only the prefix is kept.
  if (status_prefix) {
    char prefix[48];
    std::snprintf(prefix, sizeof(prefix), "status: %d, ", static_cast<int>(status));
    result->errorMessage = log_sdsnew(prefix);
    if (result->errorMessage != nullptr && response.errorMessage != nullptr) {
      result->errorMessage = log_sdscat(result->errorMessage, response.errorMessage);
    }
  } else {
    result->errorMessage = log_sdsnew(response.errorMessage);
  }
  result->requestID = response.requestID ? log_sdsnew(response.requestID) : nullptr;
  // False when the message copy failed, or when the response had a request id whose copy failed; a
  // response with no request id is not a failure and leaves requestID null.
  const bool copied = result->errorMessage != nullptr &&
                      (response.requestID == nullptr || result->requestID != nullptr);
  // The response strings are freed in every case, after their copies, so the result never points
  // into them.
  std::free(response.errorMessage);
  std::free(response.requestID);
  if (!copied) {
    post_log_result_destroy(result);
    return nullptr;
  }
  return result;
}

}  // namespace

// Mode 1 with a non-empty shard key routes by key, anything else goes to the load balancer:
// logstore "app", mode 1, key "k1" gives "/logstores/app/shards/route?key=k1", while mode 1 with
// an empty key gives "/logstores/app/shards/lb".
std::string log_signed_resource(const char *logstore, const log_post_option *option) {
  std::string resource = "/logstores/";
  resource += logstore ? logstore : "";
  if (option != nullptr && option->mode == 1 && !Empty(option->shardKey)) {
    obx_debug_log("key hash: %s", option->shardKey);
    resource += "/shards/route?key=";
    resource += option->shardKey;
  } else {
    resource += "/shards/lb";
  }
  return resource;
}

std::string log_signed_string_to_sign(const char *content_md5, const char *date,
                                      const char *security_token, uint64_t raw_length,
                                      int32_t compress_type, const std::string &resource) {
  // Lines in order: method, MD5, content type, date, the x- headers, then the resource. The token
  // line appears only with a non-empty token, the lz4 line only for compress_type 1, matching the
  // headers built in post_logs_from_lz4buf_with_config. content_md5 and date are appended
  // directly, so neither may be null.
  std::string s = "POST\n";
  s += content_md5;
  s += "\napplication/x-protobuf\n";
  s += date;
  s += "\n";
  if (!Empty(security_token)) {
    s += "x-pmr-security-token:";
    s += security_token;
    s += "\n";
  }
  s += "x-log-apiversion:0.6.0\n";
  s += "x-log-bodyrawsize:" + std::to_string(raw_length) + "\n";
  if (compress_type == 1) s += "x-log-compresstype:lz4\n";
  s += "x-log-signaturemethod:hmac-sha1\n";
  s += resource;
  return s;
}

post_log_result *post_logs_from_lz4buf_with_config(log_producer_config *config, const char *endpoint,
                                                   const char *project, const char *logstore,
                                                   const char *access_key_id,
                                                   const char *access_key,
                                                   const char *security_token,
                                                   lz4_log_buf *buffer, log_post_option *option) {
  obx_debug_log("start post_logs_from_lz4buf.");
  // Destination is checked before credentials, so a call missing both is refused with the
  // destination message.
  if (Empty(endpoint) || Empty(project) || Empty(logstore) || buffer == nullptr) {
    return Refuse("Invalid producer config destination params");
  }
  if (Empty(access_key_id) || Empty(access_key)) {
    return Refuse("Invalid producer config authority params");
  }
  // String and vector growth below can throw bad_alloc; the catch turns it into null rather than
  // letting it cross this C-style interface.
  try {
    const int32_t compress_type = option ? option->compress_type : 0;
    const std::string resource = log_signed_resource(logstore, option);
    const std::string url =
        std::string(Scheme(option, security_token)) + project + "." + endpoint + resource;
    char date[64];
    // The date is shifted by the option's ntp_time_offset, or by 0 without options.
    get_now_time_str(date, sizeof(date), option ? option->ntp_time_offset : 0);
    char md5[33];
    // The digest covers the body as sent, buffer->length bytes, not the raw size.
    md5_to_string(reinterpret_cast<const char *>(buffer->data), buffer->length, md5);

    const std::string to_sign = log_signed_string_to_sign(md5, date, security_token,
                                                          buffer->raw_length, compress_type, resource);
    char signature[64];
    // A zero return from the signer is refused as an authority problem with status 405, not
    // answered with null.
    if (signature_to_base64(to_sign.data(), to_sign.size(), access_key, std::strlen(access_key),
                            signature) == 0) {
      return Refuse("Invalid producer config authority params");
    }

    std::vector<std::string> headers;
    headers.emplace_back("Content-Type:application/x-protobuf");
    headers.emplace_back("x-log-apiversion:0.6.0");
    if (compress_type == 1) headers.emplace_back("x-log-compresstype:lz4");
    if (!Empty(security_token)) headers.emplace_back(std::string("x-pmr-security-token:") + security_token);
    headers.emplace_back("x-log-signaturemethod:hmac-sha1");
    headers.emplace_back(std::string("Date:") + date);
    headers.emplace_back(std::string("Content-MD5:") + md5);
    // Content-Length is the length actually sent; x-log-bodyrawsize is raw_length, the same value
    // the string to sign carries.
    headers.emplace_back("Content-Length:" + std::to_string(buffer->length));
    headers.emplace_back("x-log-bodyrawsize:" + std::to_string(buffer->raw_length));
    headers.emplace_back(std::string("Host:") + project + "." + endpoint);
    headers.emplace_back(std::string("Authorization:LOG ") + access_key_id + ":" + signature);
    // True: the signed form's error messages start with "status: <code>, ".
    return Post(config, url, headers, buffer, true);
  } catch (...) {
    return nullptr;  // out of memory
  }
}

post_log_result *post_logs_from_lz4buf(const char *endpoint, const char *project,
                                       const char *logstore, const char *access_key_id,
                                       const char *access_key, const char *security_token,
                                       lz4_log_buf *buffer, log_post_option *option) {
  // A null config means Post skips the inject hook entirely.
  return post_logs_from_lz4buf_with_config(nullptr, endpoint, project, logstore, access_key_id,
                                           access_key, security_token, buffer, option);
}

post_log_result *post_logs_from_lz4buf_webtracking(const char *endpoint, const char *project,
                                                   const char *logstore, lz4_log_buf *buffer,
                                                   log_post_option *option) {
  obx_debug_log("post_logs_from_lz4buf_webtracking start.");
  if (Empty(endpoint) || Empty(project) || Empty(logstore) || buffer == nullptr) {
    return Refuse("Invalid producer config destination params");
  }
  try {
    // No credentials and no token here, so Scheme gets null and https comes only from the option.
    const std::string url = std::string(Scheme(option, nullptr)) + project + "." + endpoint +
                            "/logstores/" + logstore + "/track";
    std::vector<std::string> headers;
    headers.emplace_back("x-log-apiversion:0.6.0");
    if (option != nullptr && option->compress_type == 1) headers.emplace_back("x-log-compresstype:lz4");
    headers.emplace_back("x-log-bodyrawsize:" + std::to_string(buffer->raw_length));
    obx_debug_log("post_logs_from_lz4buf_webtracking, start LOG_OS_HttpPost.");
    // Null config and no prefix: the response message is kept as is and no headers are injected.
    post_log_result *result = Post(nullptr, url, headers, buffer, false);
    obx_debug_log("post_logs_from_lz4buf_webtracking, LOG_OS_HttpPost res: %d.",
                  result ? static_cast<int>(result->statusCode) : 0);
    return result;
  } catch (...) {
    return nullptr;
  }
}
