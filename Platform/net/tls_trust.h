// TLS trust of the URL loading layer. Peer and host name verification are
// always on and cannot be turned off. The trusted roots are:
//   - the system bundle (libcurl's default CA file), or the file named by
//     the SSL_CERT_FILE environment variable when set, and the folder named
//     by SSL_CERT_DIR when set (the way OpenSSL programs read them);
//   - plus every file given to AddTrustedCAFile(): its certificates are
//     added to the roots of each new TLS connection, never replacing them.
//
// Thread safety: every function may be called from any thread; changes
// apply to connections made afterwards.
#pragma once

#include <string>
#include <vector>

namespace tarvo::plat {

// Adds the PEM certificates of `path` to the trusted roots. Answers false
// (and changes nothing) when the file cannot be read or holds no
// certificate. Adding the same path twice keeps one entry.
bool AddTrustedCAFile(const std::string& path);
// Forgets every file added with AddTrustedCAFile().
void ClearTrustedCAFiles();
// The files added so far, in order.
std::vector<std::string> TrustedCAFiles();

}  // namespace tarvo::plat
