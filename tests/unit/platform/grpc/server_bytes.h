#pragma once
// A backend's side of one HTTP/2 connection as raw bytes, for client connections fed by hand
// (ChannelConnection::receive_for_test): frames built byte by byte and header blocks encoded
// with the connection's own HPACK state, as a real server keeps it.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <memory>

#include "platform/grpc/channel_connection.h"
#include "platform/grpc/channel_uri.h"
#include "platform/grpc/status.h"

namespace velmora::grpc::test {

inline constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4,
                         kGoaway = 0x7, kContinuation = 0x9;
inline constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

// A client connection to "store:50051" on no socket, fed by hand, on a strand of `io`.
inline std::shared_ptr<ChannelConnection> detached_connection(asio::io_context& io) {
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->uri = *parse_channel_uri("http://store:50051");
  endpoint->authority = endpoint->uri.authority();
  return ChannelConnection::detached_for_test(asio::make_strand(io.get_executor()), endpoint);
}

inline std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out = be32(uint32_t(payload.size())).substr(1);
  out += char(type);
  out += char(flags);
  out += be32(stream);
  out += payload;
  return out;
}

// SETTINGS with (identifier, value) entries.
inline std::string settings(std::vector<std::pair<uint16_t, uint32_t>> entries = {}) {
  std::string payload;
  for (auto [id, value] : entries) payload += std::string{char(id >> 8), char(id)} + be32(value);
  return frame(kSettings, 0, 0, payload);
}

inline std::string goaway(uint32_t last_stream_id, uint32_t error_code = 0) {
  return frame(kGoaway, 0, 0, be32(last_stream_id) + be32(error_code));
}

inline std::string rst_stream(uint32_t stream, uint32_t error_code) {
  return frame(kRstStream, 0, stream, be32(error_code));
}

// One gRPC message in its 5-byte frame.
inline std::string grpc_message(std::string_view bytes) {
  return std::string(1, '\0') + be32(uint32_t(bytes.size())) + std::string(bytes);
}

// An HPACK integer with an `prefix_bits`-bit prefix; `first` holds the bits above the prefix.
inline std::string hpack_int(size_t value, int prefix_bits, uint8_t first = 0) {
  size_t limit = (size_t{1} << prefix_bits) - 1;
  if (value < limit) return std::string(1, char(first | value));
  std::string out(1, char(first | limit));
  for (value -= limit; value >= 128; value >>= 7) out += char((value & 0x7f) | 0x80);
  out += char(value);
  return out;
}

// One field as an HPACK literal: `indexed` adds it to the decoder's table, otherwise the
// table is left alone, so such blocks can be mixed with any encoder's.
inline std::string hpack_literal(std::string_view name, std::string_view value,
                                 bool indexed = false) {
  std::string out = indexed ? std::string(1, '\x40') : std::string(1, '\0');
  out += hpack_int(name.size(), 7) + std::string(name);
  out += hpack_int(value.size(), 7) + std::string(value);
  return out;
}

inline std::string plain_block(const Metadata& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += hpack_literal(name, value);
  return out;
}

class HpackEncoder {
 public:
  HpackEncoder() { nghttp2_hd_deflate_new(&deflater_, 4096); }
  ~HpackEncoder() { nghttp2_hd_deflate_del(deflater_); }
  HpackEncoder(const HpackEncoder&) = delete;
  HpackEncoder& operator=(const HpackEncoder&) = delete;

  std::string encode(const Metadata& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                   nva.data(), nva.size());
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
  }

  // A whole unary reply on `stream`: headers, one message, trailers with grpc-status 0.
  std::string unary_reply(uint32_t stream, std::string_view message) {
    // One block after the other: the decoder's table follows the order of the bytes.
    std::string out = frame(kHeaders, kEndHeaders, stream,
                            encode({{":status", "200"}, {"content-type", "application/grpc"}}));
    out += frame(kData, 0, stream, grpc_message(message));
    out += frame(kHeaders, kEndHeaders | kEndStream, stream, encode({{"grpc-status", "0"}}));
    return out;
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

}  // namespace velmora::grpc::test
