#pragma once
// Memory that producers hold on behalf of one consumer (frames buffered for a client that
// reads slowly), counted against that consumer's budget. A producer asks before it buffers
// more: when the budget is spent it stops producing (its consumer has fallen behind) instead
// of buffering without bound.
//
// An account is used on its consumer's loop only. Once the consumer is gone, try_charge()
// refuses and charge()/release() only keep count.

#include <cstddef>

namespace velmora::async {

class MemoryAccount {
 public:
  virtual ~MemoryAccount() = default;
  // Charges `bytes` when they fit the consumer's budget; false, charging nothing, when they
  // do not or the consumer is gone.
  virtual bool try_charge(std::size_t bytes) = 0;
  // Charges `bytes` whether or not they fit: memory already held that must be counted.
  virtual void charge(std::size_t bytes) = 0;
  // Gives back bytes charged earlier by either call.
  virtual void release(std::size_t bytes) = 0;
};

}  // namespace velmora::async
