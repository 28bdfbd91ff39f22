#pragma once

// The JSON form of messages: entry points over the generated mapping. Each message type of
// the form has `json_write(const T&, Writer&)` and `json_read(Reader&, T&)` in its own
// namespace (found by argument-dependent lookup).

#include <expected>
#include <string>
#include <string_view>

#include "protocol/runtime/json_reader.h"
#include "protocol/runtime/json_writer.h"

namespace velmora::pb::json {

// The failure of a bounded serialize whose text would take more than it was granted.
inline constexpr std::string_view kTooLarge = "JSON form larger than the memory granted for it";

template <class T>
concept JsonMessage = requires(const T& in, T& out, Writer& w, Reader& r) {
  { json_write(in, w) } -> std::same_as<bool>;
  { json_read(r, out) } -> std::same_as<bool>;
};

// The compact JSON text of `message`, or the writer's failure ("Invalid variant {n}").
template <JsonMessage T>
std::expected<std::string, std::string> serialize(const T& message) {
  Writer w;
  if (!json_write(message, w)) return std::unexpected(w.take_error());
  return w.take();
}

// As serialize, with the memory the text takes bounded by `grow` (Writer::bound): a text that
// would take more than it grants fails ("JSON form larger than the memory granted for it"),
// without ever having been held whole. What `grow` granted is the caller's to give back.
template <JsonMessage T>
std::expected<std::string, std::string> serialize(const T& message,
                                                  std::function<bool(std::size_t)> grow) {
  Writer w;
  w.bound(std::move(grow));
  if (!json_write(message, w)) return std::unexpected(w.take_error());
  std::string text = w.take();
  if (w.exceeded()) return std::unexpected(std::string(kTooLarge));
  return text;
}

// The message of one whole JSON text, or the reader's failure with its position suffix.
template <JsonMessage T>
std::expected<T, std::string> deserialize(std::string_view text) {
  Reader r(text);
  T message{};
  if (!json_read(r, message) || !r.finish()) return std::unexpected(r.take_error());
  return message;
}

// Registry entries (protocol-probe): JSON in, binary encoding out; binary in, JSON out.
template <JsonMessage T>
std::expected<std::string, std::string> read_to_binary(std::string_view json) {
  auto message = deserialize<T>(json);
  if (!message) return std::unexpected(std::move(message.error()));
  return message->encode_to_string();
}

template <JsonMessage T>
std::expected<std::string, std::string> write_from_binary(std::string_view bytes) {
  auto message = T::decode(bytes);
  if (!message) return std::unexpected(message.error().text());
  return serialize(*message);
}

}  // namespace velmora::pb::json
