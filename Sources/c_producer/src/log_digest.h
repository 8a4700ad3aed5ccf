// Digests and encodings of the signed request form: MD5 as upper-case hex,
// SHA-1, HMAC-SHA1 and base64. The digests are Mbed TLS's; these functions
// only adapt them to the forms' buffers.
//
// Thread safety: every function is reentrant; the incremental HMAC context
// belongs to its caller. Nothing here allocates on the heap.
#ifndef TARVO_C_PRODUCER_LOG_DIGEST_H
#define TARVO_C_PRODUCER_LOG_DIGEST_H

#include <mbedtls/md.h>

#include <stddef.h>
#include <stdint.h>

#define LOG_SHA1_HASH_BYTES 20
#define LOG_SHA1_BLOCK_BITS 512

// The MD5 of `length` bytes as 32 upper-case hex digits and a NUL in out[33].
void md5_to_string(const char *bytes, size_t length, char *out);
// SHA-1 of `length_bits` bits (a multiple of 8) of `message` into dest[20].
// 0, or -1 when the length is not whole bytes or the digest failed.
int log_sha1(void *dest, const void *message, uint32_t length_bits);
// HMAC-SHA1 of a message with a key, both lengths in bits (multiples of 8),
// into dest[20]. 0, or -1.
int log_hmac_sha1(void *dest, const void *key, uint32_t key_length_bits, const void *message,
                  uint32_t message_length_bits);

// Incremental HMAC-SHA1: init with the key, feed whole 64-byte blocks with
// nextBlock, the rest with lastBlock (bits), then final writes dest[20] and
// frees the context. Each answers 0, or -1 (the context is then freed).
typedef struct _log_hmac_sha1_ctx {
  mbedtls_md_context_t md;
  int ready;
} log_hmac_sha1_ctx;
int log_hmac_sha1_init(log_hmac_sha1_ctx *ctx, const void *key, uint32_t key_length_bits);
int log_hmac_sha1_nextBlock(log_hmac_sha1_ctx *ctx, const void *block);
int log_hmac_sha1_lastBlock(log_hmac_sha1_ctx *ctx, const void *block, uint16_t length_bits);
int log_hmac_sha1_final(void *dest, log_hmac_sha1_ctx *ctx);

// Standard base64 with "=" padding of `length` bytes into out (room for
// 4 * ((length + 2) / 3) + 1 bytes); answers the text's length.
int obx_base64_encode(const unsigned char *bytes, size_t length, char *out);
// The base64 of HMAC-SHA1(key, message) into out (at least 29 bytes);
// answers the text's length, or 0 when the digest failed.
int signature_to_base64(const char *message, size_t message_length, const char *key,
                        size_t key_length, char *out);

#endif  // TARVO_C_PRODUCER_LOG_DIGEST_H
