/* Plain functions over the loader's image list and the images' ELF program
 * headers. None of them allocates; paths and UUID pointers are borrowed from
 * the loaded images and stay valid while the image stays loaded.
 * Thread safety: callable from any thread.
 * C hosts define _GNU_SOURCE before their first system header: Dl_info
 * (tarvo_dl_dladdr) is a GNU extension of <dlfcn.h>. */
#pragma once

#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>

#include "tarvo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One loaded image, filled by tarvo_dl_getBinaryImageForHeader. */
typedef struct TarvoBinaryImage {
  uintptr_t address;       /* the image's ELF header in memory */
  uint64_t vmAddress;      /* link-time address of the text range */
  uint64_t size;           /* size of the text range (header to end of code) */
  const char* name;        /* file path, borrowed from the loader */
  const uint8_t* uuid;     /* first 16 bytes of the GNU build id, or NULL */
  int32_t cpuType;         /* e_machine */
  int32_t cpuSubType;      /* 0: ELF has no sub-type */
  uint64_t majorVersion;   /* ELF images carry no dylib version: 0 */
  uint64_t minorVersion;
  uint64_t revisionVersion;
  const char* crashInfoMessage;  /* left NULL */
  const char* crashInfoMessage2; /* left NULL */
} TarvoBinaryImage;

TARVO_EXPORT uint32_t tarvo_dl_imageCount(void);
/* Index of the first image whose path equals `image_name` (exact) or
 * contains it; UINT32_MAX when the name is NULL or nothing matches. */
TARVO_EXPORT uint32_t tarvo_dl_imageNamed(const char* image_name, bool exact_match);
/* The 16 UUID bytes of that image, NULL when not found or without build id. */
TARVO_EXPORT const uint8_t* tarvo_dl_imageUUID(const char* image_name, bool exact_match);
/* Address of the first program header of an ELF image, 0 for anything that
 * is not an ELF header. */
TARVO_EXPORT uintptr_t tarvo_first_cmd_after_header(const void* header);
TARVO_EXPORT bool tarvo_dl_getBinaryImage(int index, TarvoBinaryImage* buffer);
TARVO_EXPORT bool tarvo_dl_getBinaryImageForHeader(const void* header_ptr, const char* image_name,
                                                   TarvoBinaryImage* buffer);
/* Writes 36 upper-case characters (8-4-4-4-12) and a NUL into `out` (at
 * least 37 bytes). */
TARVO_EXPORT void tarvo_dl_convertBinaryImageUUID(const uint8_t* uuid_bytes, char* out);
/* Fills `info` for the image segment that contains `address`: true when one
 * does (the symbol fields may stay NULL), false otherwise. */
TARVO_EXPORT bool tarvo_dl_dladdr(uintptr_t address, Dl_info* info);

#ifdef __cplusplus
}
#endif
