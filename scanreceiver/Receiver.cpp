#include "Receiver.h"

#include <platform/Diagnostics.h>
#include <unistd.h>

#include <pthread.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

#include "CFText.h"
#include "DeviceChoice.h"
#include "Destinations.h"
#include "ImageWriter.h"
#include "OutputFile.h"
#include "Scanner.h"
#include "Settings.h"

namespace scanreceiver {
namespace {

// A private creator under which a second receiver takes its launch event
// without being sent anything meant for the first.
constexpr OSType kHandOverCreator = 0x53526677;  // 'SRfw'
constexpr const char* kReceiverName = "Brevock Kestrio";

// A number as JSON text, without trailing zeros.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string Dpi(double dpi) { return std::to_string(std::lround(dpi)) + " dpi"; }

std::string Size(const ImageFormat& format) {
  return std::to_string(format.width) + "×" + std::to_string(format.height);
}

// Where thumbnails for the notifications go; the newest few are kept.
std::string ThumbnailFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string base =
      cache != nullptr && cache[0] == '/' ? cache : std::string(home != nullptr ? home : "/tmp") + "/.cache";
  return base + "/scanreceiver/thumbnails";
}

// A private folder for files that only pass through (the clipboard's PNG).
std::string PassThroughFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/scanreceiver";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.cache/scanreceiver/clipboard";
}

// What a scan reports as it goes, passed on to the user and the record.
class JobObserver : public ScanObserver {
 public:
  JobObserver(Feedback& feedback, const ScanRequest& request, std::string device)
      : feedback_(feedback), request_(request), device_(std::move(device)) {}

  void Started(const ImageFormat& format, const std::string& mode) override {
    std::string what = Size(format) + " pixels at " + Dpi(format.dpi) + (mode.empty() ? "" : ", " + mode);
    Feedback::Log(kPlatformPriorityInfo, Describe(request_) + ": scanning on " + device_ + ", " + what);
    Feedback::Record("started", request_.number,
                     ",\"device\":" + Feedback::JsonString(device_) + ",\"width\":" + std::to_string(format.width) +
                         ",\"height\":" + std::to_string(format.height) + ",\"dpi\":" + Number(format.dpi) +
                         ",\"mode\":" + Feedback::JsonString(mode));
    feedback_.Started(request_.number, "On " + device_ + ": " + what);
  }
  void FirstLine() override { Feedback::Record("first-line", request_.number); }
  void Progress(int percent) override {
    // A notice every tenth is enough to see the scan move.
    if (percent / 10 != lastTenth_ && percent < 100) {
      lastTenth_ = percent / 10;
      feedback_.Progress(request_.number, percent);
    }
  }
  void Note(const std::string& line) override {
    Feedback::Log(kPlatformPriorityWarning, Describe(request_) + ": " + line);
  }

 private:
  Feedback& feedback_;
  const ScanRequest& request_;
  std::string device_;
  int lastTenth_ = 0;
};

OSErr EventHandler(const AppleEvent* event, AppleEvent*, SRefCon refcon) {
  static_cast<Receiver*>(refcon)->HandleEvent(event);
  return noErr;
}

// SIGTERM and SIGINT are blocked in every thread and taken by one thread of
// their own: a scanner backend may install handlers of its own for them while
// it scans, and the receiver must still stop in order, removing what it had
// begun to write.
void WaitForQuitSignals() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  std::thread([quit] {
    int signal = 0;
    while (sigwait(&quit, &signal) == 0) QuitApplicationEventLoop();
  }).detach();
}

// The first live process registered for the creator other than this one.
bool AnotherReceiverRuns() {
  ProcessSerialNumber psn{kNoProcess, kNoProcess};
  while (GetNextProcess(&psn) == noErr) {
    ProcessInfoRec info{};
    info.processInfoLength = sizeof info;
    if (GetProcessInformation(&psn, &info) == noErr && info.processSignature == kReceiverCreator &&
        psn.highLongOfPSN != static_cast<UInt32>(getpid())) {
      return true;
    }
  }
  return false;
}

// Takes this process's launch event (under a creator no one sends to) and
// sends it on to the running receiver.
int HandOver() {
  int fd = -1;
  if (PlatformRegisterProcess(kHandOverCreator, kReceiverName, nullptr, &fd) != noErr) return 1;
  PlatformReceivedKind kind = kPlatformReceivedNothing;
  AppleEvent event{typeNull, nullptr};
  OSErr err = PlatformReceiveEvent(fd, &kind, &event);
  PlatformUnregisterProcess(fd);
  if (err != noErr || kind != kPlatformReceivedEvent) {
    Feedback::Log(kPlatformPriorityNotice, "another receiver is running already; this one ends");
    return 0;
  }
  // The event keeps its own target; the running receiver registered for it.
  AEEventClass eventClass = 0;
  AEGetAttributePtr(&event, keyEventClassAttr, typeType, nullptr, &eventClass, sizeof eventClass, nullptr);
  AEAddressDesc address{typeNull, nullptr};
  OSType creator = kReceiverCreator;
  AppleEvent forwarded{typeNull, nullptr};
  AEEventID eventID = 0;
  AEGetAttributePtr(&event, keyEventIDAttr, typeType, nullptr, &eventID, sizeof eventID, nullptr);
  err = AECreateDesc(typeApplSignature, &creator, sizeof creator, &address);
  if (err == noErr) {
    err = AECreateAppleEvent(eventClass, eventID, &address, kAutoGenerateReturnID, kAnyTransactionID, &forwarded);
  }
  long count = 0;
  AECountItems(&event, &count);
  for (long index = 1; err == noErr && index <= count; ++index) {
    AEKeyword keyword = 0;
    AEDesc parameter{typeNull, nullptr};
    if (AEGetNthDesc(&event, index, typeWildCard, &keyword, &parameter) == noErr) {
      AEPutParamDesc(&forwarded, keyword, &parameter);
      AEDisposeDesc(&parameter);
    }
  }
  if (err == noErr) {
    err = AESend(&forwarded, nullptr, kAENoReply | kAECanInteract | kAECanSwitchLayer, kAENormalPriority,
                 kAEDefaultTimeout, nullptr, nullptr);
  }
  Feedback::Log(err == noErr ? kPlatformPriorityInfo : kPlatformPriorityError,
                err == noErr
                    ? "another receiver is running; the event '" + FourCharText(eventClass) + "' was handed to it"
                    : "another receiver is running, but the event '" + FourCharText(eventClass) +
                          "' could not be handed to it (error " + std::to_string(err) + ")");
  AEDisposeDesc(&forwarded);
  AEDisposeDesc(&address);
  AEDisposeDesc(&event);
  return err == noErr ? 0 : 1;
}

}  // namespace

Receiver::Receiver(Feedback& feedback) : feedback_(feedback) {}

Receiver::~Receiver() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped = waiting_.size();
    waiting_.clear();
  }
  cancel_.store(true);
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (dropped != 0) {
    Feedback::Log(kPlatformPriorityWarning,
                  std::to_string(dropped) + " waiting scan request(s) were not carried out: the receiver was stopped");
  }
}

void Receiver::Start() {
  AEInstallEventHandler(typeWildCard, typeWildCard, NewAEEventHandlerUPP(EventHandler), this, false);
  worker_ = std::thread([this] { WorkerLoop(); });
}

void Receiver::HandleEvent(const AppleEvent* event) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEGetAttributePtr(event, keyEventClassAttr, typeType, nullptr, &eventClass, sizeof eventClass, nullptr);
  AEGetAttributePtr(event, keyEventIDAttr, typeType, nullptr, &eventID, sizeof eventID, nullptr);
  std::string name = "'" + FourCharText(eventClass) + "'/'" + FourCharText(eventID) + "'";

  if (std::optional<ScanRequest> request = ReadScanRequest(event)) {
    if (request->eventID != kScanColourEvent && request->eventID != kScanGreyEvent &&
        !LoadSettings().modeByEvent.contains(FourCharText(request->eventID))) {
      Feedback::Log(kPlatformPriorityNotice, "ignored the event " + name +
                                                 ": a scan request of a kind this "
                                                 "receiver does not know (see the setting \"ModeByEvent\")");
      Feedback::Record("ignored", 0, ",\"event\":" + Feedback::JsonString(name));
      return;
    }
    Enqueue(std::move(*request));
  } else if (eventClass == kLauncherEventClass) {
    ReportState();
  } else if (eventClass == kPostInstallEventClass) {
    std::string done = CreateDefaultDestinations();
    Feedback::Log(kPlatformPriorityInfo, "post-install: " + done);
    Feedback::Record("post-install", 0, ",\"result\":" + Feedback::JsonString(done));
  } else if (eventClass == kReceiverEventClass && eventID == kCancelEvent) {
    CancelCurrent();
  } else if (eventClass == kCoreEventClass && eventID == kAEQuitApplication) {
    QuitApplicationEventLoop();
  } else {
    Feedback::Log(kPlatformPriorityNotice, "ignored the event " + name + ", which this receiver does not handle");
    Feedback::Record("ignored", 0, ",\"event\":" + Feedback::JsonString(name));
  }
}

void Receiver::Enqueue(ScanRequest request) {
  Settings settings = LoadSettings();
  std::unique_lock lock(mutex_);
  request.number = ++lastNumber_;
  bool busy = scanning_ || !waiting_.empty();
  // The first request in the queue is as good as running when the worker
  // has not taken it yet: only those behind it wait.
  size_t behind = scanning_ ? waiting_.size() : (waiting_.empty() ? 0 : waiting_.size() - 1);
  if (busy && behind >= static_cast<size_t>(settings.queueLimit)) {
    size_t waiting = behind;
    lock.unlock();
    std::string reason = "the scanner is busy and " + std::to_string(waiting) +
                         " request(s) are waiting already; press Scan again when the scans are done";
    Feedback::Log(kPlatformPriorityWarning, Describe(request) + " refused: " + reason);
    Feedback::Record("refused", request.number, ",\"reason\":" + Feedback::JsonString(reason));
    feedback_.Notice("Scan request refused", reason, true);
    return;
  }
  Feedback::Log(kPlatformPriorityInfo,
                Describe(request) +
                    (busy ? ": waiting behind " + std::to_string(waiting_.size() + 1) + " other(s)" : ": received"));
  Feedback::Record(
      "request", request.number,
      ",\"destination\":" + std::to_string(request.destination) + ",\"rsln\":" + std::to_string(request.rsln) +
          ",\"network\":" + (request.network ? "true" : "false") +
          ",\"address\":" + Feedback::JsonString(request.remoteAddress) + ",\"queued\":" + (busy ? "true" : "false"));
  waiting_.push_back(std::move(request));
  lock.unlock();
  wake_.notify_one();
}

void Receiver::CancelCurrent() {
  std::lock_guard lock(mutex_);
  if (!scanning_) {
    Feedback::Log(kPlatformPriorityNotice, "cancel: no scan is running");
    return;
  }
  Feedback::Log(kPlatformPriorityNotice, "cancel: the running scan is being cancelled");
  cancel_.store(true);
}

void Receiver::ReportState() {
  Settings settings = LoadSettings();
  size_t waiting = 0;
  bool scanning = false;
  {
    std::lock_guard lock(mutex_);
    waiting = waiting_.size();
    scanning = scanning_;
  }
  std::string folder = settings.scanFolder.empty() ? DefaultScanFolder() : settings.scanFolder;
  std::string state = std::string(scanning ? "scanning" : "ready") + "; scans go to " + folder + " as " +
                      (settings.fileFormat == FileFormat::kPdf ? "PDF" : "PNG") +
                      "; scanner: " + (settings.device.empty() ? "the first SANE lists" : settings.device) + "; " +
                      std::to_string(ListDestinations().size()) + " destinations; " + std::to_string(waiting) +
                      " request(s) waiting";
  Feedback::Log(kPlatformPriorityNotice, "Brevock Kestrio: " + state);
  Feedback::Record("state", 0, ",\"state\":" + Feedback::JsonString(state));
  feedback_.Notice("Brevock Kestrio scan receiver", state, false);
}

void Receiver::WorkerLoop() {
  while (true) {
    ScanRequest request;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      request = std::move(waiting_.front());
      waiting_.pop_front();
      scanning_ = true;
      cancel_.store(false);
    }
    Process(request);
    std::lock_guard lock(mutex_);
    scanning_ = false;
  }
}

void Receiver::Process(const ScanRequest& request) {
  PendingFile output;
  // Every failure removes what was written before it is told, so that nothing
  // partial is left by the time anyone hears of it.
  auto fail = [&](const std::string& reason, bool cancelled = false) {
    output.Abandon();
    Feedback::Log(cancelled ? kPlatformPriorityNotice : kPlatformPriorityError,
                  Describe(request) + (cancelled ? " ended: " : " failed: ") + reason);
    Feedback::Record(cancelled ? "cancelled" : "failed", request.number, ",\"reason\":" + Feedback::JsonString(reason));
    if (cancelled) {
      feedback_.Cancelled(request.number, reason);
    } else {
      feedback_.Failed(request.number, reason);
    }
  };

  std::string problems;
  Settings settings = LoadSettings(&problems);
  if (!problems.empty()) Feedback::Log(kPlatformPriorityWarning, "settings: " + problems);

  Destination destination = ResolveDestination(request.destination);
  if (destination.kind == Destination::Kind::kNone) return fail(destination.error);

  if (!session_) session_ = std::make_unique<SaneSession>();
  if (!session_->Problem().empty()) {
    std::string problem = session_->Problem();
    session_.reset();  // try again on the next request
    return fail(problem);
  }
  std::vector<DeviceInfo> devices;
  if (NeedsDeviceList(request, settings)) devices = session_->ListDevices(!request.network);
  DeviceChoice choice =
      ChooseDevice(request, settings, devices, [](const std::string& name) { return UsbIdentifiersFromSysfs(name); });
  if (choice.device.empty()) {
    // SANE is started afresh for the next request, which then finds a
    // scanner that was plugged in or configured meanwhile.
    session_.reset();
    return fail(choice.error);
  }

  ScanJob job;
  job.device = choice.device;
  job.dpi = ResolutionFor(settings, request.rsln);
  job.mode = ModeFor(settings, request.eventID);
  job.area = settings.scanArea;
  Feedback::Log(kPlatformPriorityInfo, Describe(request) + ": " + choice.how + " " + choice.device + ", " +
                                           std::to_string(job.dpi) + " dpi asked, mode " + job.mode + ", to " +
                                           destination.name);

  // The clipboard gets a PNG that only passes through; the other destinations
  // a file in the scan folder in the preferred format.
  bool toClipboard = destination.kind == Destination::Kind::kClipboard;
  std::string folder =
      toClipboard ? PassThroughFolder() : (settings.scanFolder.empty() ? DefaultScanFolder() : settings.scanFolder);
  FileFormat format = toClipboard ? FileFormat::kPng : settings.fileFormat;
  if (std::string problem = output.Open(folder); !problem.empty()) return fail(problem);
  std::unique_ptr<RowSink> writer =
      format == FileFormat::kPdf ? MakePdfWriter(output.file()) : MakePngWriter(output.file());
  // The thumbnail is for the notification only: without its folder the scan
  // goes on without one.
  std::string thumbnailFolder = ThumbnailFolder();
  std::string thumbnail =
      thumbnailFolder + "/scan-" + std::to_string(getpid()) + "-" + std::to_string(request.number) + ".png";
  bool thumbnailWanted = EnsureFolder(thumbnailFolder).empty();
  std::unique_ptr<RowSink> thumbnailWriter = MakeThumbnailWriter(thumbnail);
  std::vector<RowSink*> sinks = {writer.get()};
  if (thumbnailWanted) sinks.push_back(thumbnailWriter.get());

  JobObserver observer(feedback_, request, choice.device);
  ScanResult result = session_->Scan(job, sinks, cancel_, observer);
  if (!result.ok) {
    // After anything the device reported (a fault, or a cancel pressed on
    // it) SANE starts afresh for the next request, as a device that went away
    // and came back needs; only a cancel asked of this receiver keeps it.
    if (!cancel_.load()) session_.reset();
    return fail(result.error, result.cancelled);
  }
  if (!writer->Finish()) return fail(writer->Error());
  if (thumbnailWanted && !thumbnailWriter->Finish()) {
    Feedback::Log(kPlatformPriorityWarning, Describe(request) + ": " + thumbnailWriter->Error());
    thumbnail.clear();
  }
  if (!thumbnailWanted) thumbnail.clear();
  KeepNewest(thumbnailFolder, "scan-", 10);

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string path;
  if (std::string problem = output.Commit(local, format == FileFormat::kPdf ? ".pdf" : ".png", &path);
      !problem.empty()) {
    return fail(problem);
  }
  std::string size = Size(result.format) + " pixels at " + Dpi(result.format.dpi);
  std::string fields = ",\"path\":" + Feedback::JsonString(path) + ",\"width\":" + std::to_string(result.format.width) +
                       ",\"height\":" + std::to_string(result.format.height) +
                       ",\"destination\":" + Feedback::JsonString(destination.name);

  if (toClipboard) {
    std::string problem = Feedback::OfferOnClipboard(path);
    unlink(path.c_str());
    if (!problem.empty()) return fail("the scan could not be put on the clipboard: " + problem);
    Feedback::Log(kPlatformPriorityInfo, Describe(request) + " done: on the clipboard (" + size + ")");
    Feedback::Record("clipboard", request.number, fields);
    feedback_.Done(request.number, "Scan on the clipboard", size, thumbnail);
    return;
  }
  if (destination.kind == Destination::Kind::kApplication) {
    std::string problem = OpenWithApplication(destination, path);
    if (!problem.empty()) {
      // The scan itself is complete and stays; only the hand-over failed.
      return fail("saved as " + path + ", but " + problem);
    }
    Feedback::Log(kPlatformPriorityInfo, Describe(request) + " done: saved as " + path + " (" + size +
                                             ") and opened with " + destination.name);
    Feedback::Record("opened", request.number, fields);
    feedback_.Done(request.number, "Scan opened in " + destination.name, path, thumbnail);
    return;
  }
  Feedback::Log(kPlatformPriorityInfo, Describe(request) + " done: saved as " + path + " (" + size + ")");
  Feedback::Record("saved", request.number, fields);
  feedback_.Done(request.number, "Scan saved", path, thumbnail);
}

int Serve() {
  // A full disk or a file-size limit shows as a failed write, never as a signal.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  if (AnotherReceiverRuns()) return HandOver();

  // Before any other thread starts, so that each one inherits the mask.
  WaitForQuitSignals();
  Feedback feedback;
  Receiver receiver(feedback);
  receiver.Start();

  // The bundle this runs from, when it runs from one, names the registration.
  std::string bundlePath;
  if (CFURLRef url = CFBundleCopyBundleURL(CFBundleGetMainBundle())) {
    CFRef<CFURLRef> owned(url);
    CFRef<CFStringRef> path(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
    bundlePath = Utf8(path.get());
  }
  OSErr err = PlatformRegisterApplication(kReceiverCreator, kReceiverName,
                                          bundlePath.ends_with(".app") ? bundlePath.c_str() : nullptr);
  if (err != noErr) {
    Feedback::Log(kPlatformPriorityError, "cannot receive events for 'LA07': error " + std::to_string(err));
    return 1;
  }
  Feedback::Log(kPlatformPriorityInfo, "receiving scan requests as 'LA07'");
  // A receiver killed in the middle of a scan leaves its temporary file; only
  // one receiver runs, so any such file is a leftover.
  Settings settings = LoadSettings();
  std::string folder = settings.scanFolder.empty() ? DefaultScanFolder() : settings.scanFolder;
  if (int removed = RemoveStaleTemporaryFiles(folder); removed > 0) {
    Feedback::Log(kPlatformPriorityNotice, "removed " + std::to_string(removed) +
                                               " unfinished scan file(s) an earlier receiver left in " + folder);
  }
  Feedback::Record("ready", 0);
  RunApplicationEventLoop();
  Feedback::Log(kPlatformPriorityInfo, "stopping");
  return 0;
}

int SendCancel(FILE* out, FILE* err) {
  AEAddressDesc address{typeNull, nullptr};
  OSType creator = kReceiverCreator;
  AppleEvent event{typeNull, nullptr};
  OSErr result = AECreateDesc(typeApplSignature, &creator, sizeof creator, &address);
  if (result == noErr) {
    result = AECreateAppleEvent(kReceiverEventClass, kCancelEvent, &address, kAutoGenerateReturnID, kAnyTransactionID,
                                &event);
  }
  if (result == noErr) {
    result = AESend(&event, nullptr, kAENoReply | kAECanInteract | kAECanSwitchLayer, kAENormalPriority,
                    kAEDefaultTimeout, nullptr, nullptr);
  }
  AEDisposeDesc(&event);
  AEDisposeDesc(&address);
  if (result == procNotFound) {
    std::fprintf(err, "scanreceiver: no scan receiver is running\n");
    return 1;
  }
  if (result != noErr) {
    std::fprintf(err, "scanreceiver: the receiver could not be reached (error %d)\n", result);
    return 1;
  }
  std::fprintf(out, "Asked the scan receiver to cancel its running scan.\n");
  return 0;
}

}  // namespace scanreceiver
