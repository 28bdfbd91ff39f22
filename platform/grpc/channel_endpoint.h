#pragma once
// Where a channel connects and how: the parsed URL, the TLS server name and a TLS context.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/grpc/channel_uri.h"
#include "platform/tls/client_tls.h"

namespace velmora::grpc {

struct Endpoint {
  ChannelUri uri;
  tls::ServerName server_name;
  tls::SslCtxPtr tls_context;  // made for every URL; used only for "https"
  std::string authority;       // the ":authority" of every request

  // Parses the URL and applies the TLS settings: the root certificates are read here
  // ("no native certs found" when there are none), and the host becomes the server name
  // ("invalid URI" for a URL without host). Error texts never include the URL.
  static std::expected<Endpoint, std::string> from_uri(std::string_view text,
                                                       const tls::ClientSettings& settings);
};

}  // namespace velmora::grpc
