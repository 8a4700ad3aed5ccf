/*
 * Turns the main image's build-id text into an upper-case, dash-grouped UUID string, computed once
 * on first call and kept for the life of the process.
 */
#include "monitor/memory/TVKZarnAppUUID.h"

#include <mutex>
#include <string>

#include "Platform/foundation/no_destructor.h"
#include "Platform/loader/loader.h"

namespace {

std::string UuidText(const std::string& hex) {
  // Fewer than 32 digits come back unchanged; otherwise only the first 32 are used, grouped
  // 8-4-4-4-12 with a–f upper-cased.
  if (hex.size() < 32) return hex;
  std::string text;
  for (size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text.push_back('-');
    char c = hex[i];
    text.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return text;
}

}  // namespace

const char* app_uuid(void) {
  static std::once_flag once;
  static plat::NoDestructor<std::string> text;
  std::call_once(once, [] { *text = UuidText(plat::loader::MainImageBuildIdText()); });
  return text->c_str();
}
