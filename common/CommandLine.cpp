/*
 * Splits a program's arguments into options and words, and prints the shared answers for help,
 * version and bad usage. ParseArguments hands the work to ArgumentParser, whose loop fills a
 * ParsedArguments and stops early at a standard option or a problem. Parsing itself prints
 * nothing, so the caller has to check the outcome's standard and problem fields, which suit Answer
 * and BadUsage, before it relies on the arguments. The lookups then scan the options in the order
 * typed.
 */
#include "brevock/CommandLine.h"

#include <BrevockVersion.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace brevock {

// The match is exact, so "-h" or "--help=x" gives kNone and the parser treats it like any other
// option.
StandardOption StandardOptionOf(std::string_view argument) {
  if (argument == "--help") return StandardOption::kHelp;
  if (argument == "--version") return StandardOption::kVersion;
  return StandardOption::kNone;
}

namespace {

void Write(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace

int Answer(const Usage& usage, StandardOption option) {
  if (option == StandardOption::kVersion) {
    Write(stdout, usage.name);
    Write(stdout, " " BREVOCK_VERSION "\n");
  } else {
    Write(stdout, usage.synopsis);
    if (!usage.details.empty()) {
      Write(stdout, "\n");
      Write(stdout, usage.details);
    }
  }
  // Output that went nowhere (a closed or full standard output) is a failure
  // the caller of a script should see, not a silent success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // The name is a string_view, which need not end in a null character, so its length goes along
    // as the precision.
    std::fprintf(stderr, "%.*s: could not write to standard output\n", static_cast<int>(usage.name.size()),
                 usage.name.data());
    return 1;
  }
  return 0;
}

std::optional<int> AnswerStandardOptions(const Usage& usage, std::span<char* const> arguments) {
  for (const char* argument : arguments) {
    StandardOption option = StandardOptionOf(argument);
    if (option != StandardOption::kNone) return Answer(usage, option);
  }
  return std::nullopt;
}

int BadUsage(const Usage& usage, std::string_view problem, std::FILE* stream) {
  // The synopsis brings its own line break, so the "Run" hint starts on a fresh line.
  std::string text = std::string(usage.name) + ": " + std::string(problem) + "\n" + std::string(usage.synopsis) +
                     "Run '" + std::string(usage.name) + " --help' for more.\n";
  Write(stream, text);
  return kExitBadUsage;
}

std::optional<long long> ParseInteger(std::string_view text, long long low, long long high) {
  std::string digits(text);
  size_t start = !digits.empty() && (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
  // The base is fixed here rather than left to strtoll, so "010" is ten and not octal eight. For
  // "-0x10", start is 1, the base 16 and first 3, and the result is -16.
  int base = digits.compare(start, 2, "0x") == 0 || digits.compare(start, 2, "0X") == 0 ? 16 : 10;
  // strtoll would take leading spaces, a second sign and a bare "0x"; none
  // of them is a number someone meant.
  size_t first = start + (base == 16 ? 2 : 0);
  // A hex letter passes this test even in base 10; for "f" strtoll then converts nothing and end
  // stays on the letter, which the check below rejects.
  if (first >= digits.size() || !std::isxdigit(static_cast<unsigned char>(digits[first]))) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it, so an older error would otherwise reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(digits.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

std::string NumberProblem(std::string_view name, long long low, long long high) {
  return std::string(name) + " must be a number from " + std::to_string(low) + " to " + std::to_string(high);
}

bool ParsedArguments::Has(std::string_view name) const {
  return std::any_of(options_.begin(), options_.end(), [&](const auto& option) { return option.first == name; });
}

// A flag that was given yields an empty string, not nullopt.
std::optional<std::string> ParsedArguments::Value(std::string_view name) const {
  std::optional<std::string> value;
  for (const auto& [given, text] : options_) {
    if (given == name) value = text;
  }
  return value;
}

std::vector<std::string> ParsedArguments::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [given, text] : options_) {
    if (given == name) values.push_back(text);
  }
  return values;
}

std::optional<std::string> ParsedArguments::OnlyOptions(std::span<const std::string_view> allowed,
                                                        std::string_view command) const {
  for (const auto& option : options_) {
    if (std::find(allowed.begin(), allowed.end(), option.first) == allowed.end()) {
      return option.first + " does not go with " + std::string(command);
    }
  }
  return std::nullopt;
}

struct ArgumentParser {
  static ParseOutcome Parse(std::span<char* const> arguments, std::span<const OptionSpec> known) {
    ParseOutcome outcome;
    ParsedArguments& parsed = outcome.arguments;
    for (size_t i = 0; i < arguments.size(); ++i) {
      std::string_view argument = arguments[i];
      // A lone "-" and an empty argument count as words, while "-5" in a word's place is looked up
      // as an option.
      if (argument.size() < 2 || argument[0] != '-') {
        parsed.words_.emplace_back(argument);
        continue;
      }
      outcome.standard = StandardOptionOf(argument);
      if (outcome.standard != StandardOption::kNone) return outcome;
      auto spec = std::find_if(known.begin(), known.end(), [&](const OptionSpec& s) { return s.name == argument; });
      if (spec == known.end()) {
        outcome.problem = "unknown option " + std::string(argument);
        return outcome;
      }
      if (!spec->repeatable && parsed.Has(argument)) {
        outcome.problem = "option " + std::string(argument) + " given twice";
        return outcome;
      }
      std::string value;
      if (spec->takesValue) {
        if (i + 1 >= arguments.size()) {
          outcome.problem = "option " + std::string(argument) + " needs a value";
          return outcome;
        }
        // Stepping past the value keeps it from being read as an option: after an option that
        // takes a value, even "--help" is stored as plain text.
        value = arguments[++i];
      }
      parsed.options_.emplace_back(std::string(argument), std::move(value));
    }
    return outcome;
  }
};

ParseOutcome ParseArguments(std::span<char* const> arguments, std::span<const OptionSpec> known) {
  return ArgumentParser::Parse(arguments, known);
}

}  // namespace brevock
