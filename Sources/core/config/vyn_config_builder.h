/* Protocol Buffers wire encoding of the configuration exchange, written and
 * read by hand: the request the client posts, the collector's answer, and
 * the configuration set as stored in the cache file ("config.dat").
 *
 * Writers take the buffer's capacity and answer 0 when the encoding does
 * not fit (nothing partial is ever reported as a length). Readers take the
 * number of bytes available and never read past them: a field that would
 * run past the end, a length that does not fit in 32 bits, a varint longer
 * than ten bytes or an unknown wire type stops parsing. The cache reader
 * keeps the entries read completely before it; an answer is rejected whole.
 *
 * Thread safety: pure functions over caller-owned records. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/config/vyn_config_model.h"
#include "core/native/vyn_nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes `request` into `buffer` (capacity bytes); answers the encoded
 * length, or 0 when it does not fit or the request is NULL. */
size_t vyn_config_pack_request(const vyn_config_request* request, uint8_t* buffer, size_t capacity);

/* Reads an answer into `response`'s set and fields. Answers 0 for a NULL or
 * empty buffer, a NULL response, a first byte other than 0x0A, or an answer
 * that cannot be read to its end (shorter than a length it declares, a
 * length over 32 bits, a malformed field): then the set is left without
 * entries or opaque. Else 1. */
VYN_NODISCARD int vyn_config_parse_response(const uint8_t* bytes, size_t length, vyn_config_response* response);

/* Encodes a configuration set as the cache file holds it; answers the
 * length, or 0 when it does not fit or the set is NULL. An empty set
 * without opaque encodes to 0 bytes. */
size_t vyn_config_pack_config_model(const vyn_config_base* set, uint8_t* buffer, size_t capacity);

/* Writes one entry's fields (type, version, content when present) at
 * `cursor`; answers the bytes written, or 0 when they do not fit. */
size_t vyn_config_builder_write_config(const vyn_config_info* entry, uint8_t* cursor, size_t capacity);

/* Reads a cache file's bytes into `set`: field 5 entries, then a field 8
 * opaque. Answers 0 for NULL or empty input and when not a single entry or
 * opaque could be read; else 1. */
VYN_NODISCARD int vyn_config_parse_config_model(const uint8_t* bytes, size_t length, vyn_config_base* set);

/* One entry (the bytes after a field 5 tag, starting with its length) into
 * `set`: the entry is taken when its content is read, with the type and
 * version read before it. Answers the bytes consumed, or 0 when parsing must
 * stop (what was taken stays in `set`). */
size_t vyn_config_parse_config(const uint8_t* bytes, size_t available, vyn_config_base* set);
/* One opaque (after a field 8 tag, starting with its length) into `set`;
 * answers the bytes consumed, or 0 when it could not be read. */
size_t vyn_config_parse_opaque(const uint8_t* bytes, size_t available, vyn_config_base* set);

/* A length-prefixed text: answers the bytes consumed and a new
 * NUL-terminated copy in *out, or 0 (and *out NULL) when its length does
 * not fit in 32 bits, it runs past `available` or memory fails. */
size_t vyn_proto__read_char_from_buf(const uint8_t* bytes, size_t available, char** out);
/* A varint of up to ten bytes: answers the bytes consumed, or 0 when it is
 * longer than ten bytes or runs past `available`. */
size_t vyn_proto__read_uint64_from_buf(const uint8_t* bytes, size_t available, uint64_t* out);

#ifdef __cplusplus
}
#endif
