#pragma once
// StreamFileContents: relays the store's StreamDownloadedFile stream to the agent chunk for
// chunk. The handler answers once the store's reply has started; a detached task,
// forward_file_chunks, moves the chunks into a bounded queue that the agent's reply stream
// reads. The store is read no faster than the agent takes chunks: the task waits while the
// queue is full, and the store stream's flow-control window is only given back as the task
// takes chunks from it.

#include <asio/awaitable.hpp>
#include <cstddef>

#include "agent_server/src/v2/agent.h"

namespace velmora_agent_server::v2 {
class AgentGrpcServerV2;
}

namespace velmora_agent_server::v2::stream_file_contents {

// At most this many chunks, and this many bytes of chunk data, wait for the agent; a single
// larger chunk still passes alone.
inline constexpr std::size_t kQueuedChunks = 128;
inline constexpr std::size_t kQueuedBytes = 16 << 20;

asio::awaitable<Result<FileContentsStream>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::StreamFileContentsRequest> request);

}  // namespace velmora_agent_server::v2::stream_file_contents
