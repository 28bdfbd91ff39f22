#include "platform/redis/resp.h"

#include <hiredis/hiredis.h>
#include <hiredis/sds.h>

#include <charconv>
#include <mutex>

namespace velmora::redis {
namespace {

void append_decimal(std::string& out, std::size_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// hiredis allocates an array's slots as soon as it reads the header; refuse absurd
// counts before that happens, by wrapping the library's own array constructor.
redisReplyObjectFunctions* guarded_functions(redisReplyObjectFunctions* defaults) {
  static redisReplyObjectFunctions table;
  static void* (*create_array)(const redisReadTask*, int) = nullptr;
  static std::once_flag once;
  std::call_once(once, [defaults] {
    table = *defaults;
    create_array = defaults->createArray;
    table.createArray = [](const redisReadTask* task, int elements) -> void* {
      if (elements < 0 || elements > ReplyReader::kMaxArrayElements) return nullptr;
      return create_array(task, elements);
    };
  });
  return &table;
}

}  // namespace

void append_command(std::string& out, std::initializer_list<std::string_view> args) {
  out.push_back('*');
  append_decimal(out, args.size());
  out.append("\r\n");
  for (std::string_view arg : args) {
    out.push_back('$');
    append_decimal(out, arg.size());
    out.append("\r\n");
    out.append(arg);
    out.append("\r\n");
  }
}

void ReplyDeleter::operator()(redisReply* reply) const {
  freeReplyObject(reply);
}

std::unique_ptr<redisReader, ReplyReader::Free> ReplyReader::create() {
  std::unique_ptr<redisReader, Free> reader(redisReaderCreate());
  if (!reader) throw std::bad_alloc();
  reader->fn = guarded_functions(reader->fn);
  return reader;
}

ReplyReader::ReplyReader() : reader_(create()) {}

std::size_t ReplyReader::buffer_memory() const {
  return reader_->buf != nullptr ? sdsalloc(reader_->buf) : 0;
}

std::expected<void, Error> ReplyReader::feed(const char* data, std::size_t size) {
  if (redisReaderFeed(reader_.get(), data, size) != REDIS_OK) {
    return std::unexpected(Error(ErrorKind::kProtocol, reader_->errstr));
  }
  return {};
}

std::expected<ReplyPtr, Error> ReplyReader::next() {
  void* reply = nullptr;
  if (redisReaderGetReply(reader_.get(), &reply) != REDIS_OK) {
    // Our guard shows up as hiredis' allocation failure.
    std::string_view text = reader_->errstr;
    if (reader_->err == REDIS_ERR_OOM) text = "reply array too long";
    return std::unexpected(Error(ErrorKind::kProtocol, std::string(text)));
  }
  ReplyPtr taken(static_cast<redisReply*>(reply));
  // hiredis frees a large empty buffer only when more input comes, so a quiet connection
  // would keep what its largest reply needed. A reply just completed with no byte after it
  // leaves the reader with nothing but its buffer: a fresh reader replaces it.
  if (taken && reader_->pos == reader_->len && buffer_memory() > kKeptBuffer) reader_ = create();
  return taken;
}

std::string_view reply_type_name(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_STRING:
      return "bulk string";
    case REDIS_REPLY_ARRAY:
      return "array";
    case REDIS_REPLY_INTEGER:
      return "integer";
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STATUS:
      return "status";
    case REDIS_REPLY_ERROR:
      return "error";
  }
  return "unknown";
}

}  // namespace velmora::redis
