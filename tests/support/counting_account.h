#pragma once
// A consumer's memory budget for tests: counts what producers charge to it and refuses what
// would take it past its budget.

#include <cstddef>

#include "platform/async/memory_account.h"

namespace velmora::testing {

class CountingAccount final : public ::velmora::async::MemoryAccount {
 public:
  explicit CountingAccount(std::size_t budget) : budget_(budget) {}
  bool try_charge(std::size_t bytes) override {
    if (held_ + bytes > budget_) return false;
    held_ += bytes;
    return true;
  }
  void charge(std::size_t bytes) override { held_ += bytes; }
  void release(std::size_t bytes) override { held_ -= bytes; }
  std::size_t held() const { return held_; }

 private:
  std::size_t budget_;
  std::size_t held_ = 0;
};

}  // namespace velmora::testing
