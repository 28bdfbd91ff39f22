#include "agent_server/src/v2/stream_file_contents.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "platform/async/queue.h"
#include "platform/async/spawn.h"
#include "platform/log/logger.h"
#include "protocol/src/clients/store_client.h"

namespace velmora_agent_server::v2::stream_file_contents {

namespace {

namespace store = ::velmora::store::v1;
namespace async = ::velmora::async;

constexpr std::string_view kTarget = "velmora_agent_server::v2::stream_file_contents";

using Item = std::expected<agentpb::StreamFileContentsResponse, Status>;
using StoreStream = ::velmora::grpc::ServerStream<store::StreamDownloadedFileResponse>;

std::size_t chunk_bytes(const Item& item) {
  return item ? item->chunk.size() : 0;
}

// Moves the store's chunks into the queue until the store's stream ends, fails, or the
// agent is gone. A failure is queued after the chunks so far, so that the agent's call ends
// with the store's status: ending it with OK would make a cut-off file look complete.
// Dropping the store stream at the end ends the store call if it is still open.
asio::awaitable<void> forward_file_chunks(StoreStream store_stream,
                                          async::Sender<Item> chunk_queue) {
  // When the agent goes away, its reply stream cancels the wait for the store's next chunk;
  // the outcome is then handled here like any other.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!chunk_queue.closed()) {
    auto next = co_await store_stream.next();
    if (!next) break;
    Item item;
    if (*next) {
      item.emplace().chunk = std::move((*next)->chunk);
    } else {
      item = std::unexpected(std::move(next->error()));
    }
    const bool last = !item;
    auto sent = co_await chunk_queue.send(std::move(item));
    if (!sent || last) break;
  }
  ::velmora::log::debug(kTarget, "Terminating");
}

// The agent's side of the queue. Dropping it (the call has ended) refuses further chunks and
// cancels the task's wait for the store, so that a stalled store call ends with it.
class ChunkStream final : public ReplyStream<agentpb::StreamFileContentsResponse> {
 public:
  ChunkStream(async::Receiver<Item> chunks, asio::any_io_executor task_executor,
              std::shared_ptr<asio::cancellation_signal> stop_task)
      : chunks_(std::move(chunks)),
        task_executor_(std::move(task_executor)),
        stop_task_(std::move(stop_task)) {}

  ~ChunkStream() override {
    chunks_.close();
    asio::post(task_executor_,
               [stop = std::move(stop_task_)] { stop->emit(asio::cancellation_type::terminal); });
  }

  asio::awaitable<std::optional<Item>> next() override {
    auto item = co_await chunks_.receive();
    if (!item) co_return std::nullopt;  // every chunk taken and the task done
    co_return std::move(*item);
  }

 private:
  async::Receiver<Item> chunks_;
  asio::any_io_executor task_executor_;
  std::shared_ptr<asio::cancellation_signal> stop_task_;
};

}  // namespace

asio::awaitable<Result<FileContentsStream>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::StreamFileContentsRequest> request) {
  ::velmora::log::trace(kTarget, "handle()");
  store::StoreClient client(state.store_channel());
  store::StreamDownloadedFileRequest open;
  open.id = std::move(request.message.id);
  auto store_stream = co_await client.stream_downloaded_file(std::move(open));
  if (!store_stream) co_return std::unexpected(std::move(store_stream.error()));

  auto [sender, receiver] =
      async::make_queue<Item>({.items = kQueuedChunks, .weight = kQueuedBytes}, chunk_bytes);
  // The task runs on this call's loop, where the store stream's connection lives too: each
  // chunk reaches it and the reply without a hop between threads.
  auto executor = co_await asio::this_coro::executor;
  // The task's completion handler keeps the signal alive until the task is wholly done; the
  // reply stream emits on it (through the task's loop) when the agent's call ends.
  auto stop_task = std::make_shared<asio::cancellation_signal>();
  auto task = forward_file_chunks(std::move(*store_stream), std::move(sender));
  auto done = [stop_task](std::exception_ptr error) { async::report_escaped(kTarget, error); };
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(stop_task->slot(), std::move(done)));
  FileContentsStream stream =
      std::make_unique<ChunkStream>(std::move(receiver), executor, std::move(stop_task));
  co_return Response<FileContentsStream>(std::move(stream));
}

}  // namespace velmora_agent_server::v2::stream_file_contents
