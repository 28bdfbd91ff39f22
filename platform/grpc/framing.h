#pragma once
// The gRPC message frame: one flag byte (0 = not compressed), a 4-byte big-endian length and
// the encoded message. Shared by the server (requests) and the client (replies).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/grpc/status.h"

namespace velmora::grpc {

inline constexpr size_t kFramePrefixSize = 5;
// Largest received message; a larger announced length is refused as soon as the prefix arrives.
inline constexpr uint64_t kMaxReceiveMessageSize = 4194304;
inline constexpr uint64_t kMaxFrameLength = 4294967295u;

// The RESOURCE_EXHAUSTED status for a message the 4-byte length cannot express, or nothing.
std::optional<Status> check_send_length(uint64_t length);

// Writes the 5-byte prefix (flag 0) for a message of `length` bytes (checked beforehand).
void write_frame_prefix(char* out, uint32_t length);

// Appends prefix and message to `out`, or fails for a message longer than 4294967295 bytes.
std::expected<void, Status> append_frame(std::string& out, std::string_view message);

// Incremental reader of received frames. Bytes are fed as they arrive; complete messages are
// taken one by one. The first failure is sticky: it is reported once and nothing more is read.
class FrameReader {
 public:
  // `invalid_flag_suffix` ends the text for a flag other than 0 or 1: the server's reads
  // ", while sending request", a client's " while receiving response with status: 200".
  explicit FrameReader(std::string invalid_flag_suffix,
                       uint64_t max_length = kMaxReceiveMessageSize);

  void feed(std::string_view bytes);

  enum class Step { kNeedMore, kMessage, kError };
  // Takes the next complete message. On kMessage, `message()` views it until the next feed();
  // on kError, `error()` holds the failure (and every later call returns kError again).
  Step next();
  std::string_view message() const { return message_; }
  const Status& error() const { return error_; }

  // The body has ended: a partial prefix or message still buffered is a failure.
  std::optional<Status> finish() const;

  // Back to empty, letting go of the buffer (assigning a fresh reader would keep its storage).
  void reset();
  // Makes room for `more` bytes still due (a message whose rest is on its way) in one
  // allocation, rather than growing in steps whose freed buffers the allocator may keep. Like
  // feed(), it ends the view of a message taken.
  void expect(size_t more);
  // Lets go of the messages taken (their views end): at once when nothing else is buffered, a
  // large buffer with them. True when it let go of any.
  bool discard_taken();

  bool failed() const { return failed_; }
  // Bytes fed but not yet taken as a message.
  size_t buffered() const { return buffer_.size() - offset_; }
  // Bytes of memory the reader holds for buffered input.
  size_t memory() const { return buffer_.capacity(); }

 private:
  Step fail(Status status);
  void drop_taken();

  std::string invalid_flag_suffix_;
  uint64_t max_length_;
  std::string buffer_;
  size_t offset_ = 0;
  std::string_view message_;
  Status error_;
  bool failed_ = false;
};

}  // namespace velmora::grpc
