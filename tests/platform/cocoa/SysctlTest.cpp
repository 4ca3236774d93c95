// The kernel process table in the platform's 492-byte records.
#include <sys/sysctl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Process.h"
#include "platform/Testing.h"

namespace {

int kAllProcesses[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};

// Asks for the size with a null buffer first, then fetches the records. The second call sets the
// length to the bytes it really wrote, so the vector is cut to that and holds no unused records.
std::vector<kinfo_proc> ReadTable() {
  size_t size = 0;
  EXPECT_EQ(sysctl(kAllProcesses, 4, nullptr, &size, nullptr, 0), 0);
  std::vector<kinfo_proc> records(size / sizeof(kinfo_proc));
  size_t filled = records.size() * sizeof(kinfo_proc);
  EXPECT_EQ(sysctl(kAllProcesses, 4, records.data(), &filled, nullptr, 0), 0);
  EXPECT_EQ(filled % sizeof(kinfo_proc), 0u);
  records.resize(filled / sizeof(kinfo_proc));
  return records;
}

// Reads the name straight from /proc, which gives the tests a source independent of sysctl. If the
// process is gone, the result is empty.
std::string CommOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// Fields are read from raw bytes at fixed offsets, so a change of the struct layout fails here
// even if the code still compiles. The name field covers bytes 163 to 179, which is why the zero
// check at the end resumes at 180.
TEST(SysctlTest, RecordsHoldPidAtByte24AndCommandNameAtByte163) {
  EXPECT_EQ(sizeof(kinfo_proc), 492u);
  std::vector<kinfo_proc> table = ReadTable();
  const kinfo_proc* mine = nullptr;
  for (const kinfo_proc& record : table) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    int32_t pid = 0;
    // Copying avoids reading an int through a byte pointer of another type.
    std::memcpy(&pid, bytes + 24, sizeof pid);
    EXPECT_EQ(pid, record.kp_proc.p_pid);
    // Every name is terminated inside its 17 bytes.
    EXPECT_NE(std::memchr(bytes + 163, '\0', 17), nullptr);
    if (pid == getpid()) mine = &record;
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(mine) + 163, CommOf(getpid()).c_str());
  // Bytes this layer does not fill are zero.
  const auto* bytes = reinterpret_cast<const unsigned char*>(mine);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (size_t i = 180; i < sizeof(kinfo_proc); ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(SysctlTest, TableShowsAChildStartedJustBefore) {
  testing_support::ChildProcess child("/bin/sleep", {"30"});
  ASSERT_TRUE(child.started());
  // Until the new process has switched to its program it still carries the parent's name, so the
  // table is read only after /proc shows "sleep".
  ASSERT_TRUE(testing_support::WaitUntil([&] { return CommOf(child.pid()) == "sleep"; }));
  bool found = false;
  for (const kinfo_proc& record : ReadTable()) {
    if (record.kp_proc.p_pid == child.pid()) found = std::strcmp(record.kp_proc.p_comm, "sleep") == 0;
  }
  EXPECT_TRUE(found);
}

TEST(SysctlTest, TooSmallBufferIsEnomemAndLeavesEverythingAlone) {
  kinfo_proc one[1];
  // A non-zero fill makes any write to the buffer visible.
  std::memset(one, 0xAB, sizeof one);
  size_t size = sizeof one;
  errno = 0;
  EXPECT_EQ(sysctl(kAllProcesses, 4, one, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  // The length must also stay as passed, not turn into the size needed.
  EXPECT_EQ(size, sizeof one);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(one)[0], 0xAB);
}

// The three-part name in the first case shows that the final 0 may be left out; a different value
// in any of the first three places is refused. Passing a new value is EINVAL, as the table is
// read-only, and a null length pointer is EFAULT.
TEST(SysctlTest, OtherNamesWritesAndMissingLengthAreRefused) {
  struct Case {
    std::vector<int> name;
    bool write;
    bool nullLength;
    int error;
  };
  const Case cases[] = {
      {{CTL_KERN, KERN_PROC, KERN_PROC_ALL}, false, false, 0},
      {{CTL_KERN, KERN_PROC, 1, 0}, false, false, EINVAL},
      {{CTL_KERN, 13, KERN_PROC_ALL, 0}, false, false, EINVAL},
      {{2, KERN_PROC, KERN_PROC_ALL, 0}, false, false, EINVAL},
      {{CTL_KERN, KERN_PROC}, false, false, EINVAL},
      {{CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0}, true, false, EINVAL},
      {{CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0}, false, true, EFAULT},
  };
  for (const Case& c : cases) {
    std::vector<int> name = c.name;
    size_t size = 0;
    int value = 1;
    errno = 0;
    int result = sysctl(name.data(), static_cast<unsigned>(name.size()), nullptr, c.nullLength ? nullptr : &size,
                        c.write ? &value : nullptr, c.write ? sizeof value : 0);
    EXPECT_EQ(result, c.error == 0 ? 0 : -1) << name.size();
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << name.size();
    }
  }
}

TEST(SysctlTest, InjectedFailureFailsBothCalls) {
  PlatformSetCallFails("sysctl", true);
  size_t size = 0;
  EXPECT_EQ(sysctl(kAllProcesses, 4, nullptr, &size, nullptr, 0), -1);
  EXPECT_EQ(size, 0u);
  // Clears the injected failure so that it does not reach later tests. The checks above are
  // non-fatal, so this line runs even when they fail.
  PlatformClearCallFailures();
  EXPECT_EQ(sysctl(kAllProcesses, 4, nullptr, &size, nullptr, 0), 0);
  EXPECT_GT(size, 0u);
}

}  // namespace
