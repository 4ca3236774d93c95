// The shared command-line pieces on their own: which texts are numbers, and
// how arguments split into options and words.
#include <brevock/CommandLine.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Both bounds are inclusive, and the whole text has to be a number with at most one sign: -0x10 is
// -16 and fits a low bound of -16, while "5 " fails on its last character. A number too large for
// long long gives no value, even with the widest range, rather than being clamped to the limit.
TEST(ParseIntegerTest, TakesDecimalAndHexadecimalWithinTheRangeOnly) {
  struct Case {
    const char* text;
    long long low, high;
    std::optional<long long> expected;
  } cases[] = {
      {"0", 0, 255, 0},
      {"255", 0, 255, 255},
      {"256", 0, 255, std::nullopt},
      {"-1", 0, 255, std::nullopt},
      {"-1", -5, 5, -1},
      {"+7", 0, 255, 7},
      {"0xff", 0, 255, 255},
      {"0XFF", 0, 255, 255},
      {"0x100", 0, 255, std::nullopt},
      {"-0x10", -16, 0, -16},
      // A leading zero is a decimal zero, not an octal prefix.
      {"010", 0, 255, 10},
      {"08", 0, 255, 8},
      {"", 0, 255, std::nullopt},
      {"0x", 0, 255, std::nullopt},
      {" 5", 0, 255, std::nullopt},
      {"5 ", 0, 255, std::nullopt},
      {"1x", 0, 255, std::nullopt},
      {"1.0", 0, 255, std::nullopt},
      {"ff", 0, 255, std::nullopt},
      {"--5", -10, 10, std::nullopt},
      {"+-5", -10, 10, std::nullopt},
      {"4294967295", 0, UINT32_MAX, 4294967295LL},
      {"99999999999999999999", LLONG_MIN, LLONG_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make empty texts and stray spaces visible in a failure message.
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(brevock::ParseInteger(c.text, c.low, c.high), c.expected);
  }
}

class ParseArgumentsTest : public testing::Test {
 protected:
  // Builds an argv-like array without a program name. The strings are kept in a member because the
  // pointers refer to their buffers.
  brevock::ParseOutcome Parse(std::vector<std::string> words) {
    texts_ = std::move(words);
    pointers_.clear();
    // Runs only after texts_ is complete, since a vector that grows may move its strings and leave
    // earlier pointers dangling.
    for (std::string& text : texts_) pointers_.push_back(text.data());
    return brevock::ParseArguments(pointers_, kKnown);
  }

  // The first flag says that the option takes a value, the second that it may be repeated.
  static constexpr brevock::OptionSpec kKnown[] = {{"--kind", true}, {"--wait"}, {"-e", true, true}};
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

TEST_F(ParseArgumentsTest, SplitsOptionsFromWordsAndTakesValuesAsGiven) {
  // An option that takes a value takes the next word whatever it looks like: -3 goes to --kind,
  // and the final --help goes to -e, so no help is requested. A lone dash counts as a word.
  brevock::ParseOutcome outcome = Parse({"press", "--kind", "-3", "--wait", "-", "-e", "a", "-e", "--help"});
  EXPECT_EQ(outcome.problem, "");
  EXPECT_EQ(outcome.standard, brevock::StandardOption::kNone);
  EXPECT_EQ(outcome.arguments.words(), (std::vector<std::string>{"press", "-"}));
  EXPECT_EQ(outcome.arguments.Value("--kind"), "-3");
  EXPECT_TRUE(outcome.arguments.Has("--wait"));
  // A given option without a value reads as an empty text, an absent one as no value at all.
  EXPECT_EQ(outcome.arguments.Value("--wait"), "");
  EXPECT_EQ(outcome.arguments.Values("-e"), (std::vector<std::string>{"a", "--help"}));
  EXPECT_FALSE(outcome.arguments.Has("--other"));
  EXPECT_EQ(outcome.arguments.Value("--other"), std::nullopt);

  const std::string_view pressTakes[] = {"--kind", "-e"};
  // Returns a message about a given option that is not in the list, or nothing when all of them
  // fit.
  EXPECT_EQ(outcome.arguments.OnlyOptions(pressTakes, "press"), "--wait does not go with press");
  const std::string_view everything[] = {"--kind", "--wait", "-e"};
  EXPECT_EQ(outcome.arguments.OnlyOptions(everything, "press"), std::nullopt);
}

// Arguments are read from left to right and the first finding ends the parse: --help before
// --bogus asks for help, and the reverse order reports the unknown option. A value cannot be
// joined with an equals sign, so --help=yes is unknown as a whole.
TEST_F(ParseArgumentsTest, StopsAtTheFirstProblemOrStandardOption) {
  struct Case {
    std::vector<std::string> words;
    brevock::StandardOption standard;
    const char* problem;
  } cases[] = {
      {{"--help", "--bogus"}, brevock::StandardOption::kHelp, ""},
      {{"x", "--version"}, brevock::StandardOption::kVersion, ""},
      {{"--bogus", "--help"}, brevock::StandardOption::kNone, "unknown option --bogus"},
      {{"-k"}, brevock::StandardOption::kNone, "unknown option -k"},
      {{"--kind"}, brevock::StandardOption::kNone, "option --kind needs a value"},
      {{"--wait", "--wait"}, brevock::StandardOption::kNone, "option --wait given twice"},
      {{"--kind", "1", "--kind", "2"}, brevock::StandardOption::kNone, "option --kind given twice"},
      {{"--help=yes"}, brevock::StandardOption::kNone, "unknown option --help=yes"},
  };
  for (const Case& c : cases) {
    brevock::ParseOutcome outcome = Parse(c.words);
    EXPECT_EQ(outcome.standard, c.standard) << c.words.front();
    EXPECT_EQ(outcome.problem, c.problem) << c.words.front();
  }
}

}  // namespace
