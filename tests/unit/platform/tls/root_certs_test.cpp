/*
 * Writes PEM files into a scratch folder, points SSL_CERT_FILE and SSL_CERT_DIR at them and counts
 * the certificates that are read, or checks the error when there are none. The fixture saves and
 * clears both variables before a test and puts them back afterwards. The environment belongs to
 * the whole process, so these tests must not run beside other threads that read it.
 */
#include "platform/tls/root_certs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/tls/client_tls.h"

namespace velmora::tls {
namespace {

// Ends with a newline, so that copies can be joined and the next BEGIN marker still starts its own
// line.
constexpr const char* kCert = R"(-----BEGIN CERTIFICATE-----
MIIBjzCCATWgAwIBAgIUWYReQjpQS8jzvtAqPxZNTbsnRwgwCgYIKoZIzj0EAwIw
HDEaMBgGA1UEAwwRdmVsbW9yYSB0ZXN0IHJvb3QwIBcNMjYxMjE3MDQ1ODUzWhgP
MjEyNjExMjMwNDU4NTNaMBwxGjAYBgNVBAMMEXZlbG1vcmEgdGVzdCByb290MFkw
EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEytI68gJYdiOAnOSBK4/HX3ddMq9OUEqo
E8P3eWmIIJbaN9bCxTht0PvaYcieEtUbvjnOeaJZImlvvxllLV+wc6NTMFEwHQYD
VR0OBBYEFCeI+eaRClgpZy2/7dEYl2hnDPtgMB8GA1UdIwQYMBaAFCeI+eaRClgp
Zy2/7dEYl2hnDPtgMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIg
eYpbqQcDoLXdSrgiohZo45MO2ClKkoY8rG9zGxaqBDsCIQDuMdgTXhaNX+mwqB+q
GFsjtUWpsBhrCI0Ph/yg7vgmJA==
-----END CERTIFICATE-----
)";

// The markers are intact but the body stops after the first line of kCert, so the block is found
// and its content cannot be parsed.
constexpr const char* kDamaged = R"(-----BEGIN CERTIFICATE-----
MIIBjzCCATWgAwIBAgIUWYReQjpQS8jzvtAqPxZNTbsnRwgwCgYIKoZIzj0EAwIw
-----END CERTIFICATE-----
)";

// A scratch folder and the two variables, restored afterwards.
class RootCertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-roots-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "certs");
    // Must come before the variables are cleared, or the caller's values would be lost.
    save("SSL_CERT_FILE", file_);
    save("SSL_CERT_DIR", dir_var_);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    restore("SSL_CERT_FILE", file_);
    restore("SSL_CERT_DIR", dir_var_);
    std::filesystem::remove_all(dir_);
  }
  // Copies the text, because the pointer from getenv may not survive a later setenv or unsetenv. A
  // variable that is not set leaves the slot empty, which restore() turns back into "not set".
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::string write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path) << text;
    return path.string();
  }

  std::filesystem::path dir_;
  std::optional<std::string> file_, dir_var_;
};

// The same certificate is counted each time it appears: the bundle gives 2, a.pem and b.pem give 1
// each, and both sources together give 4. A missing file does not spoil the directory's result.
TEST_F(RootCertsTest, VariablesNameTheSources) {
  std::string file = write("bundle.pem", std::string(kCert) + kCert);
  write("certs/a.pem", kCert);
  write("certs/b.pem", std::string(kDamaged) + kCert);
  write("certs/readme.txt", "not a certificate");

  struct Case {
    const char* file;
    const char* dir;
    size_t count;
  };
  // Kept in a variable because the table below stores pointers into it.
  const std::string certs = (dir_ / "certs").string();
  const Case cases[] = {
      {file.c_str(), nullptr, 2},        // file only
      {nullptr, certs.c_str(), 2},       // directory only; the damaged block is left out
      {file.c_str(), certs.c_str(), 4},  // both
      {"/nonexistent/file", certs.c_str(), 2},
      {"", nullptr, 0},  // set but empty: the system bundle is not used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "-") + " " + (c.dir ? c.dir : "-"));
    c.file ? ::setenv("SSL_CERT_FILE", c.file, 1) : ::unsetenv("SSL_CERT_FILE");
    c.dir ? ::setenv("SSL_CERT_DIR", c.dir, 1) : ::unsetenv("SSL_CERT_DIR");
    EXPECT_EQ(read_root_certs(native_root_sources()).size(), c.count);
  }
}

TEST_F(RootCertsTest, NoCertificateAtAllIsAnError) {
  ::setenv("SSL_CERT_FILE", write("empty.pem", "").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir_ / "certs").c_str(), 1);
  // An empty list is a valid answer from read_root_certs, but an error here; make_client_context
  // passes the same text on. SetUp made the certs folder and nothing was written to it.
  auto roots = load_native_roots();
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error(), "no native certs found");

  auto context = make_client_context(ClientSettings{});
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error(), "no native certs found");
}

TEST_F(RootCertsTest, WithoutVariablesTheSystemBundleIsRead) {
  // SetUp has cleared both variables, so the sources depend on the machine, and one without
  // certificates skips the test.
  auto sources = native_root_sources();
  if (!sources.cert_file && !sources.cert_dir) GTEST_SKIP() << "no system certificates here";
  EXPECT_GT(read_root_certs(sources).size(), 0u);
  EXPECT_TRUE(make_client_context(ClientSettings{}).has_value());
}

}  // namespace
}  // namespace velmora::tls
