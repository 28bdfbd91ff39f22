#include "platform/grpc/framing.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::grpc {
namespace {

// Buffer capacity a reader keeps between messages.
constexpr size_t kKeptCapacity = 64 * 1024;

}  // namespace

std::optional<Status> check_send_length(uint64_t length) {
  if (length <= kMaxFrameLength) return std::nullopt;
  return Status(
      Code::kResourceExhausted,
      fmt::format("Cannot return body with more than 4GB of data but got {} bytes", length));
}

void write_frame_prefix(char* out, uint32_t length) {
  out[0] = 0;
  out[1] = static_cast<char>(length >> 24);
  out[2] = static_cast<char>(length >> 16);
  out[3] = static_cast<char>(length >> 8);
  out[4] = static_cast<char>(length);
}

std::expected<void, Status> append_frame(std::string& out, std::string_view message) {
  if (auto status = check_send_length(message.size())) return std::unexpected(std::move(*status));
  char prefix[kFramePrefixSize];
  write_frame_prefix(prefix, static_cast<uint32_t>(message.size()));
  out.append(prefix, kFramePrefixSize);
  out.append(message);
  return {};
}

FrameReader::FrameReader(std::string invalid_flag_suffix, uint64_t max_length)
    : invalid_flag_suffix_(std::move(invalid_flag_suffix)), max_length_(max_length) {}

void FrameReader::feed(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  // Drop what was taken before appending, so the buffer holds at most one partial frame
  // plus the new bytes.
  drop_taken();
  size_t needed = buffer_.size() + bytes.size();
  if (needed > buffer_.capacity()) {
    // Double as usual, but never past the end of the frame being read: a message that
    // arrives in pieces then ends in a buffer of its own size, not up to twice that.
    size_t grown = std::max(needed, buffer_.capacity() * 2);
    if (buffer_.size() >= kFramePrefixSize) {
      const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
      uint64_t frame = kFramePrefixSize + ((uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) |
                                           (uint64_t{p[3]} << 8) | p[4]);
      if (frame >= needed && frame < grown) grown = frame;
    }
    // A fresh string takes the capacity asked for (growing one in place may round it up to
    // twice its old capacity).
    std::string bigger;
    bigger.reserve(grown);
    bigger.append(buffer_);
    buffer_.swap(bigger);
  }
  buffer_.append(bytes);
}

void FrameReader::drop_taken() {
  if (offset_ > 0) {
    if (offset_ == buffer_.size() && buffer_.capacity() > kKeptCapacity) {
      // Everything was taken: a large message's buffer is not kept for the next one.
      std::string().swap(buffer_);
    } else {
      buffer_.erase(0, offset_);
    }
    offset_ = 0;
  }
  message_ = {};
}

void FrameReader::reset() {
  std::string().swap(buffer_);
  offset_ = 0;
  message_ = {};
  failed_ = false;
  error_ = Status();
}

void FrameReader::expect(size_t more) {
  if (failed_) return;
  drop_taken();
  size_t needed = buffer_.size() + more;
  if (needed <= buffer_.capacity()) return;
  std::string bigger;
  bigger.reserve(needed);
  bigger.append(buffer_);
  buffer_.swap(bigger);
}

bool FrameReader::discard_taken() {
  // Moving what remains forward costs no more than what was taken, so each byte moves at
  // most about once however many small messages a buffer holds.
  if (offset_ == 0 || offset_ < buffer_.size() - offset_) return false;
  drop_taken();
  return true;
}

FrameReader::Step FrameReader::fail(Status status) {
  failed_ = true;
  error_ = std::move(status);
  std::string().swap(buffer_);
  offset_ = 0;
  message_ = {};
  return Step::kError;
}

FrameReader::Step FrameReader::next() {
  if (failed_) return Step::kError;
  size_t available = buffer_.size() - offset_;
  if (available < kFramePrefixSize) return Step::kNeedMore;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  unsigned flag = p[0];
  if (flag == 1) {
    return fail(Status(Code::kInternal,
                       "protocol error: received message with compressed-flag but no "
                       "grpc-encoding was specified"));
  }
  if (flag != 0) {
    return fail(Status(Code::kInternal,
                       fmt::format("protocol error: received message with invalid compression "
                                   "flag: {} (valid flags are 0 and 1){}",
                                   flag, invalid_flag_suffix_)));
  }
  uint64_t length = (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) | p[4];
  if (length > max_length_) {
    return fail(Status(Code::kOutOfRange,
                       fmt::format("Error, decoded message length too large: found {} bytes, the "
                                   "limit is: {} bytes",
                                   length, max_length_)));
  }
  // The announced length is only a claim: the buffer grows as bytes arrive (feed), never
  // ahead of them, so a prefix alone costs nothing.
  if (available - kFramePrefixSize < length) return Step::kNeedMore;
  message_ = std::string_view(buffer_.data() + offset_ + kFramePrefixSize, length);
  offset_ += kFramePrefixSize + length;
  return Step::kMessage;
}

std::optional<Status> FrameReader::finish() const {
  if (failed_ || buffered() == 0) return std::nullopt;
  return Status(Code::kInternal, "Unexpected EOF decoding stream.");
}

}  // namespace velmora::grpc
