/*
 * Builds the client side of a TLS connection in steps around the handshake. A context is made
 * first, then the URL host is checked and turned into a ServerName, which must be applied to the
 * SSL object before the handshake starts. Once the handshake is done, the selected ALPN protocol
 * can be compared with the wanted one.
 */
#include "platform/tls/client_tls.h"

#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cctype>

#include "platform/tls/root_certs.h"

namespace velmora::tls {

std::expected<SslCtxPtr, std::string> make_client_context(const ClientSettings& settings) {
  auto roots = load_native_roots();
  if (!roots) return std::unexpected(roots.error());

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(std::string("could not create the TLS context"));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // The store takes its own reference to each certificate, so the roots may be freed when this
  // function returns.
  for (const auto& cert : *roots) X509_STORE_add_cert(store, cert.get());  // duplicates are fine
  // OpenSSL clients do not verify by default; with this flag a chain that fails verification
  // aborts the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  std::string wire;
  // ALPN lists use a one-byte length before each name: "h2" becomes 02 68 32. The name must
  // therefore fit in 255 bytes.
  wire.push_back(static_cast<char>(settings.alpn.size()));
  wire += settings.alpn;
  // Returns 0 on success, the reverse of most OpenSSL calls.
  if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
    return std::unexpected(std::string("could not set the ALPN protocols"));
  }
  return ctx;
}

namespace {

// A DNS name as TLS accepts it: dot-separated labels of letters, digits, '-' and '_',
// none empty (a single trailing dot aside), none starting or ending with '-', at most 63
// bytes each and 253 in all; the last label not all digits.
bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  std::string_view last;
  // The bound is inclusive so that an empty last label is seen: "a.." loses one dot, and the round
  // starting at 2, the size of "a.", finds an empty label and fails.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    last = label;
    start = dot + 1;
  }
  for (char c : last) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

}  // namespace

std::expected<ServerName, std::string> make_server_name(std::string_view host) {
  std::string bare(host);
  unsigned char buf[16];
  // Brackets are accepted around an IPv6 literal only, so "[example]" fails without being tried as
  // a DNS name.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
    if (inet_pton(AF_INET6, bare.c_str(), buf) == 1) return ServerName{bare, true};
    return std::unexpected(std::string("invalid dns name"));
  }
  if (inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1) {
    return ServerName{bare, true};
  }
  if (!valid_dns_name(bare)) return std::unexpected(std::string("invalid dns name"));
  return ServerName{bare, false};
}

bool apply_server_name(SSL* ssl, const ServerName& name) {
  if (name.is_ip) {
    // SNI carries DNS names only, so an address is set just for matching against the certificate.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.name.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, name.name.c_str()) == 1 &&
         SSL_set1_host(ssl, name.name.c_str()) == 1;
}

bool alpn_selected(SSL* ssl, std::string_view protocol) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  // The protocol is not NUL-terminated, hence the length; data stays null when nothing was
  // negotiated.
  return data != nullptr && std::string_view(reinterpret_cast<const char*>(data), len) == protocol;
}

}  // namespace velmora::tls
