#pragma once
// What a server call needs from the connection that carries its stream, and nothing more: a
// call submits its header blocks, wakes its reply, returns flow control and reports the memory
// it holds. The connection implements it; a unit test can drive a call against a fake. The
// memory rules the connection applies are stated once, in memory_budget.h.
//
// A call holds its host by plain pointer and forgets it when the stream closes or the
// connection goes away (ServerCall::on_closed), so a call that outlives its stream reaches
// nothing but the charge of what it still holds: a closed call whose handler still reads what
// was buffered (a tunnel's) keeps that charged to its host until it lets go of it, and a host
// that ends first hands it to the process budget (keep_closed, ServerCall::on_host_gone).

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace velmora::grpc {

class MemoryBudget;
class ServerCall;

class CallHost {
 public:
  // Submits the response header block. With a `body` the call's queued reply is the stream's
  // data source (ServerCall::read_reply, for as long as the stream is open), resumed through
  // resume_data(); without one the block ends the stream. Returns false when the block could
  // not be queued (the stream is reset).
  virtual bool submit_response(int32_t stream_id, std::span<const nghttp2_nv> fields,
                               ServerCall* body) = 0;
  // Submits the trailer block that ends the stream; called from within read_reply().
  virtual bool submit_trailers(int32_t stream_id, std::span<const nghttp2_nv> fields) = 0;
  // The call has reply bytes again after it deferred.
  virtual void resume_data(int32_t stream_id) = 0;
  // Grants the stream's client `bytes` more of window (a WINDOW_UPDATE). The call has charged
  // them already; the connection's own window is returned as bytes arrive, not here.
  virtual void grant(int32_t stream_id, size_t bytes) = 0;
  // Output is pending; it leaves once the work of this loop turn is done.
  virtual void schedule_flush() = 0;
  // The memory the call holds grew (positive) or shrank (negative) by `bytes`.
  virtual void charge(std::ptrdiff_t bytes) = 0;
  // Whether `bytes` more fit the memory budgets the connection answers to.
  virtual bool fits(std::size_t bytes) const = 0;
  // Whether `bytes` more of window may be granted (fits, and leaves room for small calls).
  virtual bool admits_grant(std::size_t bytes) const = 0;
  // A held message (`message_bytes` with its prefix) whose stream has used all its window asks
  // for the connection's one turn: its rest is then granted over the budget, so held messages
  // never wait on each other for ever. True when the turn was free; end_turn() gives it back
  // once the message is taken or dropped. While it holds the turn the message is the one
  // message the connection may hold beyond its budget: it takes no room from other calls.
  virtual bool take_turn(size_t message_bytes) = 0;
  virtual void end_turn() = 0;
  // Reply bytes queued on the stream grew (positive) or shrank (negative) by `bytes`.
  virtual void reply_queued(std::ptrdiff_t bytes) = 0;
  // Whether a reply message of `bytes` may be queued now: it fits the budgets, or nothing of
  // the connection's reply is queued (so one message always leaves, and nothing deadlocks).
  virtual bool room_for_reply(std::size_t bytes) const = 0;
  // The call waits for memory (window it could not grant, a reply that does not fit): the host
  // calls its ServerCall::on_room() once, after memory has been given back on the connection
  // or at most a second later (room may come from anywhere in the process).
  virtual void wait_for_room(int32_t stream_id) = 0;
  // What the connection may hold for its client (its budget).
  virtual std::size_t memory_budget() const = 0;
  // A closed call still holds memory charged here (what its handler has not read yet, what
  // other tasks hold for it) and goes on charging it, and its turn, until it lets go
  // (release_closed, at the latest as it is destroyed). A host that ends first calls the
  // call's on_host_gone() instead.
  virtual void keep_closed(ServerCall* call) = 0;
  virtual void release_closed(ServerCall* call) = 0;
  // The budget the host reports to (null for none): a closed call charges it directly once it
  // no longer has its host.
  virtual MemoryBudget* process_budget() const = 0;
  // The one call of the connection that waits for memory while it holds some
  // (ServerCall::hold), kept by the host, where the connection's calls see it.
  virtual std::weak_ptr<ServerCall>& holding_waiter() = 0;

 protected:
  ~CallHost() = default;
};

}  // namespace velmora::grpc
