// Digests and encodings. See log_digest.h.
#include "c_producer/src/log_digest.h"

#include <mbedtls/base64.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>

#include <cstring>

namespace {

// Mbed TLS's SHA-1 descriptor, shared by the one-shot and incremental HMAC paths.
const mbedtls_md_info_t *Sha1Info() { return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1); }

// Frees the Mbed TLS context only when init got past mbedtls_md_init, and clears ready so that
// later calls on the same context answer -1 rather than free it twice.
void Free(log_hmac_sha1_ctx *ctx) {
  if (ctx->ready) mbedtls_md_free(&ctx->md);
  ctx->ready = 0;
}

}  // namespace

void md5_to_string(const char *bytes, size_t length, char *out) {
  static const char kHex[] = "0123456789ABCDEF";
  unsigned char digest[16];
  if (mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(bytes), length, digest) != 0) {
    // On a digest failure the digest is zeroed, so out still gets 32 hex digits (all '0') instead
    // of uninitialised bytes.
    std::memset(digest, 0, sizeof(digest));
  }
  // Each byte becomes two digits, high nibble first: 0x3F gives "3F".
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out[32] = '\0';
}

int log_sha1(void *dest, const void *message, uint32_t length_bits) {
  // Only whole bytes are digested; a null message is accepted only when its length is zero.
  if (dest == nullptr || (length_bits % 8) != 0 || (message == nullptr && length_bits > 0)) {
    return -1;
  }
  return mbedtls_sha1_ret(static_cast<const unsigned char *>(message), length_bits / 8,
                          static_cast<unsigned char *>(dest)) == 0
             ? 0
             : -1;
}

int log_hmac_sha1(void *dest, const void *key, uint32_t key_length_bits, const void *message,
                  uint32_t message_length_bits) {
  if (dest == nullptr || (key_length_bits % 8) != 0 || (message_length_bits % 8) != 0 ||
      (key == nullptr && key_length_bits > 0) || (message == nullptr && message_length_bits > 0)) {
    return -1;
  }
  return mbedtls_md_hmac(Sha1Info(), static_cast<const unsigned char *>(key), key_length_bits / 8,
                         static_cast<const unsigned char *>(message), message_length_bits / 8,
                         static_cast<unsigned char *>(dest)) == 0
             ? 0
             : -1;
}

int log_hmac_sha1_init(log_hmac_sha1_ctx *ctx, const void *key, uint32_t key_length_bits) {
  if (ctx == nullptr) return -1;
  // Cleared before the argument checks, so that after a rejected init the other functions refuse
  // the context.
  ctx->ready = 0;
  if ((key_length_bits % 8) != 0 || (key == nullptr && key_length_bits > 0)) return -1;
  mbedtls_md_init(&ctx->md);
  // Set before setup, so that a failing setup or start still frees what mbedtls_md_init prepared.
  ctx->ready = 1;
  if (mbedtls_md_setup(&ctx->md, Sha1Info(), 1) != 0 ||
      mbedtls_md_hmac_starts(&ctx->md, static_cast<const unsigned char *>(key),
                             key_length_bits / 8) != 0) {
    Free(ctx);
    return -1;
  }
  return 0;
}

int log_hmac_sha1_nextBlock(log_hmac_sha1_ctx *ctx, const void *block) {
  if (ctx == nullptr || !ctx->ready || block == nullptr) return -1;
  // Always one full block of LOG_SHA1_BLOCK_BITS / 8 = 64 bytes; a failed update frees the
  // context.
  if (mbedtls_md_hmac_update(&ctx->md, static_cast<const unsigned char *>(block),
                             LOG_SHA1_BLOCK_BITS / 8) != 0) {
    Free(ctx);
    return -1;
  }
  return 0;
}

int log_hmac_sha1_lastBlock(log_hmac_sha1_ctx *ctx, const void *block, uint16_t length_bits) {
  if (ctx == nullptr || !ctx->ready || (length_bits % 8) != 0 ||
      (block == nullptr && length_bits > 0)) {
    // Unlike nextBlock and final, a bad argument here also frees the context.
    if (ctx != nullptr) Free(ctx);
    return -1;
  }
  // An empty last block adds nothing; final then covers only the blocks fed before it.
  if (length_bits > 0 && mbedtls_md_hmac_update(&ctx->md, static_cast<const unsigned char *>(block),
                                                length_bits / 8) != 0) {
    Free(ctx);
    return -1;
  }
  return 0;
}

int log_hmac_sha1_final(void *dest, log_hmac_sha1_ctx *ctx) {
  if (ctx == nullptr || !ctx->ready) return -1;
  // A null dest answers -1 but still frees the context, so every call to final ends the context.
  int rc = dest != nullptr &&
                   mbedtls_md_hmac_finish(&ctx->md, static_cast<unsigned char *>(dest)) == 0
               ? 0
               : -1;
  Free(ctx);
  return rc;
}

int obx_base64_encode(const unsigned char *bytes, size_t length, char *out) {
  size_t written = 0;
  // Room for whole base64 groups plus the NUL: 5 bytes give 4 * ((5 + 2) / 3) + 1 = 9.
  const size_t room = 4 * ((length + 2) / 3) + 1;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out), room, &written, bytes,
                            length) != 0) {
    // On failure out becomes an empty string and the answer is 0, the same as for empty input.
    out[0] = '\0';
    return 0;
  }
  out[written] = '\0';  // also for no input, where nothing is written
  return static_cast<int>(written);
}

int signature_to_base64(const char *message, size_t message_length, const char *key,
                        size_t key_length, char *out) {
  // The 20-byte digest encodes to 4 * ((20 + 2) / 3) = 28 characters plus a NUL, which is where
  // the header's 29-byte minimum comes from.
  unsigned char digest[LOG_SHA1_HASH_BYTES];
  if (mbedtls_md_hmac(Sha1Info(), reinterpret_cast<const unsigned char *>(key), key_length,
                      reinterpret_cast<const unsigned char *>(message), message_length,
                      digest) != 0) {
    out[0] = '\0';
    return 0;
  }
  return obx_base64_encode(digest, sizeof(digest), out);
}
