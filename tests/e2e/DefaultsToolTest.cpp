// The defaults tool run as a process in a sandbox home: typed writes read
// back by the tool and by plistutil, the reading commands' output, import and
// export, renaming, the global domain, domains named by path, damaged files,
// and its exit statuses.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Process.h"
#include "Sandbox.h"

using testing_support::BuiltProgram;
using testing_support::FileExists;
using testing_support::LeakCheck;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

// Fixture for running the built tool against a home of its own. Googletest makes a new fixture
// object for each test, so tests share no preferences. Within a test, one run of the tool passes
// its result to the next only through the files it leaves in the sandbox, because each call starts
// a new process.
class DefaultsToolTest : public ::testing::Test {
 protected:
  // Hands back exit status, output and error text without asserting on them, so the same helper
  // serves the tests that expect a failure. The sandbox's environment must be passed, or the tool
  // would not work on the sandbox home.
  RunResult Defaults(const std::vector<std::string>& arguments) {
    return testing_support::Run(BuiltProgram("tools/defaults/defaults"), arguments, sandbox.Environment());
  }
  // Writes, then reads back one key; returns what read printed.
  std::string WriteThenRead(const std::vector<std::string>& value) {
    // The value's words follow the key as separate arguments, so {"-int", "-56"} becomes: write
    // com.example.tool Key -int -56. Domain and key are fixed, so a second call in one test
    // overwrites what the first one stored.
    std::vector<std::string> write{"write", "com.example.tool", "Key"};
    write.insert(write.end(), value.begin(), value.end());
    RunResult written = Defaults(write);
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and so
    // cannot stand in a function that returns a string. After a failed write the read still runs.
    EXPECT_EQ(written.status, 0) << written.err;
    RunResult read = Defaults({"read", "com.example.tool", "Key"});
    EXPECT_EQ(read.status, 0) << read.err;
    return read.out;
  }

  // Gives the path of a domain's file for any host. Files of the current host lie in ByHost and
  // carry more in their names, so tests find those by prefix with FilesBeside.
  std::string PreferencesFile(const std::string& domain) const {
    return sandbox.home() + "/Library/Preferences/" + domain + ".plist";
  }
  // The file as plistutil reads it, in XML without the layout's white space.
  std::string AsXmlByPlistutil(const std::string& path) {
    // A second program reads the file, so a mistake that the tool makes alike in writing and in
    // reading still shows.
    RunResult converted = testing_support::Run("/usr/bin/plistutil", {"-i", path, "-f", "xml"});
    EXPECT_EQ(converted.status, 0) << converted.err;
    std::string xml = converted.out;
    // Only newlines and tabs go; spaces stay, so "two words" survives inside a string. Afterwards
    // a key's closing tag touches the value's opening tag, and callers search for such joined text
    // as <key>K</key><integer>5</integer>.
    xml.erase(std::remove_if(xml.begin(), xml.end(), [](char c) { return c == '\n' || c == '\t'; }), xml.end());
    return xml;
  }
  // The files beside a domain file that start with its name and the suffix.
  std::vector<std::string> FilesBeside(const std::string& path, const std::string& suffix) {
    // For com.example.damaged.plist and ".corrupt-" this finds names that begin with
    // com.example.damaged.plist.corrupt-. The path itself need not exist, but its directory must,
    // because directory_iterator throws otherwise. The order of the result is unspecified.
    std::vector<std::string> found;
    const std::filesystem::path file(path);
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().starts_with(file.filename().string() + suffix)) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  // Declared before the leak check, so it is built first and destroyed last: the sandbox still
  // stands when the leak check is destroyed.
  Sandbox sandbox;
  LeakCheck leaks;
};

// The rows share one key, so from the second row on a write also has to replace an older value,
// often one of another type.
TEST_F(DefaultsToolTest, EachValueTypeIsWrittenAndReadBack) {
  // A string read alone is printed bare, but inside an array or dictionary it gets quotes when it
  // holds a space, dot or colon. Booleans print as 1 and 0. A type word covers just the value
  // after it: in the -dict row 3 is a key and -int 300 its value. 9000000000 does not fit in 32
  // bits.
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
      {{"-array", "one", "two words", "-int", "3", "-bool", "true"},
       "(\n    one,\n    \"two words\",\n    3,\n    1\n)\n"},
      {{"-dict", "127.0.0.2", "test:1", "3", "-int", "300"}, "{\n    \"127.0.0.2\" = \"test:1\";\n    3 = 300;\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value[0]);
    EXPECT_EQ(WriteThenRead(c.value), c.printed);
  }
}

TEST_F(DefaultsToolTest, ReadWithoutKeyPrintsTheWholeDomain) {
  // B is written before A and yet A is expected first: the output is ordered by key, not by time
  // of writing.
  ASSERT_EQ(Defaults({"write", "com.example.all", "B", "-int", "2"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.all", "A", "a value"}).status, 0);
  RunResult read = Defaults({"read", "com.example.all"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "{\n    A = \"a value\";\n    B = 2;\n}\n");
}

TEST_F(DefaultsToolTest, ValueWrittenByTheToolIsSeenByThisProcessAfterSynchronize) {
  CFStringRef domain = CFSTR("com.example.seen");
  // This process first stores false and synchronizes, so it has already used the domain, with the
  // opposite value, when the tool writes true. The second synchronize then has to pick up a change
  // made by another process.
  CFPreferencesSetAppValue(CFSTR("Flag"), kCFBooleanFalse, domain);
  ASSERT_TRUE(CFPreferencesAppSynchronize(domain));
  ASSERT_EQ(Defaults({"write", "com.example.seen", "Flag", "-bool", "true"}).status, 0);
  ASSERT_TRUE(CFPreferencesAppSynchronize(domain));
  CFTypeRef value = CFPreferencesCopyAppValue(CFSTR("Flag"), domain);
  // Comparing pointers is enough, since Core Foundation has a single object for true.
  EXPECT_EQ(value, kCFBooleanTrue);
  // The Copy function returned a reference that this test owns.
  CFRelease(value);
}

TEST_F(DefaultsToolTest, CurrentHostIsASeparateDomainFile) {
  // The same domain name is then read with and without -currentHost. The plain read must fail
  // rather than fall back to the host's value, and no plain domain file may appear.
  ASSERT_EQ(Defaults({"-currentHost", "write", "com.example.host", "K", "here"}).status, 0);
  EXPECT_EQ(Defaults({"-currentHost", "read", "com.example.host", "K"}).out, "here\n");
  EXPECT_EQ(Defaults({"read", "com.example.host", "K"}).status, 1);
  EXPECT_FALSE(FileExists(sandbox.home() + "/Library/Preferences/com.example.host.plist"));
}

TEST_F(DefaultsToolTest, DeleteRemovesAKeyOrTheWholeDomain) {
  ASSERT_EQ(Defaults({"write", "com.example.del", "A", "1"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.del", "B", "2"}).status, 0);
  // Deleting one key must leave its neighbour, which the read of B shows. Deleting the domain then
  // takes B with it, although B was not named.
  EXPECT_EQ(Defaults({"delete", "com.example.del", "A"}).status, 0);
  EXPECT_EQ(Defaults({"read", "com.example.del", "A"}).status, 1);
  EXPECT_EQ(Defaults({"read", "com.example.del", "B"}).out, "2\n");
  EXPECT_EQ(Defaults({"delete", "com.example.del"}).status, 0);
  EXPECT_EQ(Defaults({"read", "com.example.del"}).status, 1);
  // Deleting from a domain that is already gone is an error with status 1, not a silent success.
  EXPECT_EQ(Defaults({"delete", "com.example.del", "B"}).status, 1);
}

TEST_F(DefaultsToolTest, MissingKeyOrDomainExitsOneWithAMessage) {
  // Another key makes the domain exist, so the first failure is about the key alone. The second
  // read uses a domain that was not written at all.
  ASSERT_EQ(Defaults({"write", "com.example.missing", "Other", "x"}).status, 0);
  RunResult key = Defaults({"read", "com.example.missing", "Nope"});
  EXPECT_EQ(key.status, 1);
  // The message goes to standard error only, so a script that captures the output does not take it
  // for a value.
  EXPECT_EQ(key.out, "");
  EXPECT_NE(key.err.find("The domain/default pair of (com.example.missing, Nope) does not exist"), std::string::npos);
  RunResult domain = Defaults({"read", "com.example.never"});
  EXPECT_EQ(domain.status, 1);
  EXPECT_NE(domain.err.find("com.example.never"), std::string::npos);
}

TEST_F(DefaultsToolTest, RefusedDomainNameIsNotWritten) {
  RunResult result = Defaults({"write", "../escaped", "K", "v"});
  // Status 1, not 2: the command is well formed and it is the name that is refused.
  EXPECT_EQ(result.status, 1);
  // From Library/Preferences, the name ../escaped would lead to Library/escaped.plist, so this
  // looks where the file would land if the name were simply joined to the directory.
  EXPECT_FALSE(FileExists(sandbox.home() + "/Library/escaped.plist"));
}

TEST_F(DefaultsToolTest, BadUsageExitsTwoWithASpecificMessageAndTheUsage) {
  // Several rows sit just past a limit: -9223372036854775809 is one below the smallest signed
  // 64-bit integer, 99999999999999999999 is above the largest unsigned one, 2024-02-30 is missing
  // even from a leap year, and "abc" has an odd number of hex digits. Values that open with a
  // bracket, brace or angle bracket are parsed as property lists, so unfinished ones are errors
  // and are not stored as strings. The misspelt -stirng is likewise refused instead of being taken
  // as text.
  struct Case {
    std::vector<std::string> arguments;
    // A part of the expected error text. The loop checks the "defaults: " prefix and the usage
    // separately, so a row holds only what is special to its mistake.
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"-currentHost"}, "no command given"},
      {{"-host"}, "-host needs a host name"},
      {{"frobnicate", "com.example.x"}, "unknown command: frobnicate"},
      {{"read-type", "com.example.x"}, "read-type takes a domain and a key"},
      {{"read", "com.example.x", "K", "extra"}, "read takes a domain and at most one key"},
      {{"rename", "com.example.x", "A"}, "rename takes a domain, the old key and the new key"},
      {{"export", "com.example.x"}, "export takes a domain and a file"},
      {{"import", "com.example.x"}, "import takes a domain and a file"},
      {{"domains", "extra"}, "domains takes no arguments"},
      {{"find"}, "find takes one word"},
      {{"write", "com.example.x"}, "write takes a domain"},
      {{"write", "com.example.x", "K"}, "a whole domain is written as a dictionary"},
      {{"write", "com.example.x", "(a, b)"}, "a whole domain is written as a dictionary"},
      {{"write", "com.example.x", "{ a = b"}, "not a property list (line 1: expected ';' after a dictionary entry)"},
      {{"write", "com.example.x", "K", "-int"}, "-int needs a value"},
      {{"write", "com.example.x", "K", "-int", "12abc"}, "-int takes an integer"},
      {{"write", "com.example.x", "K", "-int", "99999999999999999999"}, "-int takes an integer"},
      {{"write", "com.example.x", "K", "-integer", "-9223372036854775809"}, "-integer takes an integer"},
      {{"write", "com.example.x", "K", "-float", "x"}, "-float takes a finite number"},
      {{"write", "com.example.x", "K", "-bool", "maybe"}, "-bool takes true, false, yes, no, 1 or 0"},
      {{"write", "com.example.x", "K", "-date", "2024-02-30"}, "-date takes a date"},
      {{"write", "com.example.x", "K", "-date", "yesterday"}, "-date takes a date"},
      {{"write", "com.example.x", "K", "-data", "abc"}, "-data takes hex digits"},
      {{"write", "com.example.x", "K", "-data", "zz"}, "-data takes hex digits"},
      {{"write", "com.example.x", "K", "-dict", "k"}, "the key k has no value"},
      {{"write", "com.example.x", "K", "-dict", "-int", "3", "x"}, "the key x has no value"},
      {{"write", "com.example.x", "K", "-dict", "key", "-array", "x"}, "cannot be nested"},
      {{"write", "com.example.x", "K", "-stirng", "x"}, "unknown value type -stirng"},
      {{"write", "com.example.x", "K", "one", "two"}, "unexpected argument after the value: two"},
      {{"write", "com.example.x", "K", "-array", "-array"}, "cannot be nested"},
      {{"write", "com.example.x", "K", "-array-add", "-dict", "a", "b"}, "cannot be nested"},
      {{"write", "com.example.x", "K", "( a, "}, "not a property list (line 1: the text ends too early)"},
      {{"write", "com.example.x", "K", "<array><integer>5</integer>"}, "not a property list"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The joined words label a failure. For the first row, which has no arguments, the label is
    // empty.
    for (const auto& a : c.arguments) shown += a + " ";
    SCOPED_TRACE(shown);
    RunResult result = Defaults(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("defaults: ")) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("usage: defaults"), std::string::npos) << result.err;
  }
  // Checked once after the loop: the rows with write name this domain, and none of them may have
  // created its file before the mistake was noticed.
  EXPECT_FALSE(FileExists(sandbox.home() + "/Library/Preferences/com.example.x.plist"));
}

TEST_F(DefaultsToolTest, HelpPrintsTheUsageOnStandardOutput) {
  // Help that was asked for is a success on standard output, whereas the usage after a mistake
  // goes to standard error with status 2.
  for (const char* help : {"help", "--help", "-h"}) {
    SCOPED_TRACE(help);
    RunResult result = Defaults({help});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("usage: defaults")) << result.out;
    // Searches for a selection of words, not the full text, so the wording of the usage can change
    // as long as these commands, value types and sections stay in it.
    for (const char* part : {"read-type", "rename", "domains", "find", "export", "import", "-dict-add", "-array-add",
                             "-date", "-data", "NSGlobalDomain", "Exit status"}) {
      EXPECT_NE(result.out.find(part), std::string::npos) << part;
    }
  }
}

// One value per row: the command line's VALUE, what the file holds as
// plistutil reads it, what read prints and the type read-type names.
struct WrittenValue {
  // The words that follow the key on the command line, type option included.
  std::vector<std::string> value;
  // Must come directly after the key's closing tag in the stripped XML. Rows with real numbers
  // stop before the closing tag, as in <real>2.5, which leaves room for further digits from
  // plistutil.
  const char* xml;
  // The complete output including the last newline, compared exactly.
  const char* printed;
  const char* type;
};

// Integers run from -9223372036854775808 to 18446744073709551615, so both the signed and the
// unsigned 64-bit limits must survive. Dates are stored in UTC: 03:04:05 +0130 becomes 01:34:05,
// and 23:59:59-05:00 on the last day of 2200 becomes 04:59:59 on the first day of 2201. A date
// without a time means midnight. Data prints in groups of four bytes. The escape \U00e9 is stored
// as the UTF-8 bytes c3 a9 and printed as the escape again.
const WrittenValue kWrittenValues[] = {
    {{"-string", "hello world"}, "<string>hello world</string>", "hello world\n", "string"},
    {{"plain text"}, "<string>plain text</string>", "plain text\n", "string"},
    {{"-int", "-56"}, "<integer>-56</integer>", "-56\n", "integer"},
    {{"-integer", "9000000000"}, "<integer>9000000000</integer>", "9000000000\n", "integer"},
    {{"-int", "-9223372036854775808"}, "<integer>-9223372036854775808</integer>", "-9223372036854775808\n", "integer"},
    {{"-int", "18446744073709551615"}, "<integer>18446744073709551615</integer>", "18446744073709551615\n", "integer"},
    {{"-float", "2.5"}, "<real>2.5", "2.5\n", "float"},
    {{"-float", "-0.1"}, "<real>-0.1", "-0.1\n", "float"},
    {{"-bool", "YES"}, "<true/>", "1\n", "boolean"},
    {{"-boolean", "false"}, "<false/>", "0\n", "boolean"},
    {{"-date", "2024-01-02T03:04:05Z"}, "<date>2024-01-02T03:04:05Z</date>", "2024-01-02 03:04:05 +0000\n", "date"},
    {{"-date", "2024-01-02 03:04:05 +0130"},
     "<date>2024-01-02T01:34:05Z</date>",
     "2024-01-02 01:34:05 +0000\n",
     "date"},
    {{"-date", "1850-06-30"}, "<date>1850-06-30T00:00:00Z</date>", "1850-06-30 00:00:00 +0000\n", "date"},
    {{"-date", "2200-12-31T23:59:59-05:00"},
     "<date>2201-01-01T04:59:59Z</date>",
     "2201-01-01 04:59:59 +0000\n",
     "date"},
    {{"-data", "0a1b2c3d4e"}, "<data>ChssPU4=</data>", "<0a1b2c3d 4e>\n", "data"},
    {{"-data", "<00 ff>"}, "<data>AP8=</data>", "<00ff>\n", "data"},
    {{"-array"}, "<array/>", "(\n)\n", "array"},
    {{"-array", "one", "two words", "-int", "3", "-bool", "true", "-date", "2001-01-01"},
     "<array><string>one</string><string>two words</string><integer>3</integer><true/>"
     "<date>2001-01-01T00:00:00Z</date></array>",
     "(\n    one,\n    \"two words\",\n    3,\n    1,\n    \"2001-01-01 00:00:00 +0000\"\n)\n",
     "array"},
    {{"-dict", "only", "-float", "1.5"}, "<dict><key>only</key><real>1.5", "{\n    only = 1.5;\n}\n", "dictionary"},
    {{"{ a = ( b, <0102> ); \"c d\" = { e = \"caf\\U00e9\"; }; }"},
     "<dict><key>a</key><array><string>b</string><data>AQI=</data></array><key>c d</key><dict><key>e</key>"
     "<string>caf\xc3\xa9</string></dict></dict>",
     "{\n    a =     (\n        b,\n        <0102>\n    );\n"
     "    \"c d\" =     {\n        e = \"caf\\U00e9\";\n    };\n}\n",
     "dictionary"},
    {{"<array><integer>7</integer><real>0.5</real><date>2020-02-29T12:00:00Z</date></array>"},
     "<array><integer>7</integer><real>0.5",
     "(\n    7,\n    0.5,\n    \"2020-02-29 12:00:00 +0000\"\n)\n",
     "array"},
    {{"<0a0b>"}, "<data>Cgs=</data>", "<0a0b>\n", "data"},
    {{"\"quoted\""}, "<string>quoted</string>", "quoted\n", "string"},
};

TEST_F(DefaultsToolTest, WrittenValuesAreInTheFileAsPlistutilReadsThemAndReadBack) {
  const std::string file = PreferencesFile("com.example.types");
  for (const WrittenValue& c : kWrittenValues) {
    std::string shown;
    for (const auto& a : c.value) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> write{"write", "com.example.types", "K"};
    // A row may have one word or many, and a whole property list counts as one argument.
    write.insert(write.end(), c.value.begin(), c.value.end());
    RunResult written = Defaults(write);
    // Stops the test here, because after a failed write the checks below would look at the
    // previous row's value under the same key.
    ASSERT_EQ(written.status, 0) << written.err;
    // The key is part of the searched text, so the value must belong to it and not merely occur
    // somewhere in the file.
    EXPECT_NE(AsXmlByPlistutil(file).find(std::string("<key>K</key>") + c.xml), std::string::npos)
        << AsXmlByPlistutil(file);
    RunResult read = Defaults({"read", "com.example.types", "K"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, c.printed);
    EXPECT_EQ(Defaults({"read-type", "com.example.types", "K"}).out, std::string("Type is ") + c.type + "\n");
  }
}
TEST_F(DefaultsToolTest, NestedValuesPrintInTheWellKnownLayout) {
  // With no key, the one text argument is the whole domain. It holds a dictionary in an array, an
  // empty array, an empty dictionary and data, so that nesting and empty containers are both laid
  // out.
  ASSERT_EQ(Defaults({"write", "com.example.nested",
                      "{ list = ( { name = Scan; kind = 1; }, \"two words\", () ); empty = {}; "
                      "\"odd-key\" = { inner = <01020304 05>; }; }"})
                .status,
            0);
  // Added by a separate write, since the old-style text above has no notation for a date.
  ASSERT_EQ(Defaults({"write", "com.example.nested", "when", "-date", "2024-05-06T07:08:09Z"}).status, 0);
  RunResult read = Defaults({"read", "com.example.nested"});
  EXPECT_EQ(read.status, 0) << read.err;
  // A nested container's opening bracket is preceded by its line's indentation once more. At key
  // level that gives four extra spaces after "list = ", and for an element of the list 8 + 8 = 16
  // spaces before the brace. The contents then stand at 12 and the closing brace at 8. Keys are
  // sorted, and "odd-key" is quoted for its hyphen.
  EXPECT_EQ(read.out,
            "{\n"
            "    empty =     {\n"
            "    };\n"
            "    list =     (\n"
            "                {\n"
            "            kind = 1;\n"
            "            name = Scan;\n"
            "        },\n"
            "        \"two words\",\n"
            "                (\n"
            "        )\n"
            "    );\n"
            "    \"odd-key\" =     {\n"
            "        inner = <01020304 05>;\n"
            "    };\n"
            "    when = \"2024-05-06 07:08:09 +0000\";\n"
            "}\n");
  // What read prints, written back as a whole domain, is the same domain
  // (dates and numbers aside, which the old-style notation holds as text).
  ASSERT_EQ(Defaults({"delete", "com.example.nested", "when"}).status, 0);
  RunResult before = Defaults({"read", "com.example.nested"});
  // The printed text goes in as a single argument, so this also shows that the uneven spacing of
  // the layout is accepted by the parser.
  ASSERT_EQ(Defaults({"write", "com.example.copy", before.out}).status, 0);
  EXPECT_EQ(Defaults({"read", "com.example.copy"}).out, before.out);
}

TEST_F(DefaultsToolTest, WholeDomainWriteAndImportReplaceEveryKey) {
  // Old must be gone after the next write: giving a whole domain replaces its contents and does
  // not merge with them.
  ASSERT_EQ(Defaults({"write", "com.example.whole", "Old", "gone"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.whole", "{ New = ( a ); Kept = v; }"}).status, 0);
  EXPECT_EQ(Defaults({"read", "com.example.whole"}).out, "{\n    Kept = v;\n    New =     (\n        a\n    );\n}\n");

  // XML and binary files, the binary one made by plistutil.
  const std::string xml = sandbox.base() + "/import.plist";
  WriteFile(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Count</key>"
            "<integer>18446744073709551615</integer><key>When</key><date>2023-03-04T05:06:07Z</date></dict></plist>\n");
  const std::string binary = sandbox.base() + "/import.bplist";
  // The binary file is made from the XML one, so both hold the same values and one expected output
  // serves for both rounds.
  ASSERT_EQ(testing_support::Run("/usr/bin/plistutil", {"-i", xml, "-o", binary, "-f", "bin"}).status, 0);
  // Makes sure that the second round really reads the binary format, which begins with these eight
  // characters.
  ASSERT_TRUE(ReadFile(binary).starts_with("bplist00"));
  for (const std::string& file : {xml, binary}) {
    SCOPED_TRACE(file);
    // Written again in each round. Without it the second round would start with just what the
    // first import had left, and an import that did nothing would pass.
    ASSERT_EQ(Defaults({"write", "com.example.whole", "Stale", "x"}).status, 0);
    RunResult imported = Defaults({"import", "com.example.whole", file});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(Defaults({"read", "com.example.whole"}).out,
              "{\n    Count = 18446744073709551615;\n    When = \"2023-03-04 05:06:07 +0000\";\n}\n");
    const std::string stored = AsXmlByPlistutil(PreferencesFile("com.example.whole"));
    EXPECT_NE(stored.find("<key>Count</key><integer>18446744073709551615</integer>"), std::string::npos) << stored;
    EXPECT_NE(stored.find("<key>When</key><date>2023-03-04T05:06:07Z</date>"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("Stale"), std::string::npos);
  }
  // "-" reads standard input.
  const std::string script = "exec \"$0\" import com.example.stdin - < \"$1\"";
  RunResult fromStdin = testing_support::Run("/bin/sh", {"-c", script, BuiltProgram("tools/defaults/defaults"), xml},
                                             sandbox.Environment());
  ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
  EXPECT_EQ(Defaults({"read", "com.example.stdin", "Count"}).out, "18446744073709551615\n");
}

TEST_F(DefaultsToolTest, ImportRefusesWhatIsNotADictionaryAndChangesNothing) {
  ASSERT_EQ(Defaults({"write", "com.example.keep", "K", "v"}).status, 0);
  const std::string notPlist = sandbox.base() + "/notes.txt";
  WriteFile(notPlist, "{ unterminated = ");
  const std::string array = sandbox.base() + "/array.plist";
  // A valid property list, but a domain needs keys, so an array at the top cannot be imported.
  WriteFile(array, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>");
  struct Case {
    std::string file;
    // The first two messages begin with a space because they continue a sentence that starts with
    // the file's name.
    const char* message;
  } cases[] = {
      {notPlist, " is not a property list (line 1: the text ends too early)"},
      {array, " does not hold a dictionary"},
      {sandbox.base() + "/missing.plist", "could not read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult result = Defaults({"import", "com.example.keep", c.file});
    // The command line was correct and the file was not, hence 1 and not the 2 of bad usage.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // Read after the three failed imports, so a domain emptied before its file was checked would
  // show here.
  EXPECT_EQ(Defaults({"read", "com.example.keep"}).out, "{\n    K = v;\n}\n");
}

TEST_F(DefaultsToolTest, ExportWritesXmlThatReadsBackTheSame) {
  // The number is the largest unsigned 64-bit integer. An export that passed it through a signed
  // type would turn it into -1.
  ASSERT_EQ(Defaults({"write", "com.example.out", "Big", "-int", "18446744073709551615"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.out", "When", "-date", "2022-02-02"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.out", "List", "-array", "x", "-float", "0.25"}).status, 0);
  RunResult toStdout = Defaults({"export", "com.example.out", "-"});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_TRUE(toStdout.out.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist")) << toStdout.out;
  EXPECT_NE(toStdout.out.find("<integer>18446744073709551615</integer>"), std::string::npos);
  EXPECT_NE(toStdout.out.find("<date>2022-02-02T00:00:00Z</date>"), std::string::npos);

  const std::string file = sandbox.base() + "/exported.plist";
  ASSERT_EQ(Defaults({"export", "com.example.out", file}).status, 0);
  // A named file gets exactly the bytes that "-" sends to standard output, so the checks made on
  // that text hold for the file too.
  EXPECT_EQ(ReadFile(file), toStdout.out);
  // With --noout, xmllint prints no document and its exit status tells whether the file is
  // well-formed XML.
  EXPECT_EQ(testing_support::Run("/usr/bin/xmllint", {"--noout", file}).status, 0);
  ASSERT_EQ(Defaults({"import", "com.example.in", file}).status, 0);
  // The import went to a different domain, so equal output can only come from the exported file
  // and not from values stored before.
  EXPECT_EQ(Defaults({"read", "com.example.in"}).out, Defaults({"read", "com.example.out"}).out);

  RunResult missing = Defaults({"export", "com.example.none", "-"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Domain com.example.none does not exist\n");
}

TEST_F(DefaultsToolTest, DomainsAndFindSearchEveryDomain) {
  // The word blue is placed to match in different ways: as a value, in other letter case inside
  // "Light Blue" and BLUEish, within an array, and in the domain name com.example.bluebird. Size
  // and Other do not match and must be left out of the results.
  ASSERT_EQ(Defaults({"write", "com.example.beta", "Colour", "blue"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.beta", "Size", "-int", "4"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.alpha", "Name", "Light Blue"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.alpha", "Other", "x"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.bluebird", "K", "v"}).status, 0);
  ASSERT_EQ(Defaults({"write", "-g", "Global", "-array", "BLUEish"}).status, 0);
  // This value would match too, but it belongs to the current host, so neither domains nor find
  // may show it without -currentHost.
  ASSERT_EQ(Defaults({"-currentHost", "write", "com.example.hosted", "K", "blue"}).status, 0);

  RunResult domains = Defaults({"domains"});
  EXPECT_EQ(domains.status, 0);
  // The global domain holds a value by now and is still not listed.
  EXPECT_EQ(domains.out, "com.example.alpha, com.example.beta, com.example.bluebird\n");
  EXPECT_EQ(Defaults({"-currentHost", "domains"}).out, "com.example.hosted\n");

  RunResult found = Defaults({"find", "Blue"});
  EXPECT_EQ(found.status, 0);
  // Only the matching keys of a domain are shown and counted. When the word is in the domain's own
  // name, its contents appear although they do not match, as K = v does for bluebird. The global
  // domain comes first, the others by name.
  EXPECT_EQ(found.out,
            "Found 1 keys in domain 'NSGlobalDomain': {\n    Global =     (\n        BLUEish\n    );\n}\n"
            "Found 1 keys in domain 'com.example.alpha': {\n    Name = \"Light Blue\";\n}\n"
            "Found 1 keys in domain 'com.example.beta': {\n    Colour = blue;\n}\n"
            "Found 1 keys in domain 'com.example.bluebird': {\n    K = v;\n}\n");
  RunResult none = Defaults({"find", "purple"});
  // A search that finds nothing counts as success, unlike reading a missing key.
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No domain, key, nor value containing 'purple'\n");

  // Without a domain, read prints one dictionary of domains, each nested under its name. Only the
  // beginning and one entry are compared, not the full text.
  RunResult everything = Defaults({"read"});
  EXPECT_EQ(everything.status, 0);
  EXPECT_TRUE(everything.out.starts_with("{\n    NSGlobalDomain =     {\n")) << everything.out;
  const std::string beta = "    \"com.example.beta\" =     {\n        Colour = blue;\n        Size = 4;\n    };\n";
  EXPECT_NE(everything.out.find(beta), std::string::npos) << everything.out;
}

TEST_F(DefaultsToolTest, RenameMovesTheValueToTheNewKey) {
  // A value at the unsigned limit shows that renaming moves it unchanged.
  ASSERT_EQ(Defaults({"write", "com.example.rename", "Old", "-int", "18446744073709551615"}).status, 0);
  EXPECT_EQ(Defaults({"rename", "com.example.rename", "Old", "New"}).status, 0);
  EXPECT_EQ(Defaults({"read", "com.example.rename"}).out, "{\n    New = 18446744073709551615;\n}\n");
  // Old no longer exists after the first rename, so the same source key now gives the error for a
  // missing one.
  RunResult missing = Defaults({"rename", "com.example.rename", "Old", "Other"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "The domain/default pair of (com.example.rename, Old) does not exist\n");
}

TEST_F(DefaultsToolTest, AddingToAnArrayOrDictionaryKeepsWhatIsThere) {
  // The key does not exist yet, and adding to it creates an array with this element.
  ASSERT_EQ(Defaults({"write", "com.example.add", "List", "-array-add", "a"}).status, 0);
  ASSERT_EQ(Defaults({"write", "com.example.add", "List", "-array-add", "b", "-int", "2"}).status, 0);
  EXPECT_EQ(Defaults({"read", "com.example.add", "List"}).out, "(\n    a,\n    b,\n    2\n)\n");
  ASSERT_EQ(Defaults({"write", "com.example.add", "Map", "-dict", "a", "1", "b", "2"}).status, 0);
  // b is already there and is replaced, "2" becoming true, which prints as 1. c is new, and a
  // stays as it was.
  ASSERT_EQ(Defaults({"write", "com.example.add", "Map", "-dict-add", "b", "-bool", "yes", "c", "3"}).status, 0);
  EXPECT_EQ(Defaults({"read", "com.example.add", "Map"}).out, "{\n    a = 1;\n    b = 1;\n    c = 3;\n}\n");

  // Map holds a dictionary, so appending an element is refused; the old value is neither converted
  // nor overwritten.
  RunResult notArray = Defaults({"write", "com.example.add", "Map", "-array-add", "x"});
  EXPECT_EQ(notArray.status, 1);
  EXPECT_NE(notArray.err.find("the value of Map in com.example.add is not an array; nothing was changed"),
            std::string::npos)
      << notArray.err;
  RunResult notDictionary = Defaults({"write", "com.example.add", "List", "-dict-add", "k", "v"});
  EXPECT_EQ(notDictionary.status, 1);
  EXPECT_NE(notDictionary.err.find("is not a dictionary"), std::string::npos);
  // The refused -dict-add must leave the array with its three elements.
  EXPECT_EQ(Defaults({"read", "com.example.add", "List"}).out, "(\n    a,\n    b,\n    2\n)\n");
}

TEST_F(DefaultsToolTest, GlobalDomainIsTheGlobalPreferencesFile) {
  ASSERT_EQ(Defaults({"write", "-g", "AppleLocale", "en_GB"}).status, 0);
  // The leading dot belongs to the file's name, so the full name is .GlobalPreferences.plist.
  const std::string file = PreferencesFile(".GlobalPreferences");
  EXPECT_NE(AsXmlByPlistutil(file).find("<key>AppleLocale</key><string>en_GB</string>"), std::string::npos);
  for (const char* name : {"-g", "NSGlobalDomain", "-globalDomain"}) {
    EXPECT_EQ(Defaults({"read", name, "AppleLocale"}).out, "en_GB\n") << name;
  }
  RunResult missing = Defaults({"read", "-g", "Nope"});
  // The message uses the domain's full name even though the command said -g.
  EXPECT_EQ(missing.err, "The domain/default pair of (NSGlobalDomain, Nope) does not exist\n");
  ASSERT_EQ(Defaults({"-currentHost", "write", "NSGlobalDomain", "K", "here"}).status, 0);
  // The host's file has a further part between .GlobalPreferences and .plist, so it is looked up
  // by its beginning. Counting only names that end in .plist leaves out anything else with that
  // beginning.
  std::vector<std::string> byHost = FilesBeside(sandbox.home() + "/Library/Preferences/ByHost/.GlobalPreferences", ".");
  EXPECT_EQ(std::count_if(byHost.begin(), byHost.end(), [](const std::string& f) { return f.ends_with(".plist"); }), 1);
}

TEST_F(DefaultsToolTest, DomainNamedByPathIsThatFile) {
  // Absolute paths are platform paths, under the sandbox's system root.
  const std::string file = sandbox.HostPath("/Library/Preferences/com.example.system.plist");
  ASSERT_EQ(Defaults({"write", "/Library/Preferences/com.example.system.plist", "K", "-int", "5"}).status, 0);
  EXPECT_NE(AsXmlByPlistutil(file).find("<key>K</key><integer>5</integer>"), std::string::npos);
  // The ending .plist may be given or left out; both names must lead to the one file.
  for (const char* name :
       {"/Library/Preferences/com.example.system", "/Library/Preferences/com.example.system.plist"}) {
    EXPECT_EQ(Defaults({"read", name, "K"}).out, "5\n") << name;
  }
  RunResult missing = Defaults({"read", "/Library/Preferences/com.example.system", "Nope"});
  // The error repeats the path as it was typed, without adding .plist.
  EXPECT_EQ(missing.err, "The domain/default pair of (/Library/Preferences/com.example.system, Nope) does not exist\n");
  // A path already names one particular file, so it cannot be combined with the choice of a host,
  // and the tool refuses instead of ignoring the option.
  RunResult hosted = Defaults({"-currentHost", "read", "/Library/Preferences/com.example.system"});
  EXPECT_EQ(hosted.status, 1);
  EXPECT_NE(hosted.err.find("cannot use domain /Library/Preferences/com.example.system"), std::string::npos);
}

TEST_F(DefaultsToolTest, DamagedFileIsReportedAsDamagedAndAWriteMovesItAside) {
  const std::string file = PreferencesFile("com.example.damaged");
  // The text ends in the middle of a tag, after a complete key, so no command may pass off the
  // readable part as the domain's contents.
  WriteFile(file, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>K</key><str", 0600);
  // The first list spells out its type because the compiler cannot deduce one from bare braces.
  // Besides the reading commands it includes delete and rename, which would change the file if it
  // were sound but must fail here and leave it alone.
  for (const std::vector<std::string>& reading : {std::vector<std::string>{"read", "com.example.damaged"},
                                                  {"read", "com.example.damaged", "K"},
                                                  {"read-type", "com.example.damaged", "K"},
                                                  {"export", "com.example.damaged", "-"},
                                                  {"delete", "com.example.damaged", "K"},
                                                  {"rename", "com.example.damaged", "K", "L"}}) {
    SCOPED_TRACE(reading[0]);
    RunResult result = Defaults(reading);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("domain com.example.damaged is damaged: " + file + " is not a property list"),
              std::string::npos)
        << result.err;
    // A damaged domain must not be reported as a missing one, or a user could believe there is
    // nothing to rescue.
    EXPECT_EQ(result.err.find("does not exist"), std::string::npos);
  }
  // Reading left the file where it was.
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FilesBeside(file, ".corrupt-").empty());

  // A write is the one command here that succeeds on a damaged file: it sets the old file aside
  // and starts a new one.
  RunResult written = Defaults({"write", "com.example.damaged", "K", "fresh"});
  EXPECT_EQ(written.status, 0) << written.err;
  std::vector<std::string> aside = FilesBeside(file, ".corrupt-");
  // ASSERT, because aside[0] is used below and would be out of range if no file had been found.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(written.err.find("moved aside"), std::string::npos) << written.err;
  // The warning has to give the new path, so that the user can find the old contents.
  EXPECT_NE(written.err.find(aside[0]), std::string::npos) << written.err;
  // Only the new value is there; nothing from the damaged text is carried over.
  EXPECT_EQ(Defaults({"read", "com.example.damaged"}).out, "{\n    K = fresh;\n}\n");
}

TEST_F(DefaultsToolTest, HostOptionNamesOnlyThisHost) {
  char name[256] = {};
  // The array starts out filled with zeros and its last byte is kept from gethostname, so the name
  // is terminated even if it had to be cut.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  ASSERT_EQ(Defaults({"-host", name, "write", "com.example.named", "K", "v"}).status, 0);
  // Written under the host's own name and read with -currentHost, so both options must lead to the
  // same file.
  EXPECT_EQ(Defaults({"-currentHost", "read", "com.example.named", "K"}).out, "v\n");
  // The ending .invalid is reserved and cannot belong to a real host. The tool must refuse such a
  // name, not quietly read this host's preferences.
  RunResult other = Defaults({"-host", "some-other-host.invalid", "read", "com.example.named"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("some-other-host.invalid is not this host"), std::string::npos);
}

}  // namespace
