#pragma once
// The operating system's trust roots: the file and directory named by SSL_CERT_FILE and
// SSL_CERT_DIR when either variable is set, otherwise the system bundle in its usual places.

#include <openssl/x509.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tls {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Where root certificates are looked for.
struct RootSources {
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
};

// SSL_CERT_FILE / SSL_CERT_DIR when either is set; otherwise the first system bundle found
// (and, without any bundle file, the first system certificate directory).
RootSources native_root_sources();

// Every certificate in the sources. Unreadable files and blocks that do not parse are left
// out silently: only the total matters.
std::vector<X509Ptr> read_root_certs(const RootSources& sources);

// The native roots, or "no native certs found" when not a single certificate was read.
std::expected<std::vector<X509Ptr>, std::string> load_native_roots();

}  // namespace velmora::tls
