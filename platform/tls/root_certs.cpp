/*
 * Collects trusted root certificates in two stages: choosing where to look, then reading what is
 * there. Environment variables take precedence over the built-in paths, which are tried in order
 * until one exists. Damaged or unreadable items are passed over, and only an empty final result is
 * an error. The files are read anew on each call, with nothing cached.
 */
#include "platform/tls/root_certs.h"

#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

namespace velmora::tls {
namespace {

// Order matters: the first path that is a regular file is used and the rest are not looked at.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",                       // Alpine, BSDs
    "/usr/local/share/certs/ca-root-nss.crt",  // FreeBSD
    "/usr/share/ssl/certs/ca-bundle.crt",
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs",
                                     "/usr/local/share/certs"};

// A variable set to an empty string still counts as set, which keeps native_root_sources from
// searching the system paths. The value is copied because a later change of the environment may
// invalidate the pointer.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Parses each PEM certificate block on its own so that one damaged block does not hide the
// ones after it.
void parse_pem(std::string_view text, std::vector<X509Ptr>& out) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = text.find(kEnd, pos + kBegin.size());
    // Without an end marker after this point no later block can be complete either.
    if (end == std::string_view::npos) return;
    end += kEnd.size();
    std::string_view block = text.substr(pos, end - pos);
    // The BIO reads the block in place without copying it, so text must stay alive until BIO_free.
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio != nullptr) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert != nullptr) out.emplace_back(cert);
      BIO_free(bio);
    }
    // Moves on whether or not the block parsed, so the search always advances.
    pos = end;
  }
}

void read_path_file(const std::filesystem::path& path, std::vector<X509Ptr>& out) {
  if (auto text = read_file(path)) parse_pem(*text, out);
}

}  // namespace

RootSources native_root_sources() {
  RootSources sources{env("SSL_CERT_FILE"), env("SSL_CERT_DIR")};
  if (sources.cert_file || sources.cert_dir) return sources;
  std::error_code ec;
  for (const char* file : kBundleFiles) {
    // The error_code overload makes a missing or unreadable path count as false instead of
    // throwing.
    if (std::filesystem::is_regular_file(file, ec)) {
      sources.cert_file = file;
      return sources;
    }
  }
  for (const char* dir : kCertDirs) {
    if (std::filesystem::is_directory(dir, ec)) {
      sources.cert_dir = dir;
      return sources;
    }
  }
  return sources;
}

std::vector<X509Ptr> read_root_certs(const RootSources& sources) {
  std::vector<X509Ptr> certs;
  if (sources.cert_file) read_path_file(*sources.cert_file, certs);
  if (sources.cert_dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // A directory that cannot be opened sets ec and gives no files; an error partway keeps the
    // files found so far. Subdirectories are not entered.
    for (std::filesystem::directory_iterator it(*sources.cert_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      // A separate code, since an error stored in ec would end the whole loop over one bad entry.
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the certificates come out in the same order
    // each time. Links to regular files count too, so a certificate can appear twice.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) read_path_file(file, certs);
  }
  return certs;
}

std::expected<std::vector<X509Ptr>, std::string> load_native_roots() {
  auto certs = read_root_certs(native_root_sources());
  if (certs.empty()) return std::unexpected(std::string("no native certs found"));
  return certs;
}

}  // namespace velmora::tls
