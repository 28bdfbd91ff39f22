#pragma once
// A bounded queue from many senders to one receiver, with sender counting.
//
//   auto [tx, rx] = async::make_queue<Chunk>({.items = 128, .weight = 16 << 20},
//                                            [](const Chunk& c) { return c.data.size(); });
//   auto tx2 = tx;                             // one more sender
//   auto sent = co_await tx.send(chunk);       // waits while the queue is full
//   if (!sent) return;                         // receiver gone: sent.error().item is ours again
//   auto item = co_await rx.receive();         // Error::kClosed once every sender is gone
//
// Every copy of a Sender counts as one sender; when the last one is dropped the receiver
// gets the items still queued and then Error::kClosed. Once the Receiver is closed or
// dropped, every send fails with Error::kClosed and hands its item back, blocked senders
// included. Senders may run on any loop or thread; the receiver resumes on its own loop.
//
// The queue holds at most `items` items and, when `weight` is not 0, at most `weight` in
// total of what the weigher says of each item; a single item heavier than `weight` still
// passes when the queue is empty. Blocked senders are admitted in the order they came, and
// a new send never overtakes one that waits. A cancelled send gets Error::kCanceled with
// its item back; a cancelled receive loses no item.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async/completion.h"
#include "platform/async/error.h"

namespace velmora::async {

struct QueueLimits {
  std::size_t items = 128;  // at least 1
  std::size_t weight = 0;   // 0: items are not weighed
};

// A send that did not happen: why, and the item it did not deliver.
template <class T>
struct SendError {
  Error reason;
  T item;
};

namespace detail {

template <class T>
class QueueState {
 public:
  using SendResult = std::expected<void, SendError<T>>;
  using ReceiveResult = std::expected<T, Error>;
  using Weigh = std::function<std::size_t(const T&)>;

  QueueState(QueueLimits limits, Weigh weigh) : limits_(limits), weigh_(std::move(weigh)) {
    if (limits_.items == 0) limits_.items = 1;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    CompletionPtr<ReceiveResult> receiver;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ > 0) return;
      receiver = std::move(receiver_);
    }
    if (receiver) receiver->complete(std::unexpected(Error::kClosed));
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Delivers at once or fails; kFull when the caller would have to wait.
  SendResult try_send(T item) {
    CompletionPtr<ReceiveResult> receiver;
    Offer offered;
    {
      std::lock_guard lock(mutex_);
      offered = offer(item, receiver);
    }
    return settle(offered, std::move(item), std::move(receiver));
  }

  // The queue had no room: waits in line, unless room or the receiver's end came meanwhile.
  // Checking and joining the line under one lock is what keeps a wake-up from being lost.
  void block(T item, CompletionPtr<SendResult> done) {
    CompletionPtr<ReceiveResult> receiver;
    Offer offered;
    {
      std::lock_guard lock(mutex_);
      offered = offer(item, receiver);
      if (offered == Offer::kFull) {
        std::size_t weight = weigh(item);
        blocked_.push_back(Blocked{std::move(item), weight, std::move(done)});
        return;
      }
    }
    done->complete(settle(offered, std::move(item), std::move(receiver)));
  }

  void unblock(const CompletionPtr<SendResult>& done) {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      for (auto it = blocked_.begin(); it != blocked_.end(); ++it) {
        if (it->done != done) continue;
        item.emplace(std::move(it->item));
        blocked_.erase(it);
        break;
      }
    }
    // Not found: it was admitted or failed already and its result is on the way.
    if (item) done->complete(std::unexpected(SendError<T>{Error::kCanceled, std::move(*item)}));
  }

  // An item, the end, or nothing when the receiver must wait.
  std::optional<ReceiveResult> try_receive() {
    std::vector<CompletionPtr<SendResult>> admitted;
    std::optional<ReceiveResult> result;
    {
      std::lock_guard lock(mutex_);
      result = take(admitted);
    }
    for (auto& done : admitted) done->complete(SendResult());
    return result;
  }

  void park(CompletionPtr<ReceiveResult> done) {
    std::vector<CompletionPtr<SendResult>> admitted;
    std::optional<ReceiveResult> result;
    {
      std::lock_guard lock(mutex_);
      result = take(admitted);
      if (!result) {
        receiver_ = std::move(done);
        return;
      }
    }
    for (auto& sender : admitted) sender->complete(SendResult());
    done->complete(std::move(*result));
  }

  void unpark(const CompletionPtr<ReceiveResult>& done) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_ != done) return;  // an item or the end is on the way
      receiver_.reset();
    }
    done->complete(std::unexpected(Error::kCanceled));
  }

  // The receiver takes no more: blocked senders get their items back; queued items stay
  // for draining unless `discard`.
  void close(bool discard) {
    std::deque<Blocked> blocked;
    std::deque<Entry> items;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      blocked.swap(blocked_);
      if (discard) {
        items.swap(items_);
        weight_ = 0;
      }
    }
    for (auto& entry : blocked) {
      entry.done->complete(std::unexpected(SendError<T>{Error::kClosed, std::move(entry.item)}));
    }
  }

 private:
  struct Entry {
    T item;
    std::size_t weight;
  };
  struct Blocked {
    T item;
    std::size_t weight;
    CompletionPtr<SendResult> done;
  };

  enum class Offer { kQueued, kToReceiver, kFull, kClosed };

  // Under the lock. kQueued takes `item`; with kToReceiver the caller hands `item` to
  // `receiver`; otherwise `item` stays with the caller.
  Offer offer(T& item, CompletionPtr<ReceiveResult>& receiver) {
    if (closed_) return Offer::kClosed;
    if (receiver_) {
      receiver = std::move(receiver_);
      return Offer::kToReceiver;
    }
    std::size_t weight = weigh(item);
    if (!blocked_.empty() || !fits(weight)) return Offer::kFull;
    push(std::move(item), weight);
    return Offer::kQueued;
  }

  // After the lock: what the sender is told.
  static SendResult settle(Offer offered, T item, CompletionPtr<ReceiveResult> receiver) {
    switch (offered) {
      case Offer::kQueued:
        break;
      case Offer::kToReceiver:
        receiver->complete(std::move(item));
        break;
      case Offer::kFull:
        return std::unexpected(SendError<T>{Error::kFull, std::move(item)});
      case Offer::kClosed:
        return std::unexpected(SendError<T>{Error::kClosed, std::move(item)});
    }
    return {};
  }

  // Under the lock.
  std::optional<ReceiveResult> take(std::vector<CompletionPtr<SendResult>>& admitted) {
    if (!items_.empty()) {
      ReceiveResult result(std::move(items_.front().item));
      weight_ -= items_.front().weight;
      items_.pop_front();
      admit(admitted);
      return result;
    }
    if (senders_ == 0) return ReceiveResult(std::unexpected(Error::kClosed));
    return std::nullopt;
  }

  std::size_t weigh(const T& item) const {
    return limits_.weight != 0 && weigh_ ? weigh_(item) : 0;
  }

  bool fits(std::size_t weight) const {
    if (items_.size() >= limits_.items) return false;
    return limits_.weight == 0 || items_.empty() || weight_ + weight <= limits_.weight;
  }

  void push(T item, std::size_t weight) {
    weight_ += weight;
    items_.push_back(Entry{std::move(item), weight});
  }

  // Moves blocked senders' items into the queue while they fit, oldest first.
  void admit(std::vector<CompletionPtr<SendResult>>& admitted) {
    while (!blocked_.empty() && fits(blocked_.front().weight)) {
      auto& front = blocked_.front();
      push(std::move(front.item), front.weight);
      admitted.push_back(std::move(front.done));
      blocked_.pop_front();
    }
  }

  std::mutex mutex_;
  QueueLimits limits_;
  Weigh weigh_;
  std::deque<Entry> items_;
  std::size_t weight_ = 0;
  std::deque<Blocked> blocked_;
  std::size_t senders_ = 1;
  bool closed_ = false;
  CompletionPtr<ReceiveResult> receiver_;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

// A new queue with one sender. `weigh` gives each item's weight against `limits.weight`.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(QueueLimits limits = {},
                                             std::function<std::size_t(const T&)> weigh = {});

template <class T>
class Sender {
 public:
  using Result = std::expected<void, SendError<T>>;

  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `item`, waiting while the queue is full.
  asio::awaitable<Result> send(T item) const {
    auto result = state_->try_send(std::move(item));
    if (result || result.error().reason != Error::kFull) co_return result;
    item = std::move(result.error().item);
    auto state = state_;
    auto start = [state, &item](CompletionPtr<Result> done) {
      state->block(std::move(item), std::move(done));
    };
    auto cancel = [state](const CompletionPtr<Result>& done) { state->unblock(done); };
    co_return co_await wait_for<Result>(std::move(start), std::move(cancel));
  }

  // Queues `item` if there is room now; kFull otherwise.
  Result try_send(T item) const { return state_->try_send(std::move(item)); }

  // True once the receiver is closed or gone: sends fail from now on.
  bool closed() const { return state_->closed(); }

  // Stops being a sender now rather than when destroyed.
  void reset() {
    if (auto state = std::move(state_)) state->drop_sender();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(QueueLimits,
                                                      std::function<std::size_t(const U&)>);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  using Result = std::expected<T, Error>;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item; Error::kClosed once every sender is gone and the queue is empty. One
  // receive at a time.
  asio::awaitable<Result> receive() {
    if (auto result = state_->try_receive()) co_return std::move(*result);
    auto state = state_;
    auto start = [state](CompletionPtr<Result> done) { state->park(std::move(done)); };
    auto cancel = [state](const CompletionPtr<Result>& done) { state->unpark(done); };
    co_return co_await wait_for<Result>(std::move(start), std::move(cancel));
  }

  // The next item if one is queued; nullopt when none is (and senders remain).
  std::optional<Result> try_receive() { return state_->try_receive(); }

  // Refuses further sends (blocked senders get their items back); what is queued can still
  // be received.
  void close() { state_->close(false); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(QueueLimits,
                                                      std::function<std::size_t(const U&)>);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  void drop() {
    if (auto state = std::move(state_)) state->close(true);
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(QueueLimits limits,
                                             std::function<std::size_t(const T&)> weigh) {
  auto state = std::make_shared<detail::QueueState<T>>(limits, std::move(weigh));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmora::async
