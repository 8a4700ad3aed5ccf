// TVKPageAddress reads the address of a page's resource item from its URL
// text as the request record reads a URL (plat::URL::URLWithString): the
// whole text, its path ("/" when it has none) and its host; when the text
// is no URL, the address and host are empty and the path is "/".
//
// Page agents report resources by their full http(s) URLs, written the way
// the URL parse gives their parts back unchanged. Such a URL is read in
// place (the parts are views of the text); any other text goes through the
// full parse.
//
// Thread safety: a value on one thread's stack; the text must outlive it.
#pragma once

#include <optional>
#include <string_view>

#include "Platform/net/url.h"

class TVKPageAddress {
 public:
  explicit TVKPageAddress(std::string_view text);
  TVKPageAddress(const TVKPageAddress&) = delete;
  TVKPageAddress& operator=(const TVKPageAddress&) = delete;

  std::string_view url() const { return url_; }
  std::string_view path() const { return path_; }
  std::string_view host() const { return host_; }
  // Whether the parts were read in place, without the full parse.
  bool readInPlace() const { return in_place_; }

 private:
  std::optional<plat::URL> parsed_;  // the full parse's URL, if it read one
  bool in_place_ = false;
  std::string_view url_;
  std::string_view path_ = "/";
  std::string_view host_;
};
