#include "agent_server/src/main/prelude.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_server/src/consts.h"
#include "agent_server/src/main/process.h"
#include "platform/log/logger.h"

namespace velmora_agent_server {
namespace {

// Runs the prelude in a child process the way main does and ends it with main's status.
void run_like_main(std::initializer_list<const char*> args) {
  std::vector<const char*> argv = {"velmora-agent-server"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto prelude = run_prelude(static_cast<int>(argv.size()), argv.data());
  if (!prelude) {
    write_error_line(prelude.error().debug());
    std::exit(1);
  }
  velmora::log::info("velmora_agent_server::v2", "Connected to store service",
                     {{"store_url", "http://127.0.0.1:3001"}});
  velmora::log::debug("velmora_agent_server::v2", "debug record");
  velmora::log::error("common::device_quota", "other target");
  std::exit(0);
}

class PreludeTest : public testing::Test {
 protected:
  void TearDown() override {
    unsetenv(consts::env_vars::PORT);
    unsetenv("RUST_LOG");
  }
};

TEST_F(PreludeTest, ListeningLineThenRecords) {
  unsetenv(consts::env_vars::PORT);
  EXPECT_EXIT(run_like_main({"-s"}), testing::ExitedWithCode(0),
              "^\\[INFO  velmora_agent_server\\] Listening on 0\\.0\\.0\\.0:3004 for http\n"
              "\\[INFO  velmora_agent_server::v2\\] Connected to store service "
              "store_url=http://127\\.0\\.0\\.1:3001\n$");
  setenv(consts::env_vars::PORT, "04321", 1);
  setenv("RUST_LOG", "trace", 1);
  EXPECT_EXIT(run_like_main({"-ds"}), testing::ExitedWithCode(0),
              "^\\[INFO  velmora_agent_server\\] Listening on 0\\.0\\.0\\.0:4321 for http\n"
              "\\[INFO  velmora_agent_server::v2\\] Connected to store service "
              "store_url=http://127\\.0\\.0\\.1:3001\n"
              "\\[DEBUG velmora_agent_server::v2\\] debug record\n$");
  EXPECT_EXIT(run_like_main({}), testing::ExitedWithCode(0),
              "^\\[20[0-9-]+T[0-9:]+Z INFO  velmora_agent_server\\] Listening on");
}

TEST_F(PreludeTest, InvalidPort) {
  for (const char* port : {"", "65536", "3004 ", "+3004", "http"}) {
    setenv(consts::env_vars::PORT, port, 1);
    EXPECT_EXIT(run_like_main({"-s"}), testing::ExitedWithCode(1),
                "^Error: AddrParseError\\(Socket\\)\n$")
        << port;
  }
}

TEST_F(PreludeTest, CommandLineEndsBeforeAnyLogLine) {
  EXPECT_EXIT(run_like_main({"-d", "-d"}), testing::ExitedWithCode(1),
              "^error: The argument '--debug' was provided more than once");
  EXPECT_EXIT(run_like_main({"--port", "80"}), testing::ExitedWithCode(1),
              "^error: Found argument '--port' which wasn't expected");
  EXPECT_EXIT(run_like_main({"-t", "--help"}), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace velmora_agent_server
