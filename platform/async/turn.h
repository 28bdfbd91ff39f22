#pragma once
// The end of a loop's turn: work that should happen once, after the handler that is running
// and whatever it resumed have done their part. A connection uses it to send everything its
// callers queued in that turn with one write, without a post (a post costs the loop one
// more round through the reactor).
//
//   async::TurnScope turn;                  // where a handler begins its work
//   ...callers run, each asks for a flush...
//   async::at_end_of_turn(strand, flush);   // runs once `turn` closes, through `strand`
//
// Scopes nest: the outermost one on the thread runs the work when it closes. Without a
// scope the work is posted. An exception escaping the work ends the process, as one escaping
// a loop's handler would.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <vector>

namespace velmora::async {

class TurnScope {
 public:
  TurnScope();
  ~TurnScope();
  TurnScope(const TurnScope&) = delete;
  TurnScope& operator=(const TurnScope&) = delete;

  static TurnScope* current() { return current_; }
  void add(std::move_only_function<void()> job) { jobs_.push_back(std::move(job)); }

 private:
  bool outermost_;
  std::vector<std::move_only_function<void()>> jobs_;
  static thread_local TurnScope* current_;
};

// Runs `job` when the current turn ends, dispatched through `executor` (so a strand keeps its
// order and exclusivity); posts it to `executor` when no turn scope is open on this thread.
void at_end_of_turn(const asio::any_io_executor& executor, std::move_only_function<void()> job);

// The io_context behind an executor, when it is one's (with or without work tracking).
asio::io_context* io_context_of(const asio::any_io_executor& executor);

// This thread is running the io_context `executor` belongs to, so work for that executor can
// run here and now. False for strands and other executors: they keep their own order.
bool runs_here(const asio::any_io_executor& executor);

}  // namespace velmora::async
