#pragma once

// What a decoded message holds on the heap beyond its own object, as the generated
// heap_bytes() adds it up: every allocation counted as the allocator takes it, so that a
// message is charged near what it costs while it is held. An estimate that never falls far
// short: a vector counts its whole capacity, a string what it took past its short buffer,
// a map its buckets and nodes.

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/runtime/box.h"

namespace velmora::pb {

// One allocation of `bytes` as the allocator takes it: a header and 16-byte rounding, never
// less than its smallest chunk.
constexpr std::size_t allocation_bytes(std::size_t bytes) {
  if (bytes == 0) return 0;
  std::size_t chunk = (bytes + 8 + 15) & ~std::size_t{15};
  return chunk < 32 ? 32 : chunk;
}

// The overloads name one another for nested types, so every one is declared before any is
// defined.
template <class T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T>
constexpr std::size_t heap_bytes(const T&) {
  return 0;
}
inline std::size_t heap_bytes(const std::string& text);
inline std::size_t heap_bytes(const std::monostate&) {
  return 0;
}
template <class T>
requires requires(const T& m) {
  m.heap_bytes();
}
std::size_t heap_bytes(const T& message);
template <class T>
std::size_t heap_bytes(const Box<T>& boxed);
template <class T>
std::size_t heap_bytes(const std::optional<T>& value);
template <class T>
std::size_t heap_bytes(const std::vector<T>& values);
template <class K, class V>
std::size_t heap_bytes(const std::unordered_map<K, V>& map);
template <class... T>
std::size_t heap_bytes(const std::variant<T...>& value);

inline std::size_t heap_bytes(const std::string& text) {
  // A string within its short buffer allocates nothing; past it, its capacity and the null.
  static const std::size_t kShort = std::string().capacity();
  return text.capacity() > kShort ? allocation_bytes(text.capacity() + 1) : 0;
}

template <class T>
requires requires(const T& m) {
  m.heap_bytes();
}
std::size_t heap_bytes(const T& message) {
  return message.heap_bytes();
}

template <class T>
std::size_t heap_bytes(const Box<T>& boxed) {
  const T* value = boxed.peek();
  return value == nullptr ? 0 : allocation_bytes(sizeof(T)) + heap_bytes(*value);
}

template <class T>
std::size_t heap_bytes(const std::optional<T>& value) {
  return value ? heap_bytes(*value) : 0;
}

template <class T>
std::size_t heap_bytes(const std::vector<T>& values) {
  std::size_t n = allocation_bytes(values.capacity() * sizeof(T));
  if constexpr (!std::is_arithmetic_v<T> && !std::is_enum_v<T>) {
    for (const T& value : values) n += heap_bytes(value);
  }
  return n;
}

template <class K, class V>
std::size_t heap_bytes(const std::unordered_map<K, V>& map) {
  // A node holds the next pointer, the entry and (for keys not cheap to hash) the hash.
  constexpr std::size_t kNode = sizeof(void*) + sizeof(std::pair<const K, V>) + sizeof(std::size_t);
  std::size_t n = map.bucket_count() > 1 ? allocation_bytes(map.bucket_count() * sizeof(void*)) : 0;
  n += map.size() * allocation_bytes(kNode);
  for (const auto& [key, value] : map) n += heap_bytes(key) + heap_bytes(value);
  return n;
}

template <class... T>
std::size_t heap_bytes(const std::variant<T...>& value) {
  return std::visit([](const auto& member) { return heap_bytes(member); }, value);
}

}  // namespace velmora::pb
