/*
 * Feeds argument lists to a Command with three declared flags and compares the whole ParseResult:
 * outcome, output text, error text and exit status. Tables hold the cases, and small builders
 * supply the expected error texts, so a row names just the argument at fault and perhaps a
 * suggestion. Further tests cover the program name in the usage line and the colouring of errors.
 * The helpers behind suggestions and invalid UTF-8 are also tested directly, so a failure there
 * can be told from one in the parser.
 */
#include "platform/cli/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cli/suggest.h"
#include "platform/cli/utf8.h"

namespace velmora::cli {
namespace {

// Declares neither help nor version, yet both are accepted and listed in kHelp: the Command
// supplies them itself.
Command server_command() {
  Command command("velmora-agent-server", "2.2.8");
  command.flag("debug", 'd').flag("systemd", 's').flag("trace", 't');
  return command;
}

// Puts a full path in front as argv[0]. The expected texts show only its last component, so each
// case also covers the stripping of the directory.
ParseResult run(std::vector<std::string> args, bool colour = false) {
  args.insert(args.begin(), "/usr/local/bin/velmora-agent-server");
  return server_command().parse(args, colour);
}

// Flags are listed by long name, not in the order of declaration, with the built-in two sorted
// among them. The three declared flags have no help text, but their lines are still padded to the
// text column, so the trailing spaces are part of the expected output.
constexpr std::string_view kHelp =
    "velmora-agent-server 2.2.8\n"
    "\n"
    "USAGE:\n"
    "    velmora-agent-server [FLAGS]\n"
    "\n"
    "FLAGS:\n"
    "    -d, --debug      \n"
    "    -h, --help       Prints help information\n"
    "    -s, --systemd    \n"
    "    -t, --trace      \n"
    "    -V, --version    Prints version information\n";

constexpr std::string_view kVersion = "velmora-agent-server 2.2.8\n";

// The suggestion is a bare long name such as "debug"; the dashes are added here. When it is empty
// the whole "Did you mean" line is left out.
std::string unknown(std::string_view arg, std::string_view suggestion = "") {
  std::string text = "error: Found argument '" + std::string(arg) +
                     "' which wasn't expected, or isn't valid in this context\n";
  if (!suggestion.empty()) text += "\tDid you mean --" + std::string(suggestion) + "?\n";
  return text +
         "\n"
         "USAGE:\n"
         "    velmora-agent-server [FLAGS]\n"
         "\n"
         "For more information try --help\n";
}

// Unlike unknown(), this text ends after the usage, with no pointer to --help.
std::string repeated(std::string_view flag) {
  return "error: The argument '" + std::string(flag) +
         "' was provided more than once, but cannot be used multiple times\n"
         "\n"
         "USAGE:\n"
         "    velmora-agent-server [FLAGS]\n";
}

TEST(Command, Outcomes) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string out;
    std::string err;
    int status;
    // Flags in the order given, so "-tds" yields trace, debug, systemd. Compared for kMatched rows
    // alone; the empty lists in other rows assert nothing.
    std::vector<std::string> present;
  };
  // A repeat is reported only if the scan meets neither help, version nor an unknown argument: "-d
  // -d -h" prints help and "-d -d --bogus" names --bogus. In a cluster the single bad character is
  // named, so "-dx" gives "-x", and "-dé" gives "-é" with both bytes of the letter kept together.
  // A flag given a value, as in "--debug=1", is unknown as a whole. After "--" even "-d" is no
  // longer a flag.
  const Case cases[] = {
      {{}, Outcome::kMatched, "", "", 0, {}},
      {{"-d"}, Outcome::kMatched, "", "", 0, {"debug"}},
      {{"--systemd", "-t"}, Outcome::kMatched, "", "", 0, {"systemd", "trace"}},
      {{"-tds"}, Outcome::kMatched, "", "", 0, {"trace", "debug", "systemd"}},
      {{"-s", "--debug", "--trace"}, Outcome::kMatched, "", "", 0, {"systemd", "debug", "trace"}},
      {{"--"}, Outcome::kMatched, "", "", 0, {}},
      // Help and version.
      {{"-h"}, Outcome::kHelp, std::string(kHelp), "", 0, {}},
      {{"--help"}, Outcome::kHelp, std::string(kHelp), "", 0, {}},
      {{"-d", "-s", "--help"}, Outcome::kHelp, std::string(kHelp), "", 0, {}},
      {{"-dh"}, Outcome::kHelp, std::string(kHelp), "", 0, {}},
      {{"-V"}, Outcome::kVersion, std::string(kVersion), "", 0, {}},
      {{"-t", "--version"}, Outcome::kVersion, std::string(kVersion), "", 0, {}},
      // The first of help and version wins; so does help before a later error.
      {{"-V", "-h"}, Outcome::kVersion, std::string(kVersion), "", 0, {}},
      {{"--help", "--port"}, Outcome::kHelp, std::string(kHelp), "", 0, {}},
      {{"-d", "-d", "-h"}, Outcome::kHelp, std::string(kHelp), "", 0, {}},
      // Unknown arguments: the first one is named.
      {{"--port", "80"}, Outcome::kError, "", unknown("--port"), 1, {}},
      {{"serve"}, Outcome::kError, "", unknown("serve"), 1, {}},
      {{"-d", "80", "--port"}, Outcome::kError, "", unknown("80"), 1, {}},
      {{"-x"}, Outcome::kError, "", unknown("-x"), 1, {}},
      {{"-dx"}, Outcome::kError, "", unknown("-x"), 1, {}},
      {{"-D"}, Outcome::kError, "", unknown("-D"), 1, {}},
      {{"-"}, Outcome::kError, "", unknown("-"), 1, {}},
      {{""}, Outcome::kError, "", unknown(""), 1, {}},
      {{"--", "-d"}, Outcome::kError, "", unknown("-d"), 1, {}},
      {{"--debug=1"}, Outcome::kError, "", unknown("--debug=1", "debug"), 1, {}},
      {{"--debg"}, Outcome::kError, "", unknown("--debg", "debug"), 1, {}},
      {{"--systemed"}, Outcome::kError, "", unknown("--systemed", "systemd"), 1, {}},
      {{"--verison"}, Outcome::kError, "", unknown("--verison", "version"), 1, {}},
      {{"--DEBUG"}, Outcome::kError, "", unknown("--DEBUG"), 1, {}},
      {{"-dé"}, Outcome::kError, "", unknown("-é"), 1, {}},
      {{"\xff--x"}, Outcome::kError, "", unknown("\xEF\xBF\xBD--x"), 1, {}},
      // An unknown argument is reported even after a repeated flag.
      {{"-d", "-d", "--bogus"}, Outcome::kError, "", unknown("--bogus"), 1, {}},
      // Repeated flags, named by their long form.
      {{"-d", "-d"}, Outcome::kError, "", repeated("--debug"), 1, {}},
      {{"-dd"}, Outcome::kError, "", repeated("--debug"), 1, {}},
      {{"--debug", "--debug"}, Outcome::kError, "", repeated("--debug"), 1, {}},
      {{"--trace", "-st"}, Outcome::kError, "", repeated("--trace"), 1, {}},
      {{"-ss", "-tt"}, Outcome::kError, "", repeated("--systemd"), 1, {}},
  };
  for (const Case& c : cases) {
    std::string label;
    // The brackets keep an empty argument, shown as [], apart from no argument at all.
    for (const auto& a : c.args) label += "[" + a + "]";
    ParseResult r = run(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.exit_status, c.status) << label;
    if (c.outcome == Outcome::kMatched) {
      EXPECT_EQ(r.present, c.present) << label;
    }
  }
}

// The usage line takes the last path component of argv[0]. If that is empty or not valid UTF-8, as
// with "/opt/\xff", the declared name is used instead.
TEST(Command, UsageShowsTheProgramAsInvoked) {
  Command command = server_command();
  struct Case {
    std::string argv0;
    std::string_view bin;
  };
  const Case cases[] = {
      {"./build/bin/velmora-agent-server", "velmora-agent-server"},
      {"agent", "agent"},
      {"/opt/x/renamed", "renamed"},
      {"", "velmora-agent-server"},
      {"/opt/\xff", "velmora-agent-server"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {c.argv0, "-h"};
    ParseResult help = command.parse(args, false);
    EXPECT_NE(help.out.find("USAGE:\n    " + std::string(c.bin) + " [FLAGS]\n"), std::string::npos)
        << help.out;
    // The first line always names the program itself.
    EXPECT_TRUE(help.out.starts_with("velmora-agent-server 2.2.8\n")) << help.out;
    // The same name must appear in the usage part of an error, which "x" provokes as an unknown
    // argument.
    args = {c.argv0, "x"};
    EXPECT_NE(command.parse(args, false).err.find("    " + std::string(c.bin) + " [FLAGS]\n"),
              std::string::npos);
  }
  // A list without even a program name must parse like one with no arguments.
  std::vector<std::string> none;
  EXPECT_EQ(command.parse(none, false).outcome, Outcome::kMatched);
}

// On a terminal "error:" and the offending argument are coloured; the help text never is.
TEST(Command, Colour) {
  ParseResult r = run({"--port"}, true);
  EXPECT_TRUE(
      r.err.starts_with("\x1b[1;31merror:\x1b[0m Found argument '\x1b[33m--port\x1b[0m' "
                        "which wasn't expected"))
      << r.err;
  // The coloured argument is the long form here too, although the flag was typed as a cluster.
  r = run({"-tt"}, true);
  EXPECT_TRUE(r.err.starts_with(
      "\x1b[1;31merror:\x1b[0m The argument '\x1b[33m--trace\x1b[0m' was provided more than once"))
      << r.err;
  EXPECT_EQ(run({"-h"}, true).out, kHelp);
  EXPECT_EQ(run({"-V"}, true).out, kVersion);
}

TEST(Suggest, ClosestMatch) {
  const std::string_view longs[] = {"debug", "systemd", "trace", "help", "version"};
  struct Case {
    std::string_view input;
    std::optional<std::string> want;
  };
  // A swapped or missing letter still finds its flag, while "port" resembles none closely enough.
  // The shared prefix "ver" helps "verbose" reach "version".
  const Case cases[] = {
      {"debg", "debug"},      {"tace", "trace"},   {"trac", "trace"},  {"hepl", "help"},
      {"port", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt}, {"verbose", "version"},
  };
  for (const Case& c : cases) EXPECT_EQ(closest_match(c.input, longs), c.want) << c.input;
  // MARTHA and MARHTA share six letters with one transposition, a Jaro score of 0.944; the common
  // prefix of three adds 3 * 0.1 * 0.056, giving 0.961. For DIXON the score rises from 0.767 to
  // 0.813 through the prefix "DI".
  EXPECT_NEAR(jaro_winkler("MARTHA", "MARHTA"), 0.961, 0.001);
  EXPECT_NEAR(jaro_winkler("DIXON", "DICKSONX"), 0.813, 0.001);
  EXPECT_DOUBLE_EQ(jaro_winkler("same", "same"), 1.0);
}

TEST(Utf8, Lossy) {
  // A hex escape runs on through every hex digit, so the letter after it must not be one; z ends
  // it.
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");  // one truncated character
  EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace velmora::cli
