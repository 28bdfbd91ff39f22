#pragma once
// The strand a connection lives on, and how a caller's wait for it is cancelled.

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <expected>

#include "platform/async/completion.h"
#include "platform/redis/error.h"

namespace velmora::redis::detail {

using Strand = asio::strand<asio::any_io_executor>;

// A cancelled caller stops waiting with a `kCanceled` error made on the strand, like every
// other completion of the connection. A command already on the wire still has its reply read
// in order; that reply then goes nowhere.
template <class T>
auto cancel_on(const Strand& strand) {
  return async::complete_on<std::expected<T, Error>>(
      strand, std::unexpected(Error(ErrorKind::kCanceled, "")));
}

}  // namespace velmora::redis::detail
