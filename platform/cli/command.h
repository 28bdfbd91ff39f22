#pragma once
// A command line made of flags without values. Each flag has a long form ("--debug") and a
// short form ("-d"); short forms may be grouped ("-ds"). The parser adds "-h/--help" and
// "-V/--version". A flag given twice, an unknown flag and any positional word are errors.
//
// Parsing is pure: it returns the texts to write and the exit status, so the outcomes can be
// checked without ending a process. `parse_or_exit` is the process-facing wrapper.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {

struct Flag {
  std::string name;  // also the long form without its two hyphens
  char short_form;
  std::string help;
};

enum class Outcome {
  kMatched,  // start-up continues with the flags found
  kHelp,     // help text on standard output, exit status 0
  kVersion,  // version line on standard output, exit status 0
  kError,    // usage error on standard error, exit status 1
};

struct ParseResult {
  Outcome outcome = Outcome::kMatched;
  std::vector<std::string> present;  // names of the flags given, in order of first use
  std::string out;                   // for standard output
  std::string err;                   // for standard error
  int exit_status = 0;

  bool is_present(std::string_view name) const;
};

class Command {
 public:
  Command(std::string name, std::string version);

  // Adds a flag; the long form is the name.
  Command& flag(std::string name, char short_form, std::string help = {});

  // `args` are the process arguments, the first being the program as invoked (its file name
  // is what usage lines show). `colour` colours "error:" and the offending argument.
  ParseResult parse(std::span<const std::string> args, bool colour) const;

  // Parses the process arguments; on help, version or an error writes the text to its
  // stream and ends the process with the outcome's status. Returns only when matched.
  ParseResult parse_or_exit(int argc, const char* const* argv) const;

  std::string help_text(std::string_view bin_name) const;
  std::string version_text() const;

 private:
  std::string name_;
  std::string version_;
  std::vector<Flag> flags_;  // user flags first, then help and version
};

// "error:" and offending arguments are coloured only on a terminal that understands colours.
bool stderr_supports_colour();

}  // namespace velmora::cli
