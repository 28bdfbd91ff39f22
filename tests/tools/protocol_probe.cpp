// protocol-probe: a conformance testee for the message codecs. It reads one input on
// standard input, runs one codec operation on the message type named on the command line
// and prints one line, so that tests in any language can compare it with another
// implementation.
//
//   protocol-probe binary-roundtrip <full name>   binary in; "ok <hex>" or "error <text>"
//   protocol-probe json-read <full name>          JSON in; "ok <hex>" or "error <text>"
//   protocol-probe json-write <full name>         binary in; "ok <json>" or "error <text>"
//   protocol-probe debug <full name>              binary in; the debug text
//   protocol-probe binary-roundtrip-stream <full name>
//       many inputs, each a 4-byte big-endian length and that many bytes; one
//       binary-roundtrip line per input (saves a process start per message in tests)
//
// Hex is lower case without separators.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "protocol/runtime/message_ops.h"
#include "velmora_registry.vpb.h"

namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

int answer(std::string_view status, std::string_view text) {
  std::string line;
  line.append(status).append(" ").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

using Ops = velmora::pb::MessageOps;

int binary_roundtrip(const Ops& ops, std::string_view input) {
  auto out = ops.roundtrip(input);
  if (!out) return answer("error", out.error().text());
  return answer("ok", hex(*out));
}

int debug(const Ops& ops, std::string_view input) {
  if (ops.debug == nullptr) return answer("error", "unsupported");
  auto out = ops.debug(input);
  if (!out) return answer("error", out.error().text());
  std::string line = *out + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

int json_read(const Ops& ops, std::string_view input) {
  if (ops.json_read == nullptr) return answer("error", "unsupported");
  auto out = ops.json_read(input);
  if (!out) return answer("error", out.error());
  return answer("ok", hex(*out));
}

int json_write(const Ops& ops, std::string_view input) {
  if (ops.json_write == nullptr) return answer("error", "unsupported");
  auto out = ops.json_write(input);
  if (!out) return answer("error", out.error());
  return answer("ok", *out);
}

int binary_roundtrip_stream(const Ops& ops, std::string_view input) {
  while (input.size() >= 4) {
    size_t len = (size_t{static_cast<unsigned char>(input[0])} << 24) |
                 (size_t{static_cast<unsigned char>(input[1])} << 16) |
                 (size_t{static_cast<unsigned char>(input[2])} << 8) |
                 static_cast<unsigned char>(input[3]);
    input.remove_prefix(4);
    if (len > input.size()) break;
    binary_roundtrip(ops, input.substr(0, len));
    input.remove_prefix(len);
  }
  if (!input.empty()) {
    std::fputs("protocol-probe: truncated input record\n", stderr);
    return 2;
  }
  return 0;
}

struct Command {
  std::string_view name;
  int (*run)(const Ops&, std::string_view);
};

constexpr Command kCommands[] = {
    {"binary-roundtrip", binary_roundtrip},
    {"binary-roundtrip-stream", binary_roundtrip_stream},
    {"debug", debug},
    {"json-read", json_read},
    {"json-write", json_write},
};

int usage() {
  std::fputs(
      "usage: protocol-probe <binary-roundtrip|json-read|json-write|debug> <message full name>\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) return usage();
  std::string_view command = argv[1];
  const Command* found = nullptr;
  for (const Command& c : kCommands)
    if (c.name == command) found = &c;
  if (found == nullptr) return usage();
  const Ops* ops = velmora::pb::find_message(argv[2]);
  if (ops == nullptr) {
    std::fprintf(stderr, "protocol-probe: unknown message type %s\n", argv[2]);
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return found->run(*ops, input);
}
