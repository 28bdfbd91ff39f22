#pragma once
// RESP on the wire: commands are written by hand (an array of bulk strings), replies are
// parsed by hiredis' reader. Nothing here does input or output.

#include <hiredis/hiredis.h>

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/redis/error.h"

namespace velmora::redis {

// Appends one command as a RESP array of bulk strings.
void append_command(std::string& out, std::initializer_list<std::string_view> args);

struct ReplyDeleter {
  void operator()(redisReply* reply) const;
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Incremental reply parser. Feed what was read, then take replies until none is complete.
// After a parse error the stream is unusable: the connection must be dropped.
class ReplyReader {
 public:
  // Arrays longer than this are refused as a protocol error rather than allocated.
  static constexpr int kMaxArrayElements = 1 << 20;

  ReplyReader();
  ReplyReader(ReplyReader&&) noexcept = default;
  ReplyReader& operator=(ReplyReader&&) noexcept = default;

  // What the reader keeps of its input buffer once it has handed out every reply in it.
  static constexpr std::size_t kKeptBuffer = 64 * 1024;

  std::expected<void, Error> feed(const char* data, std::size_t size);
  // A complete reply, null when more input is needed, or the parse error. A buffer that grew
  // past kKeptBuffer for a large reply is given back once nothing is left in it.
  std::expected<ReplyPtr, Error> next();
  // The memory the input buffer takes.
  std::size_t buffer_memory() const;

 private:
  struct Free {
    void operator()(redisReader* r) const { redisReaderFree(r); }
  };
  static std::unique_ptr<redisReader, Free> create();
  std::unique_ptr<redisReader, Free> reader_;
};

// The text of a string, status or error reply.
inline std::string_view reply_text(const redisReply& r) {
  return std::string_view(r.str, r.len);
}

// A short description of a reply's type for error texts ("integer", "array", ...).
std::string_view reply_type_name(const redisReply& r);

}  // namespace velmora::redis
