/*
 * Checks that classify_accept_error sorts the errors of a failed accept into transient ones,
 * exhausted resources and fatal ones, using a table of errno values wrapped in the system
 * category.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/grpc/server.h"

namespace velmora::grpc {
namespace {

TEST(AcceptErrorTest, Classification) {
  struct Case {
    int error;
    AcceptErrorKind kind;
  };
  const Case cases[] = {
      {ECONNRESET, AcceptErrorKind::kTransient}, {ECONNABORTED, AcceptErrorKind::kTransient},
      {EPIPE, AcceptErrorKind::kTransient},      {EAGAIN, AcceptErrorKind::kTransient},
      {EINTR, AcceptErrorKind::kTransient},      {EPROTO, AcceptErrorKind::kTransient},
      {EMFILE, AcceptErrorKind::kResources},     {ENFILE, AcceptErrorKind::kResources},
      {ENOBUFS, AcceptErrorKind::kResources},    {ENOMEM, AcceptErrorKind::kResources},
      {EBADF, AcceptErrorKind::kFatal},          {EINVAL, AcceptErrorKind::kFatal},
      {ENOTSOCK, AcceptErrorKind::kFatal},       {EFAULT, AcceptErrorKind::kFatal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_accept_error(std::error_code(c.error, std::system_category())), c.kind)
        << c.error;
  }
  // End of file has no errno value and belongs to asio's own error category, so it checks that
  // classification does not rest on system codes alone.
  EXPECT_EQ(classify_accept_error(asio::error::eof), AcceptErrorKind::kTransient);
}

}  // namespace
}  // namespace velmora::grpc
