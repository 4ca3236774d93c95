// NSTask on posix_spawn.
#include <Cocoa/NSTask.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/Paths.h"

namespace {

// What a task reports when its child could not be started, as a shell would.
constexpr int kCouldNotStart = 127;

// The descriptor a child's standard stream goes to: the writing end of a
// pipe, a file handle's descriptor, or -1 for inherited.
int ChildDescriptor(id target) {
  // A null target fails both casts and ends as -1, as does an object of any other class, so the
  // child then keeps this process's own stream.
  if (auto* pipe = dynamic_cast<NSPipe*>(target)) {
    return pipe->fileHandleForWriting() != nullptr ? pipe->fileHandleForWriting()->fileDescriptor() : -1;
  }
  if (auto* handle = dynamic_cast<NSFileHandle*>(target)) return handle->fileDescriptor();
  return -1;
}

// After the launch this process no longer writes into a pipe it handed to a
// child; closing its copy lets the reader see the end when the child ends.
void CloseParentsWritingEnd(id target) {
  // Only a pipe's end is closed here; a plain file handle given as the target stays open for
  // whoever owns it.
  if (auto* pipe = dynamic_cast<NSPipe*>(target)) {
    if (pipe->fileHandleForWriting() != nullptr) pipe->fileHandleForWriting()->closeFile();
  }
}

// Retains the new value before releasing the old one: when both are the same object, the other
// order could free it just before it is stored again. Null is accepted on either side, so a setter
// can also clear its member.
void SetMember(id& member, id value) {
  if (value != nullptr) value->retain();
  if (member != nullptr) member->release();
  member = value;
}

}  // namespace

NSTask* NSTask::alloc() { return Allocate<NSTask>(); }

NSTask* NSTask::init() { return this; }

NSTask::~NSTask() {
  for (id member : {static_cast<id>(launchPath_), static_cast<id>(currentDirectoryPath_), static_cast<id>(arguments_),
                    standardOutput_, standardError_}) {
    if (member != nullptr) member->release();
  }
}

void NSTask::setLaunchPath(NSString* path) {
  // SetMember takes a reference to an id, which cannot bind to a typed pointer, so the typed
  // setters go through a local and store the result back.
  id member = launchPath_;
  SetMember(member, path);
  launchPath_ = static_cast<NSString*>(member);
}

void NSTask::setCurrentDirectoryPath(NSString* path) {
  id member = currentDirectoryPath_;
  SetMember(member, path);
  currentDirectoryPath_ = static_cast<NSString*>(member);
}

void NSTask::setArguments(NSArray* arguments) {
  id member = arguments_;
  SetMember(member, arguments);
  arguments_ = static_cast<NSArray*>(member);
}

void NSTask::setStandardOutput(id output) { SetMember(standardOutput_, output); }

void NSTask::setStandardError(id error) { SetMember(standardError_, error); }

void NSTask::launch() {
  if (launched_) return;
  // Set before anything can fail, so a task gets one launch only: a second call does nothing, even
  // after a failed start.
  launched_ = true;

  std::string program = launchPath_ != nullptr ? platform::HostPath(launchPath_->UTF8String()) : std::string();
  // The translated host path also serves as argv[0]. The arguments after it are passed as they
  // are, without path translation.
  std::vector<std::string> argvText{program};
  for (NSUInteger i = 0; arguments_ != nullptr && i < arguments_->count(); ++i) {
    auto* argument = dynamic_cast<NSString*>(arguments_->objectAtIndex(i));
    // An element that is not a string becomes an empty argument, so the ones after it keep their
    // positions.
    argvText.push_back(argument != nullptr ? argument->UTF8String() : "");
  }
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  // These pointers lead into the strings of argvText, which must not change or grow until
  // posix_spawn has returned.
  for (std::string& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int outFd = ChildDescriptor(standardOutput_);
  int errFd = ChildDescriptor(standardError_);
  // The child carries out the file actions in the order they are added, before it runs the
  // program: first the streams, then the change of directory. A relative launch path is therefore
  // looked up from the new directory.
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  std::string directory;
  if (currentDirectoryPath_ != nullptr) {
    directory = platform::HostPath(currentDirectoryPath_->UTF8String());
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  }
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno. An empty program takes the same
  // failure path through ENOENT without spawning.
  int error = program.empty() ? ENOENT : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);

  // Done after a failed start too, so that a reader of the pipe sees its end instead of waiting
  // for a child that never ran.
  CloseParentsWritingEnd(standardOutput_);
  CloseParentsWritingEnd(standardError_);
  if (error != 0) {
    ended_ = true;
    terminationStatus_ = kCouldNotStart;
    return;
  }
  pid_ = pid;
}

void NSTask::Reaped(int waitStatus) {
  ended_ = true;
  // An exit with code 3 gives status 3; a child killed by signal 9 gives status 9, so the number
  // alone does not tell the two apart.
  if (WIFEXITED(waitStatus)) terminationStatus_ = WEXITSTATUS(waitStatus);
  else if (WIFSIGNALED(waitStatus)) terminationStatus_ = WTERMSIG(waitStatus);
}

BOOL NSTask::isRunning() {
  if (!launched_ || ended_) return NO;
  int status = 0;
  // With WNOHANG the call returns 0 while the child still runs. Once it returns the pid, the child
  // is reaped and its status can't be fetched again, so Reaped must record it here.
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    Reaped(status);
    return NO;
  }
  // Someone else reaped the child (ECHILD): it has ended all the same.
  if (done < 0 && errno == ECHILD) {
    ended_ = true;
    return NO;
  }
  return YES;
}

void NSTask::waitUntilExit() {
  if (!launched_ || ended_) return;
  int status = 0;
  pid_t done;
  do {
    // A signal handled by this process can interrupt the wait, which is then repeated. If the
    // child can't be waited for, the task counts as ended and its termination status stays as it
    // was.
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) Reaped(status);
  else ended_ = true;
}
