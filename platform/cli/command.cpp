/*
 * Turns an argument list into either the flags given or the text and status to end with. Arguments
 * are looked up in one flag table and counted by their place in it. Help, version and an unknown
 * argument end the scan where they stand, while a repeated flag is only remembered and reported
 * after the whole line was read. The process wrapper writes the outcome and exits unless the flags
 * matched.
 */
#include "platform/cli/command.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/cli/suggest.h"
#include "platform/cli/utf8.h"
#include "platform/text/utf8.h"

namespace velmora::cli {

namespace {

constexpr std::string_view kRedBold = "\x1b[1;31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

std::string paint(bool colour, std::string_view style, std::string_view text) {
  if (!colour) return std::string(text);
  return fmt::format("{}{}{}", style, text, kReset);
}

std::string usage_section(std::string_view bin_name) {
  return fmt::format("USAGE:\n    {} [FLAGS]\n", bin_name);
}

// The file name of the program as invoked; the program's own name when there is none.
std::string bin_name_of(std::span<const std::string> args, std::string_view fallback) {
  if (args.empty() || !text::valid_utf8(args[0])) return std::string(fallback);
  std::string_view path = args[0];
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path of "/" leaves an empty name here, since the loop above keeps the last character;
  // "/usr/bin/tool/" gives "tool".
  if (file.empty() || file == "." || file == "..") return std::string(fallback);
  return std::string(file);
}

}  // namespace

bool ParseResult::is_present(std::string_view name) const {
  return std::find(present.begin(), present.end(), name) != present.end();
}

Command::Command(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {
  // These two must stay the last entries: parsing tells them from a user flag of the same name by
  // position, through `flags_.size() - 2`.
  flags_.push_back({"help", 'h', "Prints help information"});
  flags_.push_back({"version", 'V', "Prints version information"});
}

Command& Command::flag(std::string name, char short_form, std::string help) {
  // Keep the two added flags last so that user flags are found first.
  flags_.insert(flags_.end() - 2, Flag{std::move(name), short_form, std::move(help)});
  return *this;
}

std::string Command::version_text() const {
  return fmt::format("{} {}\n", name_, version_);
}

std::string Command::help_text(std::string_view bin_name) const {
  std::vector<const Flag*> sorted;
  std::size_t longest = 0;
  for (const Flag& f : flags_) {
    sorted.push_back(&f);
    // The 2 is for the hyphens. With only the built-in flags the longest is "--version", 9, so
    // "--help" is padded by 9 - 6 + 4 = 7 blanks and "--version" by 4.
    longest = std::max(longest, f.name.size() + 2);
  }
  // Sorts pointers, so the table keeps the order that lookup depends on.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("{} {}\n\n{}\nFLAGS:\n", name_, version_, usage_section(bin_name));
  for (const Flag* f : sorted) {
    // The help column starts four blanks after the longest long form.
    std::size_t pad = longest - (f->name.size() + 2) + 4;
    out +=
        fmt::format("    -{}, --{}{}{}\n", f->short_form, f->name, std::string(pad, ' '), f->help);
  }
  return out;
}

ParseResult Command::parse(std::span<const std::string> args, bool colour) const {
  ParseResult result;
  const std::string bin_name = bin_name_of(args, name_);
  // Counted per table entry, so the long and short form of one flag add up: "--debug -d" is a
  // repeat.
  std::vector<int> counts(flags_.size(), 0);
  std::optional<std::size_t> repeated;  // the flag whose second use came first

  // Flags found before the failure stay in `present`, so a caller has to look at `outcome` first.
  auto unknown = [&](std::string_view argument, std::optional<std::string> suggestion) {
    result.outcome = Outcome::kError;
    result.exit_status = 1;
    result.err = fmt::format(
        "{} Found argument '{}' which wasn't expected, or isn't valid in this context\n",
        paint(colour, kRedBold, "error:"), paint(colour, kYellow, argument));
    if (suggestion) result.err += fmt::format("\tDid you mean --{}?\n", *suggestion);
    result.err += fmt::format("\n{}\nFor more information try --help\n", usage_section(bin_name));
    return result;
  };
  // Returns true when parsing ends here (help or version).
  auto use = [&](std::size_t index) {
    const Flag& f = flags_[index];
    // A user flag called "help" sits before the last two entries and is counted like any other
    // flag.
    if (f.name == "help" && index >= flags_.size() - 2) {
      result.outcome = Outcome::kHelp;
      result.out = help_text(bin_name);
      return true;
    }
    if (f.name == "version" && index >= flags_.size() - 2) {
      result.outcome = Outcome::kVersion;
      result.out = version_text();
      return true;
    }
    if (++counts[index] == 1) {
      result.present.push_back(f.name);
    } else if (!repeated) {
      // Not an error yet: in "-d -d --help" the help still wins, and an unknown argument further
      // on is reported instead of the repeat.
      repeated = index;
    }
    return false;
  };

  bool positional_only = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string text = utf8_lossy(args[i]);
    std::string_view arg = text;
    // Everything after "--" is refused, a second "--" included, as are an empty argument and a
    // lone "-". A trailing "--" passes.
    if (positional_only || arg.size() < 2 || arg[0] != '-') return unknown(arg, std::nullopt);
    if (arg == "--") {
      positional_only = true;
      continue;
    }
    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      auto it =
          std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
      if (it == flags_.end()) {
        std::vector<std::string_view> longs;
        for (const Flag& f : flags_) longs.push_back(f.name);
        // The whole name, "=" included, failed to match, but only the part before "=" is compared
        // for a suggestion: "--debgu=1" is looked up as "debgu". Without "=", find gives npos and
        // substr keeps the whole name.
        return unknown(arg, closest_match(name.substr(0, name.find('=')), longs));
      }
      if (use(static_cast<std::size_t>(it - flags_.begin()))) return result;
      continue;
    }
    // A group of short forms: each character is one flag.
    for (std::string_view rest = arg.substr(1); !rest.empty();) {
      // Takes a character of several bytes as one piece, so the error can quote it whole; such a
      // piece never equals a one-byte short form.
      std::string_view ch = rest.substr(0, utf8_sequence_length(rest));
      rest.remove_prefix(ch.size());
      auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) {
        return ch.size() == 1 && f.short_form == ch[0];
      });
      if (it == flags_.end()) return unknown(fmt::format("-{}", ch), std::nullopt);
      // Help or version ends the parse inside the group: in "-hx" the "x" is never looked at,
      // while in "-xh" an unknown "x" fails first.
      if (use(static_cast<std::size_t>(it - flags_.begin()))) return result;
    }
  }

  if (repeated) {
    result.outcome = Outcome::kError;
    result.exit_status = 1;
    result.err = fmt::format(
        "{} The argument '{}' was provided more than once, but cannot be used multiple "
        "times\n\n{}",
        paint(colour, kRedBold, "error:"),
        paint(colour, kYellow, fmt::format("--{}", flags_[*repeated].name)),
        usage_section(bin_name));
  }
  return result;
}

ParseResult Command::parse_or_exit(int argc, const char* const* argv) const {
  std::vector<std::string> args(argv, argv + argc);
  // Colour depends on standard error alone because only error texts are painted.
  ParseResult result = parse(args, stderr_supports_colour());
  if (result.outcome == Outcome::kMatched) return result;
  std::fwrite(result.out.data(), 1, result.out.size(), stdout);
  std::fwrite(result.err.data(), 1, result.err.size(), stderr);
  // Flushed by hand because _Exit need not write out buffered stdio data.
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may already run: end without running destructors under their feet.
  std::_Exit(result.exit_status);
}

bool stderr_supports_colour() {
  if (isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM counts as a terminal without colours.
  return term != nullptr && std::string_view(term) != "dumb";
}

}  // namespace velmora::cli
