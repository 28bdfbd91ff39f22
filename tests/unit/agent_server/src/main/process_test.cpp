#include "agent_server/src/main/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "agent_server/src/consts.h"

namespace velmora_agent_server {
namespace {

class ProcessTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {consts::env_vars::STORE_URL, consts::env_vars::RECONFIG_URL,
                             consts::env_vars::REDIS_URL}) {
      unsetenv(name);
    }
  }
};

TEST_F(ProcessTest, RedactSecrets) {
  setenv(consts::env_vars::REDIS_URL, "redis://app:s3cret-pw@cache:6379/1", 1);
  setenv(consts::env_vars::STORE_URL, "https://:tok3n@store.internal", 1);
  setenv(consts::env_vars::RECONFIG_URL, "http://127.0.0.1:3003", 1);
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"Connection refused (redis://app:s3cret-pw@cache:6379/1)",
       "Connection refused (redis://app@cache:6379/1)"},
      {"WRONGPASS for s3cret-pw", "WRONGPASS for ***"},
      {"transport error: https://:tok3n@store.internal", "transport error: https://store.internal"},
      {"plain http://127.0.0.1:3003 error", "plain http://127.0.0.1:3003 error"},
      {"AddrParseError(Socket)", "AddrParseError(Socket)"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.text), c.want);
}

TEST_F(ProcessTest, ErrorLine) {
  setenv(consts::env_vars::REDIS_URL, "redis://:hunter22@cache", 1);
  EXPECT_EXIT(
      {
        write_error_line("AddrParseError(Socket)");
        write_error_line("connect redis://:hunter22@cache failed");
        std::exit(1);
      },
      testing::ExitedWithCode(1),
      "^Error: AddrParseError\\(Socket\\)\nError: connect redis://cache failed\n$");
}

TEST_F(ProcessTest, BrokenPipeIgnored) {
  EXPECT_EXIT(
      {
        ignore_broken_pipe();
        std::raise(SIGPIPE);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ProcessTest, RuntimeFailure) {
  EXPECT_EXIT(runtime_build_failed(
                  "Os { code: 24, kind: Uncategorized, message: \"Too many open files\" }"),
              testing::ExitedWithCode(101), "Failed building the Runtime: Os \\{ code: 24");
  EXPECT_GE(worker_thread_count(), 1u);
}

}  // namespace
}  // namespace velmora_agent_server
