// tarvo::AddTrustedCAFile and tarvo::MapHost: the URL layer's extra trusted
// roots and host mapping, for hosts that reach a development collector.
#include "tarvo/url_loading.h"

#include "Platform/net/host_map.h"
#include "Platform/net/tls_trust.h"

namespace tarvo {

bool AddTrustedCAFile(const std::string& path) { return plat::AddTrustedCAFile(path); }

bool MapHost(const std::string& host, int port, const std::string& address, int address_port) {
  return plat::MapHost(host, port, address, address_port);
}

}  // namespace tarvo
