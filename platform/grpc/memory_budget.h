#pragma once
// Memory that server connections hold on behalf of their clients, counted against a limit.
// Each connection has its own budget (kConnectionMemoryBudget) and all of them share one for
// the process (MemoryBudget::process()). These are the rules, in one place; connection.h,
// call_host.h and server_call.h implement them.
//
// Charge what you grant: every byte a client may send without asking again is charged to its
// connection, and so to the process, before it is granted: a stream's initial window
// (kInitialWindowSize) as it opens, each WINDOW_UPDATE before it leaves. Every byte that
// counts against a window counts here, a padded frame's Pad Length byte and padding as much
// as its data (stream_window.h keeps the arithmetic). Arriving bytes turn window into buffered
// bytes at no change; bytes taken (freed at the handler's next read), dropped, or of an ended
// stream leave the charge until window is granted for them again. Padding, never buffered,
// keeps its charge until its window is given back, without asking for room, with the stream's
// next grant or once nearly half a window of it has come: WINDOW_UPDATEs follow the window,
// not the number of frames. Also charged: the connection's buffers, kStreamCost per stream,
// header fields at what their storage takes, queued replies at what their buffer holds from
// the moment they are handed over, what other tasks hold for a call (ServerCall::memory_account),
// kRejectedStreamCost per reset not yet sent, and what a handler builds from its request
// (ServerCall::hold, asked before it is built: it waits for room as a reply does, and is refused,
// RESOURCE_EXHAUSTED, when it could never fit the connection's budget less the room kept for small
// calls; of the calls of a connection that hold some and want more, one waits at a time, the others
// are refused, so they never wait on each other). A call whose stream has closed keeps what it
// still holds charged (input its handler has yet to read, what other tasks hold for it) until that
// is freed: to its connection while the connection lives, then to the process.
//
// Streams: a connection announces how many it takes at once (SETTINGS_MAX_CONCURRENT_STREAMS,
// max_concurrent_streams()), as many as its budget always holds with their windows open, so a
// client queues its further calls, or a proxy opens another connection, rather than have them
// refused for their number. A stream past it is refused alone (settings_frame.h).
//
// Window is granted back as the handler takes bytes, and the rest of a message at once when
// its prefix is in. A grant must fit the connection's budget (one over kSmallMessage leaving
// kSmallMessageRoom for small calls) and, above kConnectionMemoryFloor, the process's. One
// that does not refuses its call (RST_STREAM REFUSED_STREAM) unless the call has acted: took
// a message of a streaming call, sent headers, finished, said so (mark_acted), or, unary, had
// its operation called once its body was in. An acted call's message is held back instead; a
// held message whose stream has used its window (all of it, or all but one frame's padding for
// a client that pads) may take the connection's one turn, a grant over the budget that passes
// on once the message's bytes are let go (the handler's next read, the reader's end, or the
// call's end: a stream that closes keeps it while the message is buffered). While it holds
// the turn that message is the one message of excess: it is left out of what the connection's
// budget is compared with, so it takes none of the room kept for small calls.
// A refused call's handler never takes its message. Under process pressure a connection above
// its floor sheds its newest calls that have not acted. So a connection holds at most its
// budget, one request message of at most 4 MiB, the one reply it always gets out (below) and
// fixed costs; the process its budget plus, per connection, floor and those two messages.
//
// Replies: a producer waits (ServerCall::wait_for_room, send_message) until its next message
// fits, or nothing of its connection's reply is queued. queue_message never waits (an answer
// made once) and is charged all the same. A waiting call looks again on every release of its
// connection and every kRoomRecheck, for room that came from elsewhere in the process. A
// message is encoded once, straight into the reply buffer (queue_encoded, send_encoded), and a
// buffer that grew for one large message is let go of once it has drained.
//
// Input and output (connection.cpp): reading never stops for memory, nor while reply data is
// backed up, so a PING, a new call or a RST_STREAM is seen behind a large reply; the
// connection's own window is returned as bytes arrive. What reading queues is bounded by
// nghttp2's limit on queued acknowledgements (kMaxQueuedAcks; past it the connection is
// closed), by kMaxQueuedResets (reading waits while that many resets have not left), by
// kMaxQueuedFrames (reading waits while nghttp2 holds more frames than that for the client,
// whatever made it queue them) and by the budgets.
// While the socket is full, output is serialized about as fast as it takes it and the kernel
// keeps little unsent (kUnsentLowWater), so control frames and other streams' replies are not
// stuck behind it. A connection whose peer drains nothing for kStalledOutputTimeout (30 s) is
// closed; a slow reader is not.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::grpc {

// What one connection may hold for its client.
inline constexpr size_t kConnectionMemoryBudget = 64u << 20;
// What the process budget never takes from a connection: below it a connection is served
// however full the process is, so a new or small client always gets an answer.
inline constexpr size_t kConnectionMemoryFloor = 1u << 20;
// The window a stream opens with (SETTINGS_INITIAL_WINDOW_SIZE), charged while it is open:
// HTTP/2's default, so a stream the client opens before it has seen our SETTINGS gets the same,
// and a 64 MiB budget still takes about nine hundred concurrent calls.
inline constexpr uint32_t kInitialWindowSize = 65535;
// What an open stream costs beyond its window and the buffers it reports (call, handler frame,
// nghttp2's stream).
inline constexpr size_t kStreamCost = 4096;
// A grant larger than kSmallMessage must leave this much of the connection budget free, so
// that a connection filled by large messages still takes small calls.
inline constexpr size_t kSmallMessage = 64 * 1024;
inline constexpr size_t kSmallMessageRoom = 1u << 20;
// What the header fields of a common call take where they are stored (their pairs and text,
// the fields a proxy adds included), counted per stream below.
inline constexpr size_t kCommonHeaderMemory = 2048;
// The open streams a connection with `budget` always holds, each with its initial window, its
// cost and common header fields, beside the room kept for small calls (which also holds the
// connection's own buffers): 921 for kConnectionMemoryBudget. Announced as
// SETTINGS_MAX_CONCURRENT_STREAMS, so that a client queues its further calls, and a proxy
// opens another connection, rather than have them refused for their number.
constexpr uint32_t max_concurrent_streams(size_t budget) {
  constexpr size_t kPerStream = kInitialWindowSize + kStreamCost + kCommonHeaderMemory;
  size_t streams = budget > kSmallMessageRoom ? (budget - kSmallMessageRoom) / kPerStream : 0;
  return streams > 1 ? static_cast<uint32_t>(streams) : 1;
}
// A connection reports to the process budget in steps of this size, rounded up.
inline constexpr size_t kReportStep = 64 * 1024;
// Memory given back to the process budget after which the freed pages are handed back to the
// system: thousands of small holders that end at once (tunnels dropped in a network blip)
// free as much as one large one, and the allocator would otherwise keep it all.
inline constexpr size_t kReturnAfterReleased = 64u << 20;

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The budget all connections of the process share: a quarter of the machine's physical
  // memory, or of the address-space limit when one is set and lower, so that even a full
  // budget leaves room for everything else the process holds. An operator may set it
  // (set_limit) before serving.
  static MemoryBudget& process();
  // A quarter of physical memory or of RLIMIT_AS, whichever is lower.
  static size_t default_process_limit();

  void add(std::ptrdiff_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  // Counts `bytes` given back; true each time the total given back passes another
  // kReturnAfterReleased, when the caller asks for the freed memory to be returned.
  bool released(size_t bytes) {
    size_t before = released_.fetch_add(bytes, std::memory_order_relaxed);
    return (before + bytes) / kReturnAfterReleased != before / kReturnAfterReleased;
  }
  bool exceeded() const {
    return used_.load(std::memory_order_relaxed) > int64_t(limit_.load(std::memory_order_relaxed));
  }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void set_limit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<size_t> released_{0};
};

// A process budget as an operator writes it: a positive number of bytes, digits only.
std::optional<size_t> parse_memory_budget(std::string_view text);

// One connection's account: the bytes it holds or has granted its client (charged, and
// reported to the process), and the rules for what it still grants. Used on the connection's
// loop only.
class ConnectionMemory {
 public:
  // `process` may be null (no shared budget).
  ConnectionMemory(size_t budget, MemoryBudget* process) : budget_(budget), process_(process) {}
  ~ConnectionMemory();
  ConnectionMemory(const ConnectionMemory&) = delete;
  ConnectionMemory& operator=(const ConnectionMemory&) = delete;

  void charge(std::ptrdiff_t bytes);

  size_t used() const { return used_; }
  // What the process budget holds for this connection: `used` rounded up to kReportStep.
  int64_t reported() const { return reported_; }

  // The process budget is exceeded and this connection holds more than its floor.
  bool pressed() const { return above_floor(0); }
  // The message holding the connection's turn, `bytes` with its prefix (0: none): while it does
  // it is the one message the connection holds beyond its budget, so it is left out of what
  // the budget is compared with and takes no room from other calls.
  void set_turn(size_t bytes) { turn_ = bytes; }
  // Whether `bytes` more can be charged.
  bool fits(size_t bytes) const { return own() + bytes <= budget_ && !above_floor(bytes); }
  // Whether a new stream (its cost and initial window) is taken.
  bool admits_stream() const { return fits(kStreamCost + kInitialWindowSize); }
  // Whether `bytes` more of window may be granted: as fits, and a grant over kSmallMessage
  // leaves kSmallMessageRoom of the connection's budget.
  bool admits_grant(size_t bytes) const {
    size_t room = bytes > kSmallMessage ? kSmallMessageRoom : 0;
    return own() + bytes + room <= budget_ && !above_floor(bytes);
  }

 private:
  void report(int64_t now);
  // What the connection's budget holds: all it uses but the turn's message.
  size_t own() const { return used_ > turn_ ? used_ - turn_ : 0; }
  bool above_floor(size_t more) const {
    return process_ != nullptr && used_ + more > kConnectionMemoryFloor && process_->exceeded();
  }

  size_t budget_;
  MemoryBudget* process_;
  size_t used_ = 0;
  size_t turn_ = 0;
  int64_t reported_ = 0;
};

}  // namespace velmora::grpc
