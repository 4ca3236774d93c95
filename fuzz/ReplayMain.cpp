// Runs a fuzz target's entry point over saved inputs without libFuzzer, so
// that the normal test run replays the inputs that once found faults
// (fuzz/regressions/<target>/). Each argument is an input file or a folder
// whose files are replayed in name order. A failed check aborts the process
// (FUZZ_CHECK), and the line naming the input before it says which one did it.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Only some targets prepare anything before their first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The files named on the command line, a folder standing for its files.
std::vector<std::string> Inputs(int argc, char** argv) {
  std::vector<std::string> inputs;
  for (int index = 1; index < argc; ++index) {
    std::string path = argv[index];
    if (!IsDirectory(path)) {
      inputs.push_back(path);
      continue;
    }
    std::vector<std::string> files;
    if (DIR* folder = opendir(path.c_str())) {
      while (dirent* entry = readdir(folder)) {
        std::string file = path + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && !IsDirectory(file)) files.push_back(file);
      }
      closedir(folder);
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inputs = Inputs(argc, argv);
  // An empty or mistyped folder would otherwise pass without replaying anything.
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs in the arguments\n");
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  for (const std::string& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
      return 2;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::printf("replay: %s (%zu bytes)\n", input.c_str(), bytes.size());
    std::fflush(stdout);
    // libFuzzer never hands over a null pointer, not even for no bytes.
    static const uint8_t kNoBytes = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &kNoBytes : bytes.data(), bytes.size());
  }
  std::printf("replay: %zu inputs, no fault\n", inputs.size());
  return 0;
}
