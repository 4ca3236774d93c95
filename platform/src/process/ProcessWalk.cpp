// The process walk over the process table, and the request to come to the front.
#include <Carbon/Processes.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "base/Fail.h"
#include "base/Paths.h"
#include "process/Delivery.h"
#include "process/FileRecord.h"
#include "process/LaunchQueue.h"
#include "process/ProcessTable.h"

using namespace platform::process;

namespace {

// The historical size of ProcessInfoRec, which callers still pass.
constexpr UInt32 kMinimumInfoLength = 60;

UInt32 ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (!(in >> size >> resident)) return 0;
  unsigned long long bytes = resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  return static_cast<UInt32>(std::min<unsigned long long>(bytes, UINT32_MAX));
}

bool SerialAfter(const Entry& entry, const ProcessSerialNumber& serial) {
  auto pid = static_cast<UInt32>(entry.pid);
  return pid != serial.highLongOfPSN ? pid > serial.highLongOfPSN : entry.number > serial.lowLongOfPSN;
}

}  // namespace

OSErr GetNextProcess(ProcessSerialNumber* pPSN) {
  if (pPSN == nullptr) return paramErr;
  if (platform::CallFails("GetNextProcess")) return platformNoRuntimeDirErr;
  std::vector<Entry> entries = LiveEntries(TableDirectory());
  // The walk goes on in serial order even when the process it stands on has
  // meanwhile ended.
  bool fromStart = pPSN->highLongOfPSN == 0 && pPSN->lowLongOfPSN == kNoProcess;
  for (const Entry& entry : entries) {
    if (fromStart || SerialAfter(entry, *pPSN)) {
      *pPSN = entry.Serial();
      return noErr;
    }
  }
  return procNotFound;
}

OSErr GetProcessInformation(const ProcessSerialNumber* pPSN, ProcessInfoRec* info) {
  if (pPSN == nullptr || info == nullptr || info->processInfoLength < kMinimumInfoLength) return paramErr;
  std::optional<Entry> entry = FindLive(TableDirectory(), *pPSN);
  if (!entry) return procNotFound;
  if (info->processName != nullptr) {
    size_t length = std::min<size_t>(entry->name.size(), 255);
    info->processName[0] = static_cast<unsigned char>(length);
    std::memcpy(info->processName + 1, entry->name.data(), length);
  }
  info->processNumber = entry->Serial();
  info->processType = 0x4150504C;  // 'APPL'
  info->processSignature = entry->creator;
  info->processMode = 0;
  info->processLocation = nullptr;
  info->processSize = ResidentBytes(entry->pid);
  info->processFreeMem = 0;
  info->processLauncher = {0, kNoProcess};
  info->processLaunchDate = entry->launchTicks;
  info->processActiveTime = TicksSinceBoot() - entry->launchTicks;
  if (info->processAppSpec != nullptr && !entry->bundlePath.empty() &&
      access(platform::HostPath(entry->bundlePath).c_str(), F_OK) == 0) {
    platform::FSSpecFromPlatformPath(entry->bundlePath, info->processAppSpec);
  }
  return noErr;
}

OSErr SetFrontProcess(const ProcessSerialNumber* pPSN) {
  if (pPSN == nullptr) return paramErr;
  std::string directory = TableDirectory();
  // A process still launching comes to the front once it has registered: the
  // request waits for it in turn with the events sent to it, and is not awaited.
  for (int round = 0; round < 3; ++round) {
    std::optional<Entry> entry = FindLive(directory, *pPSN);
    if (!entry) return procNotFound;
    if (!entry->launching) return SendPacket(SocketPath(directory, entry->pid, entry->number), kFrontRequest);
    if (std::optional<OSErr> queued = DeliverToLaunching(directory, *entry, kFrontRequest, QueuedSend::kPost)) {
      return *queued;
    }
  }
  return procNotFound;
}
