// RESP replies as they come off a socket: split into reads at arbitrary points, parsed by
// the reply reader, then read as the answers to our commands and as subscriber pushes.
// The first input byte picks the read size, so splits inside a reply are covered.
#include <cstddef>
#include <cstdint>

#include "platform/redis/detail/replies.h"
#include "platform/redis/resp.h"

namespace {

using namespace velmora::redis;

void walk(const redisReply& r, int depth) {
  (void)reply_type_name(r);
  if (r.type == REDIS_REPLY_STRING || r.type == REDIS_REPLY_STATUS || r.type == REDIS_REPLY_ERROR) {
    volatile char sink = r.len ? r.str[r.len - 1] : 0;
    (void)sink;
  }
  if (r.type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < r.elements; ++i) walk(*r.element[i], depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 64;
  const char* p = reinterpret_cast<const char*>(data + 1);
  std::size_t left = size - 1;
  ReplyReader reader;
  while (left > 0) {
    std::size_t n = left < chunk ? left : chunk;
    if (!reader.feed(p, n)) return 0;
    p += n;
    left -= n;
    for (;;) {
      auto reply = reader.next();
      if (!reply || !*reply) {
        if (!reply) return 0;
        break;
      }
      const redisReply& r = **reply;
      walk(r, 0);
      (void)detail::decode_set(r);
      (void)detail::decode_getdel(r);
      (void)detail::decode_getdel_text(r);
      (void)detail::decode_publish(r);
      (void)detail::read_push(r);
    }
  }
  return 0;
}
