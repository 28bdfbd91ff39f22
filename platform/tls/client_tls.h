#pragma once
// Client TLS settings of the backend channels: the native roots and nothing else, no client
// certificate, the URL's host as server name, and ALPN "h2" that the server must select.

#include <openssl/ssl.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::tls {

// Made once at start-up; holds no certificate. Each channel turns it into a context of its
// own with make_client_context, which reads the roots at that moment.
struct ClientSettings {
  std::string alpn = "h2";
};

using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// A client context that trusts the native roots, verifies the peer and offers ALPN.
// Fails with "no native certs found" when the system has no root certificate.
std::expected<SslCtxPtr, std::string> make_client_context(const ClientSettings& settings);

// The name the server's certificate must match: a DNS name or an IP address literal
// (brackets of an IPv6 host removed).
struct ServerName {
  std::string name;
  bool is_ip = false;
};

// Checks a URL host as a TLS server name; fails with "invalid dns name" otherwise.
std::expected<ServerName, std::string> make_server_name(std::string_view host);

// Sets SNI (for DNS names) and host name or address verification on a new connection.
bool apply_server_name(SSL* ssl, const ServerName& name);

// True when the handshake selected exactly `protocol` through ALPN.
bool alpn_selected(SSL* ssl, std::string_view protocol);

}  // namespace velmora::tls
