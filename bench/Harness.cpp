/*
 * Runs programs inside a temporary environment, measures them from outside and follows the logs
 * they write. A Sandbox has to exist before anything is started, because it changes the
 * environment of this process, and Child and Run pass that environment on. A child's pid then
 * serves ReadCost and MemoryKb, while a LogFollower made before the awaited action hands new lines
 * to a callback, which can pick values out with NumberField. Now() is the shared clock:
 * Child::Wait takes a duration, but LogFollower::Until takes an absolute moment on that clock.
 */
#include "Harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string BuiltProgram(const std::string& relativePath) {
  return std::string(BREVOCK_BINARY_DIR) + "/" + relativePath;
}

// ------------------------------------------------------------ sandbox

Sandbox::Sandbox() {
  std::string pattern = "/tmp/brevock-bench-XXXXXX";
  // mkdtemp fills in the X's inside pattern itself. On failure base_ stays empty, so ready() is
  // false and the environment is left as it was.
  if (mkdtemp(pattern.data()) == nullptr) return;
  base_ = pattern;
  root_ = base_ + "/root";
  runtime_ = base_ + "/run";
  const std::string home = base_ + "/home";
  std::error_code ignored;
  std::filesystem::create_directories(root_, ignored);
  std::filesystem::create_directories(home, ignored);
  std::filesystem::create_directories(runtime_, ignored);
  chmod(home.c_str(), 0700);
  chmod(runtime_.c_str(), 0700);
  setenv("PLATFORM_ROOT", root_.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("PLATFORM_RUNTIME_DIR", runtime_.c_str(), 1);
  // Only simulated devices, never the machine's own.
  setenv("PLATFORM_IOKIT_BACKEND", "registry", 1);
  // Values inherited from the caller would otherwise reach this process and each child started
  // from it.
  unsetenv("PLATFORM_FAIL");
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("PEERAPP_LOG_DIR");
  unsetenv("SCANNERLIB_LOG");
}

Sandbox::~Sandbox() {
  // base_ is empty when no directory was made. The variable keeps the directory whatever its
  // value, even an empty one.
  if (base_.empty() || std::getenv("BREVOCK_KEEP_SANDBOX") != nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(base_, ignored);
}

void WriteFile(const std::string& path, std::string_view contents) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
// Reading to the end of the stream, not by file size, matters for /proc, whose files report a size
// of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool CopyTree(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), error);
  // Copies one file or a whole tree. Files already at the target are overwritten, and others there
  // stay. This call sets error anew, so its outcome alone decides the result.
  std::filesystem::copy(
      from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, error);
  return !error;
}

// ------------------------------------------------------------ processes

Child::Child(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of argvText, so argvText must not grow or change from here until
  // the spawn.
  for (std::string& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The program is given by path, with no search through PATH. If the spawn fails, pid_ stays -1
  // and started() is false.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Child Child::Poller(int intervalMilliseconds) {
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    for (;;) poll(nullptr, 0, intervalMilliseconds);
  }
  return Child(pid);
}

Child::~Child() {
  // Once status_ is set the process has been reaped and its pid may belong to another one, so it
  // must not be signalled. After the kill, Wait collects the child so that no zombie is left.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(10);
  }
}

void Child::Signal(int signal) const {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

// Checks every 2 ms without blocking; with 0 seconds it checks just once. The status is kept in
// status_ because a process can be reaped only once, so later calls return the stored value.
std::optional<int> Child::Wait(double seconds) {
  if (status_ || pid_ <= 0) return status_;
  const double deadline = Now() + seconds;
  for (;;) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      // An exit with 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (Now() >= deadline) return std::nullopt;
    usleep(2000);
  }
}

int Run(const std::string& program, const std::vector<std::string>& arguments, std::string* output) {
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 makes as its
  // standard output stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or the read loop below would never see the end of the
  // output.
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  // The output is drained before waitpid: a program that fills the pipe would block and never exit
  // if it were waited for first. The loop ends when the last holder of the write end closes it,
  // which may be a process the program started.
  for (ssize_t got; spawned == 0 && (got = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
    else if (errno != EINTR) break;
  }
  close(pipeFds[0]);
  if (spawned != 0) return -1;
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
  if (output != nullptr) *output = text;
  // Unlike Child::Wait, an end by a signal gives -1, the same as a failed start.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// ------------------------------------------------------------ /proc

namespace {

// The leading newline ties the match to a line start, so "voluntary_ctxt_switches" is not found
// inside "nonvoluntary_ctxt_switches". Callers therefore put a newline before the text, or its
// first line could not match. The 2 added to the offset skips that newline and the colon; strtol
// skips the blanks.
long StatusField(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

}  // namespace

std::optional<ProcessCost> ReadCost(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string stat = ReadFile(base + "/stat");
  // The command name may hold spaces or parentheses; the fields start after the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  if (values.size() < 13) return std::nullopt;
  // State is field 3; utime and stime are fields 14 and 15.
  ProcessCost cost;
  // values[0] is field 3, so field n is at index n - 3: 14 at 11 and 15 at 12, hence the 13 values
  // required above. At 100 ticks per second, 250 + 50 ticks give 3.0 seconds.
  cost.cpuSeconds =
      static_cast<double>(std::stoll(values[11]) + std::stoll(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* tasks = opendir((base + "/task").c_str());
  if (tasks == nullptr) return std::nullopt;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string status = "\n" + ReadFile(base + "/task/" + entry->d_name + "/status");
    long voluntary = StatusField(status, "voluntary_ctxt_switches");
    long involuntary = StatusField(status, "nonvoluntary_ctxt_switches");
    // A thread that ends during the walk leaves an empty text and a field of -1, which must not be
    // added. The sum covers the threads alive now, so the switches of ended threads drop out of
    // it.
    if (voluntary > 0) cost.voluntarySwitches += voluntary;
    if (involuntary > 0) cost.involuntarySwitches += involuntary;
  }
  closedir(tasks);
  return cost;
}

long MemoryKb(pid_t pid, const char* field) {
  return StatusField("\n" + ReadFile("/proc/" + std::to_string(pid) + "/status"), field);
}

bool PortServed(const std::string& runtimeDirectory) {
  const std::string path = runtimeDirectory + "/TESKAL_HID_MSG_PORT";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminator must fit into sun_path; a longer one counts as not served.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file left without a listener refuses the connection, so this tests for a live server
  // and not just for the file. The server does see a connection that closes at once.
  bool served = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return served;
}

// ------------------------------------------------------------ logs

LogFollower::LogFollower(std::string path) : path_(std::move(path)) {
  inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_) {
    // The folder is watched because the log may not exist yet. The watch comes before the size is
    // taken, so that later growth raises an event. With no log, offset_ stays 0 and a log created
    // later is read from its start.
    inotify_add_watch(inotify_.get(), std::filesystem::path(path_).parent_path().c_str(),
                      IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  struct stat info {};
  if (stat(path_.c_str(), &info) == 0) offset_ = info.st_size;
}

// Works on partial_, which holds text read but not yet handed out. An unfinished last line stays
// there until its newline arrives. The view given to onLine points into partial_ and is valid only
// during the call.
bool LogFollower::TakeLines(const std::function<bool(std::string_view)>& onLine) {
  size_t start = 0;
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos;) {
    bool done = onLine(std::string_view(partial_).substr(start, end - start));
    start = end + 1;
    if (done) {
      // Lines after the one that ended the wait stay for the next wait.
      partial_.erase(0, start);
      return true;
    }
  }
  partial_.erase(0, start);
  return false;
}

bool LogFollower::ReadNew(const std::function<bool(std::string_view)>& onLine) {
  // Lines left over from an earlier wait go first, to keep the order of the log; they may end this
  // wait without any reading.
  if (TakeLines(onLine)) return true;
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool done = false;
  char buffer[1 << 16];
  while (!done) {
    ssize_t got = pread(fd, buffer, sizeof buffer, offset_);
    if (got <= 0) break;
    // offset_ counts all bytes moved into partial_, handed out or not, and only goes forward, so
    // the log must be one that is appended to.
    offset_ += got;
    partial_.append(buffer, static_cast<size_t>(got));
    done = TakeLines(onLine);
  }
  close(fd);
  return done;
}

bool LogFollower::Until(const std::function<bool(std::string_view)>& onLine, double deadline, double pause) {
  for (;;) {
    // Reading comes before the deadline check, so even a deadline already past gets one look at
    // the log.
    if (ReadNew(onLine)) return true;
    double left = deadline - Now();
    if (left <= 0) return false;
    if (pause > 0) {
      usleep(static_cast<useconds_t>(std::min(pause, left) * 1e6));
      continue;
    }
    pollfd waiter{inotify_.get(), POLLIN, 0};
    // The half-second limit has the log read again even if the folder could not be watched.
    // Rounding up avoids a busy loop near the deadline: 0.0004 s left waits 1 ms, not 0.
    poll(&waiter, 1, static_cast<int>(std::ceil(std::min(left, 0.5) * 1000)));
    char events[4096];
    // Pending events would make the next poll return at once. They are cleared before the log is
    // read again, so a write after this point is either read then or raises a new event.
    while (inotify_ && read(inotify_.get(), events, sizeof events) > 0) {}
  }
}

std::optional<double> NumberField(std::string_view line, std::string_view name) {
  std::string key = "\"" + std::string(name) + "\":";
  size_t at = line.rfind(key);
  if (at == std::string_view::npos) return std::nullopt;
  // strtod needs a terminated string, which a view is not, so up to 32 characters are copied. From
  // "time":12.5, it reads 12.5 and stops at the comma; a quoted value converts nothing and gives
  // no result.
  std::string text(line.substr(at + key.size(), 32));
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  return value;
}

// Takes its own copy, so sorting leaves the caller's order alone. An empty set returns zeros
// before any element is touched.
Summary Summarize(std::vector<double> samples) {
  Summary summary;
  summary.count = samples.size();
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  // For 5 samples this is index 2; for 4 it is the mean of indexes 1 and 2.
  summary.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
  // The rank counts from 1: 150 samples give ceil(148.5) = 149, so index 148. With 50 samples the
  // rank is 50, and p99 equals the maximum.
  summary.p99 = samples[std::clamp<size_t>(rank, 1, n) - 1];
  summary.max = samples.back();
  double total = 0;
  for (double sample : samples) total += sample;
  summary.mean = total / static_cast<double>(n);
  return summary;
}

}  // namespace bench
