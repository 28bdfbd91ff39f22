// message_handler_task: reads the agent's frames one at a time, in the order sent. A reply
// frame (one with `response_to_id`) of a bound tunnel is first left in Redis under its inbox
// key for TunnelRpc; then the frame's member is acted on: pings are answered, a
// SetAgentIdRequest binds the tunnel to the agent's device, and Redfish inventory goes to the
// store.
//
// What the agent sent is acted on even when it leaves right after: an agent that answers a
// reset request and reboots must still have its reply reach the TunnelRpc caller. The frames
// it sent before its stream ended, was reset or lost its connection are read and handled
// after the tunnel's end, in order and none lost to a race with the close; the end of the
// stream comes after them. All of them share one deadline, kAfterLeavingDeadline from the
// agent's leaving: the work in progress then is cancelled where it waits and the frames left
// are read off the call and dropped, with one warning that counts the frames not acted on. A
// frame cut short once its backend command (a Redis SET, a store call) had been sent is not
// among them: the backend may still carry it out, so it gets a warning of its own. Per-call
// bounds alone would not do: a store call has kStoreCallDeadline, but a window's worth of
// frames adds those up, and a Redis command fails only once its connection has gone the
// command timeout without any reply, which a Redis that answers slowly never trips. What
// serves only the live tunnel (binding to a device, subscribing, answering pings) is not
// started after the tunnel's end and is cancelled by it.
//
// A binding that leaves the tunnel unreachable closes it: its device lookup failing while the
// tunnel has no earlier binding, or its outbox subscription failing. Open, such a tunnel would
// look healthy to its agent while nothing relayed for the device ever reached it; closed, the
// agent reconnects and binds again. A tunnel still bound from before keeps that binding.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_server/src/v2/device_owner.h"
#include "agent_server/src/v2/handle_latest_redfish_computer_system.h"
#include "agent_server/src/v2/handle_latest_redfish_ethernet_interfaces.h"
#include "agent_server/src/v2/status_text.h"
#include "agent_server/src/v2/tunnel/tunnel.h"
#include "agent_server/src/v2/tunnel/tunnel_keys.h"
#include "platform/async/spawn.h"
#include "platform/log/logger.h"
#include "protocol/runtime/json.h"
#include "protocol/src/clients/store_client.h"

namespace velmora_agent_server::v2::tunnel {

namespace {

using namespace asio::experimental::awaitable_operators;
namespace log = ::velmora::log;
namespace storepb = ::velmora::store::v1;
using Case = agentpb::TunnelAgentToServer::MessageType::Case;
// An agent's frame, the failure that ended its stream, or nothing at its end.
using InboundItem = std::optional<std::expected<agentpb::TunnelAgentToServer, Status>>;

// Seconds a reply waits in Redis for its TunnelRpc call.
constexpr std::uint64_t kInboxExpirySeconds = 60;
// The longest a store call of the tunnel may take, like a SUBSCRIBE's confirmation.
constexpr std::chrono::seconds kStoreCallDeadline{10};
// What an agent sent before it left is handled within this, counted from its leaving, all of
// it together: handled one after another, a window's worth of frames against a backend that
// hangs would hold the task for hours even though each call has its own deadline.
constexpr std::chrono::seconds kAfterLeavingDeadline{30};
// What a reply's JSON form is charged at for each byte of storage it takes: the byte itself,
// and room for the Redis SET command made from it, which takes up to three times the text
// again while it is built and queued (the command's growing buffer and the client's copy).
constexpr std::size_t kJsonWithCommand = 4;

std::string send_error_text(::velmora::async::Error e) {
  return std::string(::velmora::async::to_string(e));
}

// The tunnel's end, or the deadline after the agent's leaving, has cancelled the work: a
// failure seen now is that end, not the backend's, and is not logged.
bool ended(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The deadline for what the agent sent before it left, armed when it leaves. The call and the
// timer hold it weakly: it goes with the task.
struct AfterLeaving {
  explicit AfterLeaving(const asio::any_io_executor& loop) : timer(loop) {}

  asio::steady_timer timer;
  // Cancels the handling of the frame in progress where it waits.
  asio::cancellation_signal stop;
  bool passed = false;
};

// Arms the deadline once the agent is done sending. Runs inside the connection's own work:
// it only arms the timer. At the deadline, the frame's handling is cancelled, and so is the
// live tunnel's work within it (`live`), which waits on a signal of its own.
std::function<void()> deadline_on_leaving(const std::shared_ptr<AfterLeaving>& after_leaving,
                                          const std::shared_ptr<asio::cancellation_signal>& live) {
  return [weak = std::weak_ptr<AfterLeaving>(after_leaving),
          weak_live = std::weak_ptr<asio::cancellation_signal>(live)] {
    auto armed = weak.lock();
    if (!armed) return;
    armed->timer.expires_after(kAfterLeavingDeadline);
    armed->timer.async_wait([weak, weak_live](std::error_code ec) {
      auto deadline = weak.lock();
      if (ec || !deadline) return;
      deadline->passed = true;
      deadline->stop.emit(asio::cancellation_type::terminal);
      if (auto signal = weak_live.lock()) signal->emit(asio::cancellation_type::terminal);
    });
  };
}

// Bytes charged to an account while this lives.
class Held {
 public:
  explicit Held(std::shared_ptr<::velmora::async::MemoryAccount> account)
      : account_(std::move(account)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (account_ && bytes_ > 0) account_->release(bytes_);
  }

  // Charges memory held already.
  void take(std::size_t bytes) {
    if (account_) account_->charge(bytes);
    bytes_ += bytes;
  }
  // Charges `bytes` if they fit; false, charging nothing, if not.
  bool try_take(std::size_t bytes) {
    if (account_ && !account_->try_charge(bytes)) return false;
    bytes_ += bytes;
    return true;
  }

 private:
  std::shared_ptr<::velmora::async::MemoryAccount> account_;
  std::size_t bytes_ = 0;
};

// What one task knows and holds besides its arguments.
class MessageHandler {
 public:
  MessageHandler(SharedClosed tunnel_closed, MessageIdCounter message_id_counter,
                 ::velmora::redis::Client redis_client, ToAgent to_agent,
                 ::velmora::grpc::Channel store_channel, std::string user_id)
      : tunnel_closed_(std::move(tunnel_closed)),
        message_id_counter_(std::move(message_id_counter)),
        redis_client_(std::move(redis_client)),
        to_agent_(std::move(to_agent)),
        store_channel_(store_channel.with_deadline(kStoreCallDeadline)),
        user_id_(std::move(user_id)) {}

  asio::awaitable<void> run(std::unique_ptr<TunnelInbound> inbound) {
    account_ = inbound->memory_account();
    handling_ = inbound->handling_account();
    loop_ = co_await asio::this_coro::executor;
    // The tunnel's close cancels the live tunnel's work where it waits.
    stop_ = std::make_shared<asio::cancellation_signal>();
    tunnel_closed_->on_close([weak = std::weak_ptr<asio::cancellation_signal>(stop_)] {
      if (auto signal = weak.lock()) signal->emit(asio::cancellation_type::terminal);
    });
    after_leaving_ = std::make_shared<AfterLeaving>(loop_);
    inbound->when_agent_done(deadline_on_leaving(after_leaving_, stop_));
    for (;;) {
      std::optional<InboundItem> item;
      if (tunnel_closed_->closed_here()) {
        // An agent still connected has the next frame dropped unread: one that neither sends
        // nor reads would otherwise hold this task, the call and what they buffer for as long
        // as it keeps its connection. What an agent that has gone sent is all here already:
        // it is read to its end.
        if (!inbound->agent_done_sending()) break;
        item = co_await inbound->next();
      } else {
        // The read keeps what it took even when the close wins the race: a frame taken in the
        // turn the tunnel closed has left the call, and losing it would let the frames behind
        // it be handled without it (a report stored while the reply before it never reaches
        // its caller). It is judged below like any frame read after the close.
        auto reading = read_into(*inbound, item);
        auto closing = tunnel_closed_->wait();
        auto race = std::move(reading) || std::move(closing);
        co_await std::move(race);
        if (!item) continue;
      }
      if (!*item) break;
      const bool closed = co_await tunnel_closed_->is_set();
      if (closed && !inbound->agent_done_sending()) break;
      if (!**item) {
        log::debug(kTarget, "Error reading next message", {{"e", status_text((*item)->error())}});
        break;
      }
      const bool in_time = co_await handle_in_time(std::move(***item));
      if (!in_time) {
        co_await drop_the_rest(*inbound);
        break;
      }
    }
    to_agent_.reset();
    co_await tunnel_closed_->set("Terminating message handler task");
  }

 private:
  // Work that serves only the live tunnel: not started once the tunnel has ended, and
  // cancelled where it waits when it ends.
  asio::awaitable<void> while_open(asio::awaitable<void> work) {
    if (tunnel_closed_->closed_here()) co_return;
    co_await cancellable(std::move(work), *stop_);
  }

  // Handles one frame, unless the deadline after the agent's leaving has passed; false when it
  // had, or passed while the frame's handling still waited.
  asio::awaitable<bool> handle_in_time(agentpb::TunnelAgentToServer frame) {
    in_hand_ = frame.id;
    command_sent_ = false;
    if (after_leaving_->passed) co_return false;
    // The decoded frame may take many times its encoded size (every element of a repeated
    // field is a struct): it counts while it is handled, so that what is built from it
    // finds that much less room.
    Held decoded(handling_);
    decoded.take(sizeof frame + frame.heap_bytes());
    auto handling = handle_frame(std::move(frame));
    const bool cut_short = co_await cancellable(std::move(handling), after_leaving_->stop);
    co_return !cut_short;
  }

  // Runs `work` where `signal` cancels it where it waits; true when it did before the work was
  // over. A failure of the work is thrown once it is over, as it would have been without the
  // cancellation; the unwinding of cancelled work is not a failure.
  asio::awaitable<bool> cancellable(asio::awaitable<void> work, asio::cancellation_signal& signal) {
    bool cut_short = false;
    auto guarded = catching(std::move(work), cut_short);
    auto bound = asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable);
    co_await asio::co_spawn(loop_, std::move(guarded), std::move(bound));
    if (failure_) std::rethrow_exception(failure_);
    co_return cut_short;
  }

  // The deadline has passed: the frame in hand (cut short, or not begun) and every frame still
  // unread are dropped, the latter read off the call so that nothing stays buffered for them.
  // The agent is done sending, so this never waits. The frame in hand counts as dropped only
  // if none of its backend commands had been sent: one that had may still take effect (Redis
  // runs a SET it has received however late), and is reported apart.
  asio::awaitable<void> drop_the_rest(TunnelInbound& inbound) {
    std::size_t dropped = command_sent_ ? 0 : 1;
    for (;;) {
      auto item = co_await inbound.next();
      if (!item || !*item) break;
      ++dropped;
    }
    if (command_sent_) {
      log::warn(kTarget, "Cut short a frame whose backend command may have taken effect",
                {{"id", std::to_string(in_hand_)}});
    }
    if (dropped > 0) {
      log::warn(kTarget, "Dropped frames the agent sent before leaving",
                {{"n", std::to_string(dropped)}});
    }
  }

  // The next item into `out`; nothing when cancelled before it took one.
  static asio::awaitable<void> read_into(TunnelInbound& inbound, std::optional<InboundItem>& out) {
    auto item = co_await inbound.next();
    out = std::move(item);
  }

  asio::awaitable<void> catching(asio::awaitable<void> work, bool& cut_short) {
    try {
      co_await std::move(work);
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) failure_ = std::current_exception();
    } catch (...) {
      failure_ = std::current_exception();
    }
    auto state = co_await asio::this_coro::cancellation_state;
    cut_short = ended(state);
  }

  asio::awaitable<void> handle_frame(agentpb::TunnelAgentToServer frame) {
    if (frame.response_to_id && device_id_) co_await store_reply(frame);
    switch (frame.message_type.which()) {
      case Case::kNoopRequest: {
        auto answering = answer_ping(frame.id);
        co_await while_open(std::move(answering));
        break;
      }
      case Case::kSetAgentIdRequest: {
        auto binding = bind(std::move(frame.message_type.set_agent_id_request()->agent_id));
        co_await while_open(std::move(binding));
        break;
      }
      case Case::kGetRedfishComputerSystemResponse:
        co_await report_computer_system(
            std::move(*frame.message_type.get_redfish_computer_system_response()));
        break;
      case Case::kGetRedfishEthernetInterfacesResponse:
        co_await report_interfaces(
            std::move(frame.message_type.get_redfish_ethernet_interfaces_response()->interfaces));
        break;
      default:
        // Replies to relayed requests reach their requester through Redis only.
        break;
    }
  }

  // A reply whose storage fails is still acted on: the inventory it may carry must not be
  // lost with it. Only its TunnelRpc caller goes without an answer.
  //
  // The JSON form writes every field of every element, so a frame of a few megabytes may take
  // tens of times that as JSON, and the SET command copies it again. Both are charged to the
  // agent's connection while held (to the process once the connection has gone), and the form
  // is built only as far as they fit: a reply that does not is not stored, and is never held
  // whole.
  asio::awaitable<void> store_reply(const agentpb::TunnelAgentToServer& frame) {
    Held held(handling_);
    auto json = ::velmora::pb::json::serialize(
        frame, [&held](std::size_t bytes) { return held.try_take(bytes * kJsonWithCommand); });
    if (!json) {
      const std::string error = json.error() == ::velmora::pb::json::kTooLarge
                                    ? "its JSON form and Redis command do not fit the memory "
                                      "budget of the agent's connection"
                                    : json.error();
      log::error(kTarget, "Failed marshaling agent response for Redis", {{"e", error}});
      co_return;
    }
    const std::string key = inbox_key(*device_id_, *frame.response_to_id);
    command_sent_ = true;
    auto stored = co_await redis_client_.set_ex(key, *json, kInboxExpirySeconds);
    auto state = co_await asio::this_coro::cancellation_state;
    if (!stored && !ended(state)) {
      log::error(kTarget, "Failed delivering agent response to Redis",
                 {{"e", stored.error().description()}});
    }
  }

  agentpb::TunnelServerToAgent originated() {
    agentpb::TunnelServerToAgent frame;
    frame.id = message_id_counter_->fetch_add(1);
    return frame;
  }

  asio::awaitable<void> answer_ping(std::uint64_t ping_id) {
    auto answer = originated();
    answer.response_to_id = ping_id;
    answer.message_type.set_noop_response();
    auto sent = co_await to_agent_.send(std::move(answer));
    if (!sent) {
      log::debug(kTarget, "Failed responding to noop", {{"e", send_error_text(sent.error())}});
      co_await tunnel_closed_->set();
    }
  }

  asio::awaitable<void> bind(std::string agent_id) {
    storepb::FindDevicesRequest request;
    request.filter.emplace().agent_id = agent_id;
    storepb::StoreClient store(store_channel_);
    auto found = co_await store.find_devices(std::move(request));
    if (!found) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (ended(state)) co_return;
      log::warn(kTarget, "Failed looking for device matching agent id",
                {{"e", status_text(found.error())}, {"agent_id", agent_id}});
      // Unbound, the tunnel would never hear its device: it ends, and its agent binds again
      // on a new one. A binding from before still works and is kept.
      if (!device_id_) co_await tunnel_closed_->set();
      co_return;
    }
    // Another account's device counts as not found: binding to it would hand this agent
    // that device's relayed requests and let it forge the device's replies.
    auto device = device_owner::take_first_usable(found->devices, user_id_);
    if (!device) co_return;

    agent_id_ = agent_id;
    device_id_ = device->id;

    auto system_request = originated();
    system_request.message_type.set_get_redfish_computer_system_request();
    if (auto sent = co_await to_agent_.send(std::move(system_request)); !sent) {
      log::error(kTarget, "Failed requesting Redfish ComputerSystem info",
                 {{"e", send_error_text(sent.error())}});
    }
    auto interfaces_request = originated();
    interfaces_request.message_type.set_get_redfish_ethernet_interfaces_request();
    if (auto sent = co_await to_agent_.send(std::move(interfaces_request)); !sent) {
      log::error(kTarget, "Failed requesting Redfish EthernetInterfaces info",
                 {{"e", send_error_text(sent.error())}});
    }

    // A second subscription to the same channel would deliver every relayed request twice.
    if (listening_.contains(*device_id_)) co_return;
    co_await subscribe(*device_id_, agent_id);
  }

  // The subscription shares the loop's subscriber connection with the other tunnels on it;
  // what waits in it for this agent counts against the agent's connection budget.
  asio::awaitable<void> subscribe(const std::string& device_id, const std::string& agent_id) {
    auto loop = co_await asio::this_coro::executor;
    const std::string channel = outbox_channel(device_id);
    const ::velmora::redis::SubscriptionLimits limits;
    auto subscription = co_await redis_client_.subscribe(channel, limits, account_);
    // A tunnel that ended meanwhile listens to nothing: the subscription goes at once.
    auto state = co_await asio::this_coro::cancellation_state;
    if (ended(state)) co_return;
    if (!subscription) {
      log::error(kTarget, "Failed subscribing to outbox",
                 {{"e", subscription.error().description()}, {"agent_id", agent_id}});
      co_await tunnel_closed_->set();
      co_return;
    }
    log::debug(kTarget, "Subscribed", {{"channel_name", channel}});
    listening_.insert(device_id);
    ::velmora::async::spawn_detached(
        loop, subscribe_task(std::move(*subscription), to_agent_, tunnel_closed_), kTarget);
  }

  asio::awaitable<void> report_computer_system(agentpb::GetRedfishComputerSystemResponse response) {
    if (!agent_id_) {
      log::warn(kTarget, "Skipping Redfish ComputerSystem response before the agent id is known");
      co_return;
    }
    if (!response.redfish_computer_system) {
      log::warn(kTarget, "Skipping Redfish ComputerSystem response without a computer system",
                {{"agent_id", *agent_id_}});
      co_return;
    }
    const std::string agent_id = *agent_id_;
    const std::string device_id = *device_id_;
    command_sent_ = true;
    auto handled = co_await handle_latest_redfish_computer_system::handle(
        store_channel_, agent_id, std::move(*response.redfish_computer_system), device_id);
    auto state = co_await asio::this_coro::cancellation_state;
    if (!handled && !ended(state)) {
      log::error(kTarget, "Failed handling Redfish ComputerSystem response",
                 {{"e", status_text(handled.error())}});
    }
  }

  asio::awaitable<void> report_interfaces(
      std::vector<agentpb::RedfishEthernetInterface> interfaces) {
    if (!agent_id_) {
      log::warn(kTarget,
                "Skipping Redfish EthernetInterfaces response before the agent id is known");
      co_return;
    }
    const std::string agent_id = *agent_id_;
    const std::string device_id = *device_id_;
    command_sent_ = true;
    auto handled = co_await handle_latest_redfish_ethernet_interfaces::handle(
        store_channel_, agent_id, std::move(interfaces), device_id);
    auto state = co_await asio::this_coro::cancellation_state;
    if (!handled && !ended(state)) {
      log::error(kTarget, "Failed handling Redfish EthernetINterfaces response",
                 {{"e", status_text(handled.error())}});
    }
  }

  SharedClosed tunnel_closed_;
  MessageIdCounter message_id_counter_;
  ::velmora::redis::Client redis_client_;
  ToAgent to_agent_;
  ::velmora::grpc::Channel store_channel_;
  std::string user_id_;

  // The last binding that matched a device; replaced by later ones, never cleared. Set
  // together: inventory reported on the tunnel goes to this device, the one the binding
  // chose for this caller, not whichever the store lists first for the agent id.
  std::optional<std::string> agent_id_;
  std::optional<std::string> device_id_;
  // Devices whose outbox channel this tunnel listens to.
  std::set<std::string> listening_;
  // The agent connection's budget, charged with the frames waiting in its subscriptions.
  std::shared_ptr<::velmora::async::MemoryAccount> account_;
  // The same budget, charged with what handling the agent's frames builds from them, also
  // after the agent has left.
  std::shared_ptr<::velmora::async::MemoryAccount> handling_;
  asio::any_io_executor loop_;
  // Emitted when the tunnel closes: cancels the live tunnel's work.
  std::shared_ptr<asio::cancellation_signal> stop_;
  std::shared_ptr<AfterLeaving> after_leaving_;
  // The frame being handled, and whether a backend command has been sent for it.
  std::uint64_t in_hand_ = 0;
  bool command_sent_ = false;
  std::exception_ptr failure_;
};

}  // namespace

asio::awaitable<void> message_handler_task(SharedClosed tunnel_closed,
                                           MessageIdCounter message_id_counter,
                                           ::velmora::redis::Client redis_client, ToAgent to_agent,
                                           ::velmora::grpc::Channel store_channel,
                                           std::unique_ptr<TunnelInbound> inbound,
                                           std::string user_id) {
  MessageHandler handler(std::move(tunnel_closed), std::move(message_id_counter),
                         std::move(redis_client), std::move(to_agent), std::move(store_channel),
                         std::move(user_id));
  co_await handler.run(std::move(inbound));
}

}  // namespace velmora_agent_server::v2::tunnel
