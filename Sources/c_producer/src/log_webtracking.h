// The web-tracking body: an encoded log group turned into one JSON document
//   {"__topic__":..,"__source__":..,"__logs__":[{"__time__":T,"k":"v",..},..],
//    "__tags__":{"k":"v",..}}
// with every key and value escaped (escape_json), no spaces.
//
// Input comes from upload buffers, which may have been replayed from disk:
// every varint and length is checked against the end of the input, and
// anything malformed answers "not a log group" instead of reading past it.
// Thread safety: every function is reentrant.
#ifndef TARVO_C_PRODUCER_LOG_WEBTRACKING_H
#define TARVO_C_PRODUCER_LOG_WEBTRACKING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "c_producer/src/log_builder.h"

// Escapes text for a JSON string: \b \t \n \f \r as such, '"' and '\' with
// a backslash, other bytes below 32 as \u00XX (upper-case hex); every other
// byte, 128 and above included, stays as it is.
std::string escape_json(std::string_view text);
// Appends "\"key\":\"value\"" (both escaped) and, with `comma`, a ','.
void put_kv(std::string *out, std::string_view key, std::string_view value, bool comma);
// Drops one trailing ',' of out, if any.
void remove_comma(std::string *out);

// Reads a varint of at most 5 bytes (32 bits) at *p, not past end; moves *p
// behind it. false when it runs past end or is longer.
bool read_length_from_pb(const unsigned char **p, const unsigned char *end, uint32_t *value);
// Reads a length-delimited field body at *p into *out (a view of the
// input); false when the length runs past end.
bool read_chars_from_pb(const unsigned char **p, const unsigned char *end, std::string_view *out);

// Converts an encoded LogGroup into its JSON; *out gets a malloc'd copy
// (owned by the caller). Answers the JSON length, or 0 (and *out null) when
// the input is not a well-formed log group or a log's time is not in the
// five-byte form.
size_t serialize_pb_buffer_to_webtracking(const char *pb, size_t length, char **out);
// The JSON text of an encoded LogGroup into *json; false as above.
bool log_group_to_webtracking_json(const char *pb, size_t length, std::string *json);

// Converts an upload buffer (an LZ4 block when `compressed`, else plain)
// into a new buffer with the JSON (compressed the same way), whose
// raw_length is the JSON's length. 0 and *out (owned by the caller), or -1
// with *out null: the caller then posts the buffer as it is.
int pb_to_webtracking(lz4_log_buf *buffer, lz4_log_buf **out, int compressed);

#endif  // TARVO_C_PRODUCER_LOG_WEBTRACKING_H
