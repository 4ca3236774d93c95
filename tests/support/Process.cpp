/*
 * Starts child processes, waits for them with a time limit, and reads what /proc tells about
 * running ones. ChildProcess sends output to temporary files instead of pipes, so a talkative
 * child cannot block on a full pipe while the test waits. Its status_ is filled once, when Wait
 * reaps the child, and from then on guards against using the process number again. Run wraps that
 * life cycle in one call. The rest are independent helpers for other users, polling, memory and
 * processor cost, and descriptor limits.
 */
#include "Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "Sandbox.h"

extern char** environ;

namespace testing_support {
namespace {

std::string CaptureFile(const char* stream) {
  // The process number keeps names apart between test programs running at once, the counter
  // between children of one program; it is atomic so that threads may start children together.
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("brevock-child-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "." + stream))
      .string();
}

}  // namespace

std::string BuiltProgram(const std::string& relativePath) {
  return std::string(BREVOCK_BINARY_DIR) + "/" + relativePath;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extraEnvironment, ChildOutput output)
    : outPath_(output == ChildOutput::Capture ? CaptureFile("out") : "/dev/null"),
      errPath_(output == ChildOutput::Capture ? CaptureFile("err") : "/dev/null") {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // Keying by the name lets an extra entry replace the inherited one, so the child never gets
    // the same name twice.
    env[text.substr(0, text.find('='))] = text;
  }
  for (const std::string& text : extraEnvironment) env[text.substr(0, text.find('='))] = text;

  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv and envp hold pointers into these strings, so argvText and envText must not change or go
  // away before the spawn.
  for (std::string& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (auto& [name, text] : env) envText.push_back(text);
  std::vector<char*> envp;
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int outFlags = output == ChildOutput::Capture ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY;
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), outFlags, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), outFlags, 0600);
  pid_t pid = -1;
  // posix_spawn takes the program as a path and does not search PATH. On failure pid_ stays -1,
  // which is what started() tests.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    // The kill alone would leave a zombie; waiting reaps it.
    Wait(std::chrono::seconds(10));
  }
  // The discard case stores the device's own path here, and that must not be unlinked.
  if (outPath_ != "/dev/null") unlink(outPath_.c_str());
  if (errPath_ != "/dev/null") unlink(errPath_.c_str());
}

void ChildProcess::Signal(int signal) const {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so later calls return the kept status. A child that
  // never started gives nothing at once.
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // The deadline is tested after waitpid, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::Stdout() const { return ReadFile(outPath_); }
std::string ChildProcess::Stderr() const { return ReadFile(errPath_); }

RunResult Run(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& extraEnvironment, std::chrono::milliseconds timeout) {
  ChildProcess child(program, arguments, extraEnvironment);
  RunResult result;
  if (!child.started()) return result;
  std::optional<int> status = child.Wait(timeout);
  // On a timeout the output written so far is still returned. It has to be read here, because
  // child's destructor kills the process and deletes the files.
  result.status = status.value_or(-1);
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

int RunAsUser(uid_t user, const std::function<int()>& body) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The order matters: setuid gives up root, and without root the two group calls would fail.
    // Status 3 reports that the switch failed.
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(3);
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string DescriptorTarget(pid_t pid, int fd) {
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t length = readlink(link.c_str(), target, sizeof target);
  // readlink adds no terminating zero, so the length has to be passed on.
  return length <= 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing_support

namespace testing_support {

long ResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

namespace {

long StatusField(const std::string& text, const std::string& name) {
  // The newline ties the match to a line's start; otherwise "voluntary_ctxt_switches" would also
  // be found inside "nonvoluntary_ctxt_switches". The 2 below counts that newline and the colon.
  // Callers put a newline before the text so that its first line can match too.
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

}  // namespace

long StatusKilobytes(pid_t pid, const char* field) {
  return StatusField("\n" + ReadFile("/proc/" + std::to_string(pid) + "/status"), field);
}

std::optional<ProcessCost> ReadCost(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string stat = ReadFile(base + "/stat");
  // The command name may hold spaces or parentheses; the fields start after the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so values[0] is field 3 and field n is values[n
  // - 3]: 14 and 15 become 11 and 12.
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  if (values.size() < 13) return std::nullopt;
  // State is field 3; utime and stime are fields 14 and 15.
  ProcessCost cost;
  // The fields count clock ticks: 150 user and 50 system ticks at 100 per second make 2.0 seconds.
  cost.cpuSeconds =
      static_cast<double>(std::stoll(values[11]) + std::stoll(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* tasks = opendir((base + "/task").c_str());
  if (tasks == nullptr) return std::nullopt;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string status = "\n" + ReadFile(base + "/task/" + entry->d_name + "/status");
    long voluntary = StatusField(status, "voluntary_ctxt_switches");
    long involuntary = StatusField(status, "nonvoluntary_ctxt_switches");
    // A thread that ended since the listing reads as -1 and adds nothing.
    if (voluntary > 0) cost.voluntarySwitches += voluntary;
    if (involuntary > 0) cost.involuntarySwitches += involuntary;
  }
  closedir(tasks);
  return cost;
}

std::chrono::duration<double> ProcessorTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces; the
  // fields after it are plain. utime and stime are fields 14 and 15.
  size_t end = text.rfind(')');
  if (end == std::string::npos) return std::chrono::duration<double>(-1);
  std::istringstream fields(text.substr(end + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stoull(field);
  }
  // A failed read, from text with too few fields, ends the loop early and leaves the stream
  // failed.
  if (!fields) return std::chrono::duration<double>(-1);
  return std::chrono::duration<double>(static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

NoDescriptorsLeft::NoDescriptorsLeft() {
  getrlimit(RLIMIT_NOFILE, &saved_);
  // The lowest free number: every one below it is taken.
  int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowestFree < 0) return;
  close(lowestFree);
  rlimit tight = saved_;
  // The limit is one above the highest number allowed: if 7 is the lowest free, a limit of 7
  // permits 0 to 6, all taken. Closing one of those makes room again. Only the soft limit drops,
  // so Restore can raise it without privileges.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  applied_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

void NoDescriptorsLeft::Restore() {
  if (applied_) setrlimit(RLIMIT_NOFILE, &saved_);
  // Clearing the flag makes a second call, such as the destructor's after an explicit Restore, do
  // nothing.
  applied_ = false;
}

}  // namespace testing_support
