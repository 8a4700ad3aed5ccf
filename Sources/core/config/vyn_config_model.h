/* The records of the configuration exchange: configuration entries, the
 * opaque token the collector hands out, configuration sets, and the request
 * and response messages. Plain structures owned by the native configuration
 * client; every string in them is a heap copy owned by the record, and every
 * *_free function accepts NULL.
 *
 * Thread safety: none of their own; a record is used by one thread at a
 * time (the client guards the shared current set). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/native/vyn_nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One configuration entry. version -1 means "none" in requests and "remove"
 * in answers; content is the JSON document, or NULL. */
typedef struct vyn_config_info {
  char* type;
  int64_t version;
  char* content;
} vyn_config_info;

/* The token the collector hands out and gets back: two numbers (-1 when
 * unknown) and a text (the client's IP address as the collector saw it). */
typedef struct vyn_config_opaque {
  int64_t first;
  int64_t second;
  char* text;
} vyn_config_opaque;

/* A configuration set: entries in order, a flag (1 when made by the client)
 * and the opaque token, or NULL. */
typedef struct vyn_config_base {
  vyn_config_info** configs;
  int32_t count;
  int32_t capacity;
  int64_t flag;
  vyn_config_opaque* opaque;
} vyn_config_base;

typedef struct vyn_config_attribute {
  char* name;
  char* value;
} vyn_config_attribute;

typedef struct vyn_config_request {
  vyn_config_base* config;  /* flag 1 */
  uint64_t seq_number;
  int32_t constant;         /* always 2 */
  char* instance_id;
  char* agent_type;
  vyn_config_attribute** attributes;
  int32_t attribute_count;
  int32_t attribute_capacity;
} vyn_config_request;

/* An answer of the collector. Only `config` is used by the client; the
 * other fields are kept as read (field 1 text, field 2 code and text,
 * field 3 number). */
typedef struct vyn_config_response {
  vyn_config_base* config;
  char* text;
  int32_t status_code;
  char* status_text;
  int64_t number;
} vyn_config_response;

/* NULL when `type` is NULL or an allocation fails. Copies both texts. */
vyn_config_info* vyn_config_info_new(const char* type, int64_t version, const char* content);
void vyn_config_info_free(vyn_config_info* info);

vyn_config_opaque* vyn_config_opaque_new(int64_t first, int64_t second);
/* A deep copy (NULL for NULL). */
vyn_config_opaque* vyn_config_opaque_copy(const vyn_config_opaque* opaque);
void vyn_config_opaque_free(vyn_config_opaque* opaque);

/* An empty set (flag 0, no opaque). */
vyn_config_base* vyn_config_base_new(void);
/* Appends a copied entry; the array grows in steps of four. Answers 0, or -1
 * for a NULL set or type or a failed allocation. */
VYN_NODISCARD int vyn_config_base_add_config_info(vyn_config_base* set, const char* type, int64_t version,
                                                  const char* content);
/* Replaces the set's opaque with a copy of `opaque`; NULL changes nothing. */
void vyn_config_base_set_opaque(vyn_config_base* set, const vyn_config_opaque* opaque);
/* Index of the first entry of `type`, or -1. */
int32_t vyn_config_base_find(const vyn_config_base* set, const char* type);
/* Removes entry `index`: the last entry moves into its place. */
void vyn_config_base_remove_at(vyn_config_base* set, int32_t index);
/* Frees every entry and the opaque, leaving an empty set (flag kept). */
void vyn_config_base_clear(vyn_config_base* set);
/* A deep copy (NULL for NULL or a failed allocation). */
vyn_config_base* vyn_config_base_copy(const vyn_config_base* set);
void vyn_config_base_free(vyn_config_base* set);

/* NULL when either text is NULL. */
vyn_config_attribute* vyn_config_attribute_new(const char* name, const char* value);
void vyn_config_attribute_free(vyn_config_attribute* attribute);

/* A request with an empty set of flag 1 and the constant 2. */
vyn_config_request* vyn_config_request_new(void);
/* Appends a copied attribute; ignored when either text is NULL. */
void vyn_config_request_add_attribute(vyn_config_request* request, const char* name, const char* value);
void vyn_config_request_free(vyn_config_request* request);

/* A response with an empty set of flag 1 and number -1. */
vyn_config_response* vyn_config_response_new(void);
void vyn_config_response_free(vyn_config_response* response);

#ifdef __cplusplus
}
#endif
