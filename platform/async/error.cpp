/*
 * Turns a wait's failure into fixed text backed by string literals, so the returned view never
 * dangles.
 */
#include "platform/async/error.h"

namespace velmora::async {

std::string_view to_string(Error error) {
  switch (error) {
    case Error::kCanceled:
      return "the wait was canceled";
    case Error::kClosed:
      return "the other side is gone";
    case Error::kFull:
      return "the queue is full";
  }
  return "unknown";
}

}  // namespace velmora::async
