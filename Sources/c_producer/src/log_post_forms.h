// The signed and the web-tracking request forms of the sender (beside the
// RUM form of log_api.h).
//
// Signed form: POST <scheme>project.endpoint/logstores/<logstore>/shards/lb
// (or /shards/route?key=<shard key> with mode 1), authenticated by
// "Authorization:LOG <access key id>:<base64 HMAC-SHA1 of the canonical
// string>" with Content-MD5 and an RFC 822 Date. Web-tracking form: POST
// <scheme>project.endpoint/logstores/<logstore>/track with the JSON body of
// log_webtracking.h and no credentials.
//
// The scheme is https when the options ask for it and always when a
// security token is sent: a token never travels over plain http. Neither
// the access key nor the token is ever written to a log line.
// Missing destination or credentials answer status 405 without calling the
// HTTP hook. Each answers a new result (post_log_result_destroy), or null
// only when memory is exhausted. Threads: any sender thread; the caller
// keeps every argument.
#ifndef TARVO_C_PRODUCER_LOG_POST_FORMS_H
#define TARVO_C_PRODUCER_LOG_POST_FORMS_H

#include <string>

#include "c_producer/src/log_api.h"
#include "c_producer/src/log_builder.h"
#include "c_producer/src/log_producer_config.h"

post_log_result *post_logs_from_lz4buf_with_config(log_producer_config *config, const char *endpoint,
                                                   const char *project, const char *logstore,
                                                   const char *access_key_id,
                                                   const char *access_key,
                                                   const char *security_token,
                                                   lz4_log_buf *buffer, log_post_option *option);
post_log_result *post_logs_from_lz4buf(const char *endpoint, const char *project,
                                       const char *logstore, const char *access_key_id,
                                       const char *access_key, const char *security_token,
                                       lz4_log_buf *buffer, log_post_option *option);
post_log_result *post_logs_from_lz4buf_webtracking(const char *endpoint, const char *project,
                                                   const char *logstore, lz4_log_buf *buffer,
                                                   log_post_option *option);

// The signed form's pieces, for its callers and tests: the resource path
// ("/logstores/<logstore>/shards/lb" or ".../shards/route?key=<key>") and
// the string to sign.
std::string log_signed_resource(const char *logstore, const log_post_option *option);
std::string log_signed_string_to_sign(const char *content_md5, const char *date,
                                      const char *security_token, uint64_t raw_length,
                                      int32_t compress_type, const std::string &resource);

#endif  // TARVO_C_PRODUCER_LOG_POST_FORMS_H
