// The memory side of a connection: what its calls charge and are granted, and what it refuses
// when the budgets are spent (see ConnectionMemory).
#include <algorithm>
#include <asio/post.hpp>
#include <functional>
#include <vector>

#include "platform/grpc/connection.h"
#include "platform/grpc/memory_trimmer.h"

namespace velmora::grpc {

void Connection::charge(std::ptrdiff_t bytes) {
  memory_.charge(bytes);
  size_t used = memory_.used();
  if (used > peak_memory_) peak_memory_ = used;
  if (bytes < 0) room_released();
  if (bytes < 0 && peak_memory_ >= kReturnAfterHolding && used < kReturnAfterHolding / 16 &&
      !closed_) {
    // The burst is over: what it held goes back to the system.
    peak_memory_ = used;
    return_freed_memory();
  }
}

bool Connection::take_turn(size_t message_bytes) {
  if (turn_taken_ || closed_) return false;
  turn_taken_ = true;
  memory_.set_turn(message_bytes);
  return true;
}

void Connection::end_turn() {
  turn_taken_ = false;
  memory_.set_turn(0);
  room_released();
}

void Connection::reply_queued(std::ptrdiff_t bytes) {
  replies_queued_ = static_cast<size_t>(static_cast<std::ptrdiff_t>(replies_queued_) + bytes);
}

bool Connection::room_for_reply(std::size_t bytes) const {
  return !closed_ && (replies_queued_ == 0 || memory_.fits(bytes));
}

void Connection::wait_for_room(int32_t stream_id) {
  room_waiters_.insert(stream_id);
  watch_room();
}

void Connection::watch_room() {
  // Armed only while calls wait: room may come from elsewhere in the process (another
  // connection, on another loop), which tells no one here.
  if (room_watched_ || closed_) return;
  room_watched_ = true;
  room_timer_.expires_after(kRoomRecheck);
  room_timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
    self->room_watched_ = false;
    if (ec || self->closed_) return;
    self->wake_room_waiters();
  });
}

void Connection::room_released() {
  if (room_waiters_.empty() || room_posted_ || closed_) return;
  room_posted_ = true;
  // Posted: a release happens inside a call's own bookkeeping, which must not be re-entered.
  asio::post(executor_, [self = shared_from_this()] {
    self->room_posted_ = false;
    if (!self->closed_) self->wake_room_waiters();
  });
}

void Connection::wake_room_waiters() {
  // A call that still finds no room asks again, and the watch is armed again.
  auto waiters = std::move(room_waiters_);
  room_waiters_.clear();
  for (int32_t id : waiters) {
    auto it = calls_.find(id);
    if (it == calls_.end()) continue;
    auto call = it->second;
    call->on_room();
  }
  schedule_flush();
}

bool Connection::fits(std::size_t bytes) const {
  // Asked also for a closed call's handler while the connection closes: an open call never
  // asks a closed connection (its calls are closed with it).
  return memory_.fits(bytes);
}

void Connection::keep_closed(ServerCall* call) {
  closed_holding_.insert(call);
}

void Connection::release_closed(ServerCall* call) {
  closed_holding_.erase(call);
}

bool Connection::admits_grant(std::size_t bytes) const {
  return !closed_ && memory_.admits_grant(bytes);
}

void Connection::detach_call(int32_t stream_id, uint32_t error_code) {
  auto it = calls_.find(stream_id);
  if (it == calls_.end()) return;
  auto call = std::move(it->second);
  calls_.erase(it);
  nghttp2_session_set_stream_user_data(session_, stream_id, nullptr);
  call->on_closed(error_code);
}

void Connection::refuse(int32_t stream_id) {
  detach_call(stream_id, NGHTTP2_REFUSED_STREAM);
  if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM) ==
      0) {
    reset_queued(stream_id);
  }
}

void Connection::reset_queued(int32_t stream_id) {
  if (queued_resets_.insert(stream_id).second) {
    charge(static_cast<std::ptrdiff_t>(kRejectedStreamCost));
  }
}

void Connection::reset_left(int32_t stream_id) {
  if (queued_resets_.empty() || queued_resets_.erase(stream_id) == 0) return;
  charge(-static_cast<std::ptrdiff_t>(kRejectedStreamCost));
  if (queued_resets_.size() < kMaxQueuedResets) wake_reader();
}

void Connection::shed() {
  // The newest calls are the cheapest to refuse: their clients have waited least.
  std::vector<int32_t> candidates;
  for (const auto& [id, call] : calls_) {
    if (!call->acted()) candidates.push_back(id);
  }
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  for (int32_t id : candidates) {
    if (!memory_.pressed()) break;
    refuse(id);
  }
}

}  // namespace velmora::grpc
