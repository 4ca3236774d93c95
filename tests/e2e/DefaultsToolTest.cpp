// The defaults tool run as a process in a sandbox home: typed writes read
// back, per-host domains, deletion, and its exit statuses.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include "Process.h"
#include "Sandbox.h"

using testing_support::BuiltProgram;
using testing_support::FileExists;
using testing_support::LeakCheck;
using testing_support::RunResult;
using testing_support::Sandbox;

namespace {

class DefaultsToolTest : public ::testing::Test {
 protected:
  RunResult Defaults(const std::vector<std::string>& arguments) {
    return testing_support::Run(BuiltProgram("tools/defaults/defaults"), arguments, sandbox.Environment());
  }
  // Writes, then reads back one key; returns what read printed.
  std::string WriteThenRead(const std::vector<std::string>& value) {
    std::vector<std::string> write{"write", "com.example.tool", "Key"};
    write.insert(write.end(), value.begin(), value.end());
    RunResult written = Defaults(write);
    EXPECT_EQ(written.status, 0) << written.err;
    RunResult read = Defaults({"read", "com.example.tool", "Key"});
    EXPECT_EQ(read.status, 0) << read.err;
    return read.out;
  }

  Sandbox sandbox;
  LeakCheck leaks;
};

TEST_F(DefaultsToolTest, EachValueTypeIsWrittenAndReadBack) {
  struct Case {
    std::vector<std::string> value;
    const char* printed;
  } cases[] = {
      {{"-string", "hello world"}, "hello world\n"},
      {{"plain"}, "plain\n"},
      {{"-int", "-56"}, "-56\n"},
      {{"-int", "9000000000"}, "9000000000\n"},
      {{"-float", "2.5"}, "2.5\n"},
      {{"-bool", "YES"}, "1\n"},
      {{"-bool", "false"}, "0\n"},
      {{"-array"}, "(\n)\n"},
      {{"-array", "one", "two words", "-int", "3", "-bool", "true"}, "(\n    one,\n    \"two words\",\n    3,\n    1\n)\n"},
      {{"-dict", "127.0.0.2", "test:1", "3", "-int", "300"}, "{\n    127.0.0.2 = test:1;\n    3 = 300;\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value[0]);
    EXPECT_EQ(WriteThenRead(c.value), c.printed);
  }
}

TEST_F(DefaultsToolTest, DictionaryValuesComeInPairsAndDoNotNest) {
  for (const std::vector<std::string>& value : std::vector<std::vector<std::string>>{
           {"-dict", "key"}, {"-dict", "key", "-array", "x"}, {"-dict", "-int", "3", "x"}}) {
    std::vector<std::string> write{"write", "com.example.tool", "Key"};
    write.insert(write.end(), value.begin(), value.end());
    RunResult result = Defaults(write);
    EXPECT_EQ(result.status, 2) << value.size();
    EXPECT_NE(result.err.find("-dict"), std::string::npos) << result.err;
  }
}

TEST_F(DefaultsToolTest, ReadWithoutKeyPrintsTheWholeDomain) {
  ASSERT_EQ(Defaults({"write", "com.example.all", "B", "-int", "2"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.all", "A", "a value"}).status, 0);
  RunResult read = Defaults({"read", "com.example.all"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "{\n    A = \"a value\";\n    B = 2;\n}\n");
}

TEST_F(DefaultsToolTest, ValueWrittenByTheToolIsSeenByThisProcessAfterSynchronize) {
  CFStringRef domain = CFSTR("com.example.seen");
  CFPreferencesSetAppValue(CFSTR("Flag"), kCFBooleanFalse, domain);
  ASSERT_TRUE(CFPreferencesAppSynchronize(domain));
  ASSERT_EQ(Defaults({"write", "com.example.seen", "Flag", "-bool", "true"}).status, 0);
  ASSERT_TRUE(CFPreferencesAppSynchronize(domain));
  CFTypeRef value = CFPreferencesCopyAppValue(CFSTR("Flag"), domain);
  EXPECT_EQ(value, kCFBooleanTrue);
  CFRelease(value);
}

TEST_F(DefaultsToolTest, CurrentHostIsASeparateDomainFile) {
  ASSERT_EQ(Defaults({"-currentHost", "write", "com.example.host", "K", "here"}).status, 0);
  EXPECT_EQ(Defaults({"-currentHost", "read", "com.example.host", "K"}).out, "here\n");
  EXPECT_EQ(Defaults({"read", "com.example.host", "K"}).status, 1);
  EXPECT_FALSE(FileExists(sandbox.home() + "/Library/Preferences/com.example.host.plist"));
}

TEST_F(DefaultsToolTest, DeleteRemovesAKeyOrTheWholeDomain) {
  ASSERT_EQ(Defaults({"write", "com.example.del", "A", "1"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.del", "B", "2"}).status, 0);
  EXPECT_EQ(Defaults({"delete", "com.example.del", "A"}).status, 0);
  EXPECT_EQ(Defaults({"read", "com.example.del", "A"}).status, 1);
  EXPECT_EQ(Defaults({"read", "com.example.del", "B"}).out, "2\n");
  EXPECT_EQ(Defaults({"delete", "com.example.del"}).status, 0);
  EXPECT_EQ(Defaults({"read", "com.example.del"}).status, 1);
  EXPECT_EQ(Defaults({"delete", "com.example.del", "B"}).status, 1);
}

TEST_F(DefaultsToolTest, MissingKeyOrDomainExitsOneWithAMessage) {
  ASSERT_EQ(Defaults({"write", "com.example.missing", "Other", "x"}).status, 0);
  RunResult key = Defaults({"read", "com.example.missing", "Nope"});
  EXPECT_EQ(key.status, 1);
  EXPECT_EQ(key.out, "");
  EXPECT_NE(key.err.find("The domain/default pair of (com.example.missing, Nope) does not exist"), std::string::npos);
  RunResult domain = Defaults({"read", "com.example.never"});
  EXPECT_EQ(domain.status, 1);
  EXPECT_NE(domain.err.find("com.example.never"), std::string::npos);
}

TEST_F(DefaultsToolTest, RefusedDomainNameIsNotWritten) {
  RunResult result = Defaults({"write", "../escaped", "K", "v"});
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(FileExists(sandbox.home() + "/Library/escaped.plist"));
}

TEST_F(DefaultsToolTest, BadUsageExitsTwoWithTheUsageText) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"read"},
      {"frobnicate", "com.example.x"},
      {"write", "com.example.x"},
      {"write", "com.example.x", "K"},
      {"write", "com.example.x", "K", "-int"},
      {"write", "com.example.x", "K", "-int", "12abc"},
      {"write", "com.example.x", "K", "-int", "99999999999999999999"},
      {"write", "com.example.x", "K", "-float", "x"},
      {"write", "com.example.x", "K", "-bool", "maybe"},
      {"write", "com.example.x", "K", "one", "two"},
      {"write", "com.example.x", "K", "-array", "-array"},
      {"read", "com.example.x", "K", "extra"},
      {"-currentHost"},
  };
  for (const auto& arguments : cases) {
    RunResult result = Defaults(arguments);
    std::string shown;
    for (const auto& a : arguments) shown += a + " ";
    EXPECT_EQ(result.status, 2) << shown;
    EXPECT_NE(result.err.find("usage: defaults"), std::string::npos) << shown;
  }
  EXPECT_FALSE(FileExists(sandbox.home() + "/Library/Preferences/com.example.x.plist"));
}

}  // namespace
