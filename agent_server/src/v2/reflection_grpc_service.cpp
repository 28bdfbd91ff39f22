/*
 * Drives one reflection stream: the path and request encoding are checked first, then headers go
 * out and requests are answered one by one until the client finishes or something fails.
 */
#include "agent_server/src/v2/reflection_grpc_service.h"

#include "platform/grpc/wire_text.h"

namespace velmora_agent_server::v2 {

asio::awaitable<void> ReflectionGrpcService::serve(
    std::shared_ptr<::velmora::grpc::ServerCall> call) {
  if (call->route_path() != ::velmora::reflection::kMethodPath) {
    call->finish_unimplemented_path();
    co_return;
  }
  if (auto refused = ::velmora::grpc::check_request_encoding(call->headers())) {
    call->finish(*refused);
    co_return;
  }
  // Answers at once: the call has acted, and is not refused for memory later.
  call->mark_acted();
  call->send_headers();
  for (;;) {
    auto next = co_await call->read();
    if (!next) {
      call->finish(next.error());
      co_return;
    }
    // A read that succeeds but holds no request marks the end of the client's stream, which leads
    // to the OK status below.
    if (!next->has_value()) break;
    auto answer = state_->answer(**next);
    if (!answer) {
      call->finish(answer.error());
      co_return;
    }
    if (!co_await call->send_message(*answer)) co_return;
  }
  call->finish(::velmora::grpc::Status());
}

}  // namespace velmora_agent_server::v2
