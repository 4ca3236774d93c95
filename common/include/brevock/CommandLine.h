// The command-line conventions that every program and tool of the system
// keeps, so that each one answers the same way:
//
//   NAME --help      the usage on standard output, exit status 0
//   NAME --version   "NAME VERSION" on standard output, exit status 0
//   bad usage        "NAME: what was wrong", the synopsis and where to read
//                    more on standard error, exit status 2
//
// --help and --version are taken wherever an option may stand; a program
// with free-text arguments (a value to write, a script line) takes them
// where no such text can be meant. Each program keeps its own usage text.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevock {

inline constexpr int kExitBadUsage = 2;

// A program's usage text. The synopsis is what bad usage repeats; --help
// prints the synopsis and then the details. Each ends with a line break.
struct Usage {
  std::string_view name;      // the program's name, as users type it
  std::string_view synopsis;  // "usage: NAME …" lines
  std::string_view details;   // the rest of the --help text, after a blank line; may be empty
};

// The arguments after the program's name.
inline std::span<char* const> ArgumentsOf(int argc, char* const argv[]) {
  return {argv + (argc > 0 ? 1 : 0), argc > 1 ? static_cast<size_t>(argc - 1) : 0};
}

enum class StandardOption { kNone, kHelp, kVersion };

// Whether the argument is --help or --version.
StandardOption StandardOptionOf(std::string_view argument);

// Prints what --help or --version asks for. Returns the exit status: 0, or 1
// when standard output could not be written (said on standard error).
int Answer(const Usage& usage, StandardOption option);

// For programs that take no options of their own: the first --help or
// --version among the arguments, answered; nothing when neither is there.
std::optional<int> AnswerStandardOptions(const Usage& usage, std::span<char* const> arguments);

// Says what was wrong with the command line, then the synopsis and where to
// read more, on standard error (or the stream given). Returns kExitBadUsage.
int BadUsage(const Usage& usage, std::string_view problem, std::FILE* stream = stderr);

// A whole decimal number, or a hexadecimal one after "0x", within
// [low, high]; nothing for any other text (signs allowed, no spaces).
std::optional<long long> ParseInteger(std::string_view text, long long low, long long high);
// "NAME must be a number from LOW to HIGH", the problem a failed
// ParseInteger is reported as.
std::string NumberProblem(std::string_view name, long long low, long long high);

// An option a program takes: its name as typed ("--kind", "-e"), whether a
// value follows it, and whether it may be given more than once.
struct OptionSpec {
  std::string_view name;
  bool takesValue = false;
  bool repeatable = false;
};

// A command line split into options and the other words. An argument that
// starts with '-' (other than "-" alone) is an option, unless it is the value
// of the option before it.
class ParsedArguments {
 public:
  bool Has(std::string_view name) const;
  // The value of an option given once (the last one of a repeated option).
  std::optional<std::string> Value(std::string_view name) const;
  // Every value of an option, in the order given.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::string>& words() const { return words_; }
  // The first option given that is not among the allowed ones, as a problem
  // ("--wait does not go with press"); nothing when all are allowed.
  std::optional<std::string> OnlyOptions(std::span<const std::string_view> allowed, std::string_view command) const;

 private:
  friend struct ArgumentParser;
  std::vector<std::pair<std::string, std::string>> options_;  // name, value ("" for a flag)
  std::vector<std::string> words_;
};

struct ParseOutcome {
  ParsedArguments arguments;
  StandardOption standard = StandardOption::kNone;  // --help or --version, when given
  std::string problem;                              // what was wrong; empty when nothing was
};

// Splits the arguments by the options the program knows. It stops at the
// first --help or --version (which the program answers) or at the first
// problem: an unknown option, an option without its value, an option given
// twice that may be given once.
ParseOutcome ParseArguments(std::span<char* const> arguments, std::span<const OptionSpec> known);

}  // namespace brevock
