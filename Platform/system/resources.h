// The library's own resources (Resources/), compiled into the program so the
// library needs no files beside it. Look one up by name and type, the way a
// bundle resource is found: BundleResource("Config", "json") answers the
// bytes of Resources/Config.json.
//
// Thread safety: the resources are constant; callable from any thread.
#pragma once

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>

#include "Platform/system/embedded_resource.h"

namespace tarvo::plat {

// The bytes of resource "<name>.<type>" (just "<name>" when `type` is
// empty); nullopt when the library has no such resource.
std::optional<std::string> BundleResource(std::string_view name, std::string_view type);

// Test only: makes BundleResource(name, type) answer `content` (nullopt:
// as if the library had no such resource) until cleared.
void SetBundleResourceOverrideForTesting(std::string_view name, std::string_view type,
                                         std::optional<std::string> content);
void ClearBundleResourceOverridesForTesting();

// The same lookup in any embedded table (the library's or a test's own).
std::optional<std::string> FindEmbeddedResource(const tarvo_embedded_resource* table,
                                                size_t count, std::string_view name,
                                                std::string_view type);

}  // namespace tarvo::plat
