#pragma once
// StreamFileContents: relays the store's StreamDownloadedFile stream to the agent chunk for
// chunk. The handler answers once the store's reply has started; a detached task,
// forward_file_chunks, moves the chunks into a bounded queue that the agent's reply stream
// reads. The store is read no faster than the agent takes chunks: the task waits while the
// queue is full, and the store stream's flow-control window is only given back as the task
// takes chunks from it. The agent's reply takes a chunk only once its connection has room for
// it, so the next chunk is read from the store only when there is room.

#include <asio/awaitable.hpp>
#include <cstddef>

#include "agent_server/src/v2/agent.h"

namespace velmora_agent_server::v2 {
class AgentGrpcServerV2;
}

namespace velmora_agent_server::v2::stream_file_contents {

// At most one chunk waits for the agent, held by no budget (its connection's budget counts it
// once the reply takes it): a deeper queue would let each call hold up to kQueuedBytes
// outside it. The transports on either side still keep the chunks flowing.
inline constexpr std::size_t kQueuedChunks = 1;
inline constexpr std::size_t kQueuedBytes = 16 << 20;

asio::awaitable<Result<FileContentsStream>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::StreamFileContentsRequest> request);

}  // namespace velmora_agent_server::v2::stream_file_contents
