// The process table of sysctl, built from /proc.
#include <sys/sysctl.h>

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/Fail.h"
#include "base/Owner.h"

namespace {

// A process started between the size query and the fill still fits.
constexpr size_t kSpareRecords = 32;

std::vector<kinfo_proc> ReadProcessTable() {
  std::vector<kinfo_proc> table;
  platform::UniqueDir proc(opendir("/proc"));
  if (!proc) return table;
  while (dirent* entry = readdir(proc.get())) {
    const char* name = entry->d_name;
    int pid = 0;
    auto [end, error] = std::from_chars(name, name + std::strlen(name), pid);
    if (error != std::errc() || *end != '\0' || pid <= 0) continue;
    // A process that ends while the table is read simply drops out of it.
    std::ifstream commFile(std::string("/proc/") + name + "/comm");
    std::string comm;
    if (!std::getline(commFile, comm)) continue;
    kinfo_proc record{};
    record.kp_proc.p_pid = pid;
    std::strncpy(record.kp_proc.p_comm, comm.c_str(), MAXCOMLEN);
    table.push_back(record);
  }
  return table;
}

}  // namespace

// sysctl(3) takes the name as int*, so the signature keeps it.
// NOLINTNEXTLINE(readability-non-const-parameter)
int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
  if (name == nullptr || (namelen != 3 && namelen != 4) || name[0] != CTL_KERN || name[1] != KERN_PROC ||
      name[2] != KERN_PROC_ALL || newp != nullptr || newlen != 0) {
    errno = EINVAL;
    return -1;
  }
  if (oldlenp == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (platform::CallFails("sysctl")) {
    errno = EIO;
    return -1;
  }
  std::vector<kinfo_proc> table = ReadProcessTable();
  size_t bytes = table.size() * sizeof(kinfo_proc);
  if (oldp == nullptr) {
    *oldlenp = bytes + kSpareRecords * sizeof(kinfo_proc);
    return 0;
  }
  if (*oldlenp < bytes) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(oldp, table.data(), bytes);
  *oldlenp = bytes;
  return 0;
}
