#pragma once
// One client call on the channel's connection: the request to send and what has come back
// so far. Lives on the channel's strand; callers reach it only through the channel's waits
// (async::wait_for), and it reaches its connection only through CallTransport.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/grpc/framing.h"
#include "platform/grpc/status.h"

namespace velmora::grpc {

// What a call asks of the connection that carries its stream.
class CallTransport {
 public:
  // Ends the stream with RST_STREAM.
  virtual void reset_stream(int32_t stream_id, uint32_t error_code) = 0;
  // Gives `bytes` received on the stream back to flow control.
  virtual void consume(int32_t stream_id, size_t bytes) = 0;
  // The call has request bytes again after its data source deferred.
  virtual void resume_data(int32_t stream_id) = 0;

 protected:
  ~CallTransport() = default;
};

class ClientCall : public std::enable_shared_from_this<ClientCall> {
 public:
  // Unary and server-streaming calls send one message, whole, at the start; a bidirectional
  // call's request body grows as messages are sent and ends at close_send().
  enum class Kind { kUnary, kServerStreaming, kBidi };

  ClientCall(Kind kind, std::string path, std::string framed_request)
      : kind_(kind), path_(std::move(path)), body_(std::move(framed_request)) {}

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }

  // Extra request header fields, already checked and in their wire form.
  std::shared_ptr<const Metadata> request_metadata;

  // The stream's data source: copies up to `length` request bytes into `buf`. A bidirectional
  // call with nothing to send defers (NGHTTP2_ERR_DEFERRED) until a message or close_send()
  // resumes it.
  ssize_t read_body(uint8_t* buf, size_t length, uint32_t* data_flags);

  // --- bidirectional sending, on the strand ---
  // Appends one message (its length checked beforehand) to the request body.
  void queue_message(std::string_view message);
  // No further message: the request body ends once what is queued has left.
  void close_send();
  bool send_closed() const { return send_closed_; }
  // Queued request bytes the stream has not taken yet.
  size_t unsent() const { return body_.size() - body_sent_; }
  // What the request body holds in memory: nothing once it has left, beyond a small buffer
  // a bidirectional call keeps for its next messages.
  size_t body_memory() const { return body_.capacity(); }
  // Like `waiter`, for the one send in progress: called when request bytes leave and when
  // the call ends.
  std::function<bool()> send_waiter;
  void notify_sender();

  // --- events from the connection ---
  void attach(std::weak_ptr<CallTransport> transport, int32_t stream_id);
  void on_headers(Metadata headers, bool end_stream);
  void on_trailers(Metadata trailers);
  // The server ended its side of the stream (END_STREAM). A bidirectional call is over then,
  // even while it could still send: its status is final and the stream is reset.
  void on_remote_end();
  void on_data(const uint8_t* data, size_t len);
  void on_stream_close(uint32_t error_code);
  // Ends the call with `status` unless it has ended already; resets the stream if open.
  void fail(Status status);
  // The caller gave up (cancellation, dropped stream): CANCELLED and a reset stream.
  void cancel();

  // --- state read by the waits ---
  bool finished() const { return finished_; }
  // Trailers-only: the first and only header block ended the stream.
  bool trailers_only() const { return trailers_only_; }
  bool headers_received() const { return headers_received_; }
  const Status& final_status() const { return final_; }
  Metadata& headers() { return headers_; }
  Metadata& trailers() { return trailers_; }
  std::deque<std::string>& messages() { return messages_; }
  // Takes the oldest received message and lets the server send more.
  std::optional<std::string> pop_message();
  bool error_delivered = false;

  // Called (on the strand) after every change; set by the one wait in progress.
  // Returns true once it has what it waited for.
  std::function<bool()> waiter;
  void notify();

 private:
  void finish(Status status);
  Status status_at_end() const;
  void reset_stream(uint32_t error_code);
  void release_window();
  void resume_body();
  // Lets go of the request bytes that have left (all of them).
  void release_body();

  Kind kind_;
  std::string path_;
  std::string body_;
  size_t body_sent_ = 0;
  bool send_closed_ = false;
  bool body_deferred_ = false;
  bool body_ended_ = false;  // the last request byte (END_STREAM) has left
  bool reset_sent_ = false;
  std::weak_ptr<CallTransport> transport_;
  int32_t stream_id_ = -1;

  int http_status_ = 0;
  bool headers_received_ = false;
  bool trailers_only_ = false;
  std::optional<Status> trailer_status_;
  Metadata headers_;
  Metadata trailers_;
  std::optional<FrameReader> reader_;
  std::deque<std::string> messages_;
  size_t queued_bytes_ = 0;
  size_t unconsumed_ = 0;  // received bytes not yet given back to flow control
  bool finished_ = false;
  Status final_;
};

}  // namespace velmora::grpc
