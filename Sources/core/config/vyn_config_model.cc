/*
 * Builds and frees the exchange records. Each record is calloc'd, so its unset pointers start
 * NULL. Each text is a strdup copy. When an allocation fails partway, the constructor frees what
 * it built and answers NULL or -1. Sets and requests keep arrays of pointers, with count for used
 * slots and capacity for allocated slots, grown by Reserve. Copies are rebuilt through the same
 * constructors, and freeing a set goes through clear.
 */
#include "core/config/vyn_config_model.h"

#include <stdlib.h>
#include <string.h>

namespace {

// NULL stays NULL, so callers tell an absent text from a failed copy by checking the source, as
// vyn_config_info_new does.
char* CopyText(const char* text) { return text == nullptr ? nullptr : strdup(text); }

// Grows an array of pointers in steps of four; false when it cannot.
template <typename T>
bool Reserve(T*** items, int32_t count, int32_t* capacity) {
  // Grows only when full. For example, count 4 and capacity 4 becomes capacity 8, while count 3
  // and capacity 4 returns at once.
  if (count < *capacity) return true;
  // Keeps capacity + 4 within int32_t.
  if (*capacity > INT32_MAX - 4) return false;
  int32_t grown = *capacity + 4;
  // The first call has *items NULL, so realloc allocates. On failure the old array and capacity
  // are left untouched.
  void* p = realloc(*items, sizeof(T*) * static_cast<size_t>(grown));
  if (p == nullptr) return false;
  *items = static_cast<T**>(p);
  *capacity = grown;
  return true;
}

}  // namespace

extern "C" {

vyn_config_info* vyn_config_info_new(const char* type, int64_t version, const char* content) {
  if (type == nullptr) return nullptr;
  auto* info = static_cast<vyn_config_info*>(calloc(1, sizeof(vyn_config_info)));
  if (info == nullptr) return nullptr;
  info->type = CopyText(type);
  info->version = version;
  info->content = CopyText(content);
  // NULL content is allowed and stays NULL; only a failed copy of non-NULL content fails. The
  // zeroed calloc lets vyn_config_info_free release a half-built entry.
  if (info->type == nullptr || (content != nullptr && info->content == nullptr)) {
    vyn_config_info_free(info);
    return nullptr;
  }
  return info;
}

void vyn_config_info_free(vyn_config_info* info) {
  if (info == nullptr) return;
  free(info->type);
  free(info->content);
  free(info);
}

vyn_config_opaque* vyn_config_opaque_new(int64_t first, int64_t second) {
  auto* opaque = static_cast<vyn_config_opaque*>(calloc(1, sizeof(vyn_config_opaque)));
  if (opaque == nullptr) return nullptr;
  opaque->first = first;
  opaque->second = second;
  return opaque;
}

vyn_config_opaque* vyn_config_opaque_copy(const vyn_config_opaque* opaque) {
  if (opaque == nullptr) return nullptr;
  vyn_config_opaque* copy = vyn_config_opaque_new(opaque->first, opaque->second);
  if (copy == nullptr) return nullptr;
  // Without a source text, the copy's text stays NULL from calloc.
  if (opaque->text != nullptr && (copy->text = strdup(opaque->text)) == nullptr) {
    free(copy);
    return nullptr;
  }
  return copy;
}

void vyn_config_opaque_free(vyn_config_opaque* opaque) {
  if (opaque == nullptr) return;
  free(opaque->text);
  free(opaque);
}

vyn_config_base* vyn_config_base_new(void) {
  return static_cast<vyn_config_base*>(calloc(1, sizeof(vyn_config_base)));
}

int vyn_config_base_add_config_info(vyn_config_base* set, const char* type, int64_t version,
                                    const char* content) {
  if (set == nullptr || type == nullptr) return -1;
  // The slot is reserved before the entry is built, so a failed grow leaves nothing to free. If
  // the entry then fails, only spare capacity remains.
  if (!Reserve(&set->configs, set->count, &set->capacity)) return -1;
  vyn_config_info* info = vyn_config_info_new(type, version, content);
  if (info == nullptr) return -1;
  set->configs[set->count++] = info;
  return 0;
}

void vyn_config_base_set_opaque(vyn_config_base* set, const vyn_config_opaque* opaque) {
  // Passing the set's own opaque changes nothing.
  if (set == nullptr || opaque == nullptr || set->opaque == opaque) return;
  vyn_config_opaque* copy = vyn_config_opaque_copy(opaque);
  // The copy is made before the old opaque is freed, so a failed copy keeps the old one.
  if (copy == nullptr) return;
  vyn_config_opaque_free(set->opaque);
  set->opaque = copy;
}

int32_t vyn_config_base_find(const vyn_config_base* set, const char* type) {
  if (set == nullptr || type == nullptr) return -1;
  for (int32_t i = 0; i < set->count; ++i) {
    // Types are never NULL, because entries come only from vyn_config_info_new. With duplicates,
    // the lowest index wins.
    if (strcmp(set->configs[i]->type, type) == 0) return i;
  }
  return -1;
}

void vyn_config_base_remove_at(vyn_config_base* set, int32_t index) {
  if (set == nullptr || index < 0 || index >= set->count) return;
  vyn_config_info_free(set->configs[index]);
  // Order is not kept. With 3 entries, removing index 0 moves entry 2 into slot 0. Removing the
  // last index copies it onto itself, then clears the slot.
  set->configs[index] = set->configs[set->count - 1];
  set->configs[set->count - 1] = nullptr;
  --set->count;
}

void vyn_config_base_clear(vyn_config_base* set) {
  if (set == nullptr) return;
  for (int32_t i = 0; i < set->count; ++i) vyn_config_info_free(set->configs[i]);
  // The array itself is released, so the next add starts again from capacity 0.
  free(set->configs);
  set->configs = nullptr;
  set->count = 0;
  set->capacity = 0;
  vyn_config_opaque_free(set->opaque);
  set->opaque = nullptr;
}

vyn_config_base* vyn_config_base_copy(const vyn_config_base* set) {
  if (set == nullptr) return nullptr;
  vyn_config_base* copy = vyn_config_base_new();
  if (copy == nullptr) return nullptr;
  // Entries are re-added in order, so indexes match the source. Capacity grows anew in steps of
  // four.
  copy->flag = set->flag;
  for (int32_t i = 0; i < set->count; ++i) {
    const vyn_config_info* e = set->configs[i];
    if (vyn_config_base_add_config_info(copy, e->type, e->version, e->content) != 0) {
      vyn_config_base_free(copy);
      return nullptr;
    }
  }
  if (set->opaque != nullptr) {
    copy->opaque = vyn_config_opaque_copy(set->opaque);
    if (copy->opaque == nullptr) {
      vyn_config_base_free(copy);
      return nullptr;
    }
  }
  return copy;
}

void vyn_config_base_free(vyn_config_base* set) {
  if (set == nullptr) return;
  vyn_config_base_clear(set);
  free(set);
}

vyn_config_attribute* vyn_config_attribute_new(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return nullptr;
  auto* attribute = static_cast<vyn_config_attribute*>(calloc(1, sizeof(vyn_config_attribute)));
  if (attribute == nullptr) return nullptr;
  // Both copies are tried before the check; the zeroed record lets free release whichever
  // succeeded.
  attribute->name = strdup(name);
  attribute->value = strdup(value);
  if (attribute->name == nullptr || attribute->value == nullptr) {
    vyn_config_attribute_free(attribute);
    return nullptr;
  }
  return attribute;
}

void vyn_config_attribute_free(vyn_config_attribute* attribute) {
  if (attribute == nullptr) return;
  free(attribute->name);
  free(attribute->value);
  free(attribute);
}

vyn_config_request* vyn_config_request_new(void) {
  auto* request = static_cast<vyn_config_request*>(calloc(1, sizeof(vyn_config_request)));
  if (request == nullptr) return nullptr;
  request->config = vyn_config_base_new();
  if (request->config == nullptr) {
    free(request);
    return nullptr;
  }
  // instance_id and agent_type stay NULL until the caller sets them.
  request->config->flag = 1;
  request->constant = 2;
  return request;
}

void vyn_config_request_add_attribute(vyn_config_request* request, const char* name, const char* value) {
  if (request == nullptr || name == nullptr || value == nullptr) return;
  // A failed grow or copy drops the attribute without any signal to the caller.
  if (!Reserve(&request->attributes, request->attribute_count, &request->attribute_capacity)) return;
  vyn_config_attribute* attribute = vyn_config_attribute_new(name, value);
  if (attribute == nullptr) return;
  request->attributes[request->attribute_count++] = attribute;
}

void vyn_config_request_free(vyn_config_request* request) {
  if (request == nullptr) return;
  vyn_config_base_free(request->config);
  free(request->instance_id);
  free(request->agent_type);
  // Each attribute is freed before the pointer array that holds them.
  for (int32_t i = 0; i < request->attribute_count; ++i) vyn_config_attribute_free(request->attributes[i]);
  free(request->attributes);
  free(request);
}

vyn_config_response* vyn_config_response_new(void) {
  auto* response = static_cast<vyn_config_response*>(calloc(1, sizeof(vyn_config_response)));
  if (response == nullptr) return nullptr;
  response->config = vyn_config_base_new();
  if (response->config == nullptr) {
    free(response);
    return nullptr;
  }
  response->config->flag = 1;
  // Starts at -1 rather than the 0 that calloc gave.
  response->number = -1;
  return response;
}

void vyn_config_response_free(vyn_config_response* response) {
  if (response == nullptr) return;
  vyn_config_base_free(response->config);
  free(response->text);
  free(response->status_text);
  free(response);
}

}  // extern "C"
