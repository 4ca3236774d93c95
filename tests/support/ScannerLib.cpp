/*
 * Puts a built scanner library bundle into a sandbox and turns the call log found there into
 * records that tests can compare. The log is read line by line, each line by its own LineReader,
 * which moves one position forward through the text and gives up at the first thing it does not
 * expect. A line given up on is a test failure and is left out of the result, while the lines
 * after it are still read.
 */
#include "ScannerLib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace testing_support {
namespace {

// A reader for the stand-in's own flat JSON lines: string, number, boolean
// and array-of-string values. Anything else marks the line as unreadable.
class LineReader {
 public:
  explicit LineReader(const std::string& line) : text_(line) {}

  // {"call":"open","n":3,"complete":true} sets call to "open", numbers["n"] to 3 and complete to
  // true. Strings and booleans under other keys are read but dropped, and array entries go into
  // strings whatever their key. On false, call may be partly filled.
  bool Read(ScannerLibCall& call) {
    if (!Consume('{')) return false;
    while (!Consume('}')) {
      std::string key;
      if (!ReadString(key) || !Consume(':')) return false;
      if (Peek() == '"') {
        std::string value;
        if (!ReadString(value)) return false;
        if (key == "call") call.call = value;
        if (key == "hex") call.hex = value;
      } else if (Peek() == '[') {
        ++pos_;
        while (!Consume(']')) {
          std::string value;
          if (!ReadString(value)) return false;
          call.strings.push_back(value);
          Consume(',');
        }
      } else if (text_.compare(pos_, 4, "true") == 0 || text_.compare(pos_, 5, "false") == 0) {
        const bool value = text_[pos_] == 't';
        pos_ += value ? 4 : 5;
        if (key == "complete") call.complete = value;
      } else {
        size_t used = 0;
        try {
          // stol throws when there are no digits or the value does not fit a long; used tells how
          // far to move on, 3 for "-12,".
          call.numbers[key] = std::stol(text_.substr(pos_), &used);
        } catch (...) {
          return false;
        }
        pos_ += used;
      }
      Consume(',');
    }
    return true;
  }

 private:
  // The '\0' at the end makes Consume() fail there, so a line that is cut off ends in false, not
  // in an endless loop.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  bool ReadString(std::string& out) {
    if (!Consume('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\' && pos_ < text_.size()) {
        const char escaped = text_[pos_++];
        if (escaped == 'u' && pos_ + 4 <= text_.size()) {
          out += static_cast<char>(std::stoi(text_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
        } else {
          out += escaped;
        }
      } else {
        out += c;
      }
    }
    return false;
  }

  // Only a reference, so the line has to outlive the reader.
  const std::string& text_;
  size_t pos_ = 0;
};

}  // namespace

std::string BuiltScannerLibBundle(const std::string& withoutEntryPoint) {
  const std::string name =
      withoutEntryPoint.empty() ? "Z417-Z619ScannerLib" : "Z417-Z619ScannerLib-without-" + withoutEntryPoint;
  return std::string(BREVOCK_BINARY_DIR) + "/tools/scannerlib/" + name + ".bundle";
}

// The assertion leaves only this function, so the calling test goes on unless it checks for a
// fatal failure.
void InstallScannerLib(const Sandbox& sandbox, const std::string& builtBundle) {
  ASSERT_TRUE(std::filesystem::is_directory(builtBundle)) << builtBundle << " was not built";
  CopyTree(builtBundle, sandbox.HostPath(kScannerLibInstallPath));
}

// A logged -1 cannot be told from a missing number.
long ScannerLibCall::Number(const std::string& name) const {
  auto found = numbers.find(name);
  return found == numbers.end() ? -1 : found->second;
}

std::string ScannerLibLogPath(const Sandbox& sandbox) { return sandbox.runtime() + "/scannerlib.log"; }

// A log that does not exist gives an empty list and no failure, the same as a library that was
// never called.
std::vector<ScannerLibCall> ReadScannerLibLog(const std::string& path) {
  std::vector<ScannerLibCall> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    ScannerLibCall call;
    if (!LineReader(line).Read(call)) {
      ADD_FAILURE() << "unreadable log line: " << line;
      continue;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::string> ScannerLibCallNames(const std::string& path) {
  std::vector<std::string> names;
  for (const ScannerLibCall& call : ReadScannerLibLog(path)) names.push_back(call.call);
  return names;
}

}  // namespace testing_support
