/*
 * Turns what a server sent back into the gRPC Status that ends a client call: header fields, a
 * bare HTTP status or an HTTP/2 reset code. The functions keep no state. ClientCall::on_headers
 * tries status_from_headers first and turns to status_from_http only if the call is still open and
 * the HTTP status is not 200.
 */
#include "platform/grpc/client_status.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <charconv>

#include "platform/grpc/wire_text.h"

namespace velmora::grpc {
namespace {

// Names are compared exactly, case included, and the first of duplicate fields wins. The pointer
// refers into `headers`, so it must not outlive them.
const std::string* find(const Metadata& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string_view reason_phrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

std::optional<Status> status_from_headers(const Metadata& headers) {
  const std::string* code_text = find(headers, "grpc-status");
  if (code_text == nullptr) return std::nullopt;
  int code = -1;
  auto [end, ec] = std::from_chars(code_text->data(), code_text->data() + code_text->size(), code);
  // Parsing stops at the first non-digit, so the end check rejects "5x"; "17", "-1" and an empty
  // value fail too. The cast below thus only sees 0 to 16.
  if (ec != std::errc() || end != code_text->data() + code_text->size() || code < 0 || code > 16) {
    code = static_cast<int>(Code::kUnknown);
  }
  Status status(static_cast<Code>(code), "");
  if (const std::string* message = find(headers, "grpc-message")) {
    status.message = percent_decode(*message);
  }
  if (const std::string* details = find(headers, "grpc-status-details-bin")) {
    // Details that do not decode are dropped; the code and message still stand.
    if (auto bytes = base64_decode(*details)) status.details = std::move(*bytes);
  }
  return status;
}

Status status_from_http(int http_status) {
  Code code = Code::kUnknown;
  switch (http_status) {
    case 400:
      code = Code::kInternal;
      break;
    case 401:
      code = Code::kUnauthenticated;
      break;
    case 403:
      code = Code::kPermissionDenied;
      break;
    case 404:
      code = Code::kUnimplemented;
      break;
    case 429:
    case 502:
    case 503:
    case 504:
      code = Code::kUnavailable;
      break;
    // Also reached with 0, which ClientCall holds when no ":status" came.
    default:
      break;
  }
  return Status(code, fmt::format("grpc-status header missing, mapped from HTTP status code {}",
                                  http_status));
}

Status status_from_reset(uint32_t error_code) {
  // Code 8, for example, reads "stream reset by the server: CANCEL".
  return Status(reset_code(error_code),
                fmt::format("stream reset by the server: {}", nghttp2_http2_strerror(error_code)));
}

std::string http_status_text(int http_status) {
  std::string_view reason = reason_phrase(http_status);
  // A code without a known phrase stands alone: 404 gives "404 Not Found", 418 just "418".
  if (reason.empty()) return std::to_string(http_status);
  return fmt::format("{} {}", http_status, reason);
}

}  // namespace velmora::grpc
