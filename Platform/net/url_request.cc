/*
 * Gives every default-made response one shared empty representation, and reads Content-Length as a
 * non-negative count, or -1.
 */
#include "Platform/net/url_request.h"

#include <cstdlib>

#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {

const HTTPURLResponse::Rep& HTTPURLResponse::EmptyRep() {
  static const NoDestructor<Rep> empty;
  return *empty;
}

long long HTTPURLResponse::expectedContentLength() const {
  std::optional<std::string> text = rep().headers.Get("Content-Length");
  if (!text || text->empty()) return -1;
  char* end = nullptr;
  long long value = std::strtoll(text->c_str(), &end, 10);
  // Trailing text such as "12abc", or a negative value, counts as no length.
  if (end == nullptr || *end != '\0' || value < 0) return -1;
  return value;
}

}  // namespace tarvo::plat
