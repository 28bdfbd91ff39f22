#pragma once
// Drains a stream into a vector, for tests that check everything a stream gave in one
// assertion: `next` yields an awaitable of std::optional<T>, and the first empty one ends it.

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "tests/support/test_loop.h"

namespace velmora::testing {

template <class T, class Next>
asio::awaitable<std::vector<T>> collect_async(Next next) {
  std::vector<T> items;
  for (;;) {
    std::optional<T> item = co_await next();
    if (!item) co_return items;
    items.push_back(std::move(*item));
  }
}

// The same, run on `loop` and waited for.
template <class T, class Next>
std::vector<T> collect(TestLoop& loop, Next next) {
  return loop.run(collect_async<T>(std::move(next)));
}

}  // namespace velmora::testing
