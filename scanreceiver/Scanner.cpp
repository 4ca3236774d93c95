/*
 * Runs one scan through SANE and hands its rows to the sinks. SaneSession starts the library and
 * ends it again; Scan opens the device, sets mode, resolution and area in that order, starts the
 * frame, checks that its format can be taken, begins the sinks and then reads until the rows are
 * complete. Numbers and modes are read back after being set, since a device may settle on
 * something other than what was asked. Failures come back as text in the result, while settings
 * that could not be met are noted to the observer and the scan goes on.
 */
#include "Scanner.h"

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <cstring>

namespace scanreceiver {
namespace {

std::string StatusText(SANE_Status status) { return sane_strstatus(status); }

// A status of sane_open, sane_start or sane_read, told for a user.
std::string DeviceProblem(SANE_Status status, const std::string& device) {
  // A status without a case of its own ends in the default branch with SANE's wording, so it still
  // gives a message.
  switch (status) {
    case SANE_STATUS_DEVICE_BUSY:
      return "the scanner " + device + " is busy (another program may be using it)";
    case SANE_STATUS_INVAL:
      return "the scanner " + device + " is not available (disconnected, switched off, or not a SANE device name)";
    case SANE_STATUS_ACCESS_DENIED:
      return "access to the scanner " + device + " was denied (check the device's permissions)";
    case SANE_STATUS_NO_DOCS:
      return "the scanner " + device + " has no document to scan (the feeder is empty)";
    case SANE_STATUS_JAMMED:
      return "the paper is jammed in the scanner " + device;
    case SANE_STATUS_COVER_OPEN:
      return "the cover of the scanner " + device + " is open";
    case SANE_STATUS_IO_ERROR:
      return "the scanner " + device + " stopped answering (input/output error; was it disconnected?)";
    case SANE_STATUS_NO_MEM:
      return "the scanner " + device + " ran out of memory";
    default:
      return "the scanner " + device + " reported: " + StatusText(status);
  }
}

// The open device, closed when it goes (cancelling any scan first, as the
// standard asks before a handle is closed).
class OpenDevice {
 public:
  // Takes over the handle, which must come from a successful sane_open and must not be closed by
  // anyone else. Being a local of Scan, the object also covers each early return there.
  explicit OpenDevice(SANE_Handle handle) : handle_(handle) {}
  ~OpenDevice() {
    sane_cancel(handle_);
    sane_close(handle_);
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;
  SANE_Handle get() const { return handle_; }

 private:
  SANE_Handle handle_;
};

// An option's number with its descriptor; a null descriptor means that the option was not found.
// The descriptor belongs to the backend, so it is looked up again after a set rather than kept.
struct Option {
  SANE_Int index = -1;
  const SANE_Option_Descriptor* descriptor = nullptr;
};

// Walks the device's options by number. Option 0 holds the count, itself included, so a count of
// 12 means that 1 to 11 are looked at.
Option FindOption(SANE_Handle handle, const char* name) {
  SANE_Int count = 0;
  if (sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return {};
  for (SANE_Int index = 1; index < count; ++index) {
    const SANE_Option_Descriptor* descriptor = sane_get_option_descriptor(handle, index);
    if (descriptor != nullptr && descriptor->name != nullptr && std::strcmp(descriptor->name, name) == 0) {
      // An option that is inactive under the present settings, or that software cannot set, counts
      // as missing, so callers need no check of their own before setting it.
      if (!SANE_OPTION_IS_ACTIVE(descriptor->cap) || !SANE_OPTION_IS_SETTABLE(descriptor->cap)) return {};
      return {index, descriptor};
    }
  }
  return {};
}

// Puts a SANE constraint into plain doubles for NearestAllowed. The words of a fixed option are
// 16.16 fixed point, in its range and list too: 19660800 / 65536 = 300. An option with neither a
// range nor a word list keeps the default constraint.
NumericConstraint ConstraintOf(const SANE_Option_Descriptor* descriptor) {
  NumericConstraint constraint;
  auto value = [descriptor](SANE_Word word) {
    return descriptor->type == SANE_TYPE_FIXED ? SANE_UNFIX(word) : static_cast<double>(word);
  };
  if (descriptor->constraint_type == SANE_CONSTRAINT_RANGE && descriptor->constraint.range != nullptr) {
    constraint.kind = NumericConstraint::Kind::kRange;
    constraint.min = value(descriptor->constraint.range->min);
    constraint.max = value(descriptor->constraint.range->max);
    constraint.quant = value(descriptor->constraint.range->quant);
  } else if (descriptor->constraint_type == SANE_CONSTRAINT_WORD_LIST && descriptor->constraint.word_list != nullptr) {
    constraint.kind = NumericConstraint::Kind::kList;
    // The list's first word is its length and not a value: {3, 75, 150, 300} gives 75, 150 and
    // 300.
    SANE_Int count = descriptor->constraint.word_list[0];
    for (SANE_Int i = 1; i <= count; ++i) constraint.values.push_back(value(descriptor->constraint.word_list[i]));
  }
  return constraint;
}

// Sets a numeric option to the allowed value nearest to wanted; the value in
// force afterwards, or nothing when the option is missing or refused it.
std::optional<double> SetNumber(SANE_Handle handle, const char* name, double wanted) {
  Option option = FindOption(handle, name);
  // The option must be exactly one word long. A longer one is an array, for which the single word
  // passed below would be too short a buffer.
  if (option.descriptor == nullptr || option.descriptor->size != static_cast<SANE_Int>(sizeof(SANE_Word)) ||
      (option.descriptor->type != SANE_TYPE_INT && option.descriptor->type != SANE_TYPE_FIXED)) {
    return std::nullopt;
  }
  bool fixed = option.descriptor->type == SANE_TYPE_FIXED;
  double allowed = NearestAllowed(wanted, ConstraintOf(option.descriptor));
  // A fixed option keeps its fraction. For an integer one the half makes the cast round to the
  // nearest: 299.6 + 0.5 = 300.1 gives 300. It is subtracted below zero because the cast cuts
  // towards zero.
  SANE_Word word = fixed ? SANE_FIX(allowed) : static_cast<SANE_Word>(allowed + (allowed >= 0 ? 0.5 : -0.5));
  if (sane_control_option(handle, option.index, SANE_ACTION_SET_VALUE, &word, nullptr) != SANE_STATUS_GOOD) {
    return std::nullopt;
  }
  // The device may have adjusted the value (an inexact set); read what holds,
  // with the option's descriptor read anew.
  option = FindOption(handle, name);
  // The set itself succeeded, so when the value cannot be read back, the one that was sent is the
  // best answer.
  if (option.descriptor == nullptr ||
      sane_control_option(handle, option.index, SANE_ACTION_GET_VALUE, &word, nullptr) != SANE_STATUS_GOOD) {
    return allowed;
  }
  return fixed ? SANE_UNFIX(word) : static_cast<double>(word);
}

// Reads the present value without changing it; Scan turns to this when the resolution could not be
// set.
std::optional<double> GetNumber(SANE_Handle handle, const char* name) {
  Option option = FindOption(handle, name);
  if (option.descriptor == nullptr || option.descriptor->size != static_cast<SANE_Int>(sizeof(SANE_Word))) {
    return std::nullopt;
  }
  SANE_Word word = 0;
  if (sane_control_option(handle, option.index, SANE_ACTION_GET_VALUE, &word, nullptr) != SANE_STATUS_GOOD) {
    return std::nullopt;
  }
  return option.descriptor->type == SANE_TYPE_FIXED ? SANE_UNFIX(word) : static_cast<double>(word);
}

// The mode the device took, or "" when it has no mode option.
std::string SetMode(SANE_Handle handle, const std::string& wanted, ScanObserver& observer) {
  Option option = FindOption(handle, SANE_NAME_SCAN_MODE);
  if (option.descriptor == nullptr || option.descriptor->type != SANE_TYPE_STRING) return "";
  std::vector<std::string> offered;
  if (option.descriptor->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
    for (const SANE_String_Const* item = option.descriptor->constraint.string_list; item != nullptr && *item != nullptr;
         ++item) {
      offered.emplace_back(*item);
    }
  }
  std::optional<std::string> mode = MatchMode(wanted, offered);
  // The option's size counts the closing zero. At least one zeroed byte is kept, so the buffer
  // reads as an empty string when the device writes nothing into it.
  std::vector<char> current(static_cast<size_t>(std::max<SANE_Int>(option.descriptor->size, 1)), '\0');
  // Without a match nothing is set; the mode in force is read for the note and for the caller.
  if (!mode) {
    sane_control_option(handle, option.index, SANE_ACTION_GET_VALUE, current.data(), nullptr);
    observer.Note("the scanner has no mode like \"" + wanted + "\"; it scans in its mode \"" +
                  std::string(current.data()) + "\"");
    return current.data();
  }
  std::vector<char> value(mode->begin(), mode->end());
  // A backend may use the option's full size, so a short name is padded with zeros: "Gray" for an
  // option of 30 bytes gives max(5, 30) = 30 bytes.
  value.resize(std::max(value.size() + 1, current.size()), '\0');
  if (sane_control_option(handle, option.index, SANE_ACTION_SET_VALUE, value.data(), nullptr) != SANE_STATUS_GOOD) {
    observer.Note("the scanner refused the mode \"" + *mode + "\"");
  }
  // A new mode can change the other options: their descriptors are read
  // anew before anything else is asked, as the standard wants.
  option = FindOption(handle, SANE_NAME_SCAN_MODE);
  if (option.descriptor == nullptr) return *mode;
  current.assign(static_cast<size_t>(std::max<SANE_Int>(option.descriptor->size, 1)), '\0');
  // This is read after a refusal as well, so the caller learns the mode in force and not the one
  // that was wished for.
  if (sane_control_option(handle, option.index, SANE_ACTION_GET_VALUE, current.data(), nullptr) != SANE_STATUS_GOOD) {
    return *mode;
  }
  return current.data();
}

void SetArea(SANE_Handle handle, const ScanArea& area, ScanObserver& observer) {
  // The unit is tested because a device may measure its area in pixels, where a width of 210 would
  // be a strip of about 18 mm at 300 dpi.
  Option left = FindOption(handle, SANE_NAME_SCAN_TL_X);
  if (left.descriptor == nullptr || left.descriptor->unit != SANE_UNIT_MM) {
    observer.Note("the scanner does not take a scan area in millimetres; it scans its own area");
    return;
  }
  std::optional<double> x = SetNumber(handle, SANE_NAME_SCAN_TL_X, 0);
  std::optional<double> y = SetNumber(handle, SANE_NAME_SCAN_TL_Y, 0);
  // The far corner is counted from where the near one landed: when the left edge can go no lower
  // than 2 mm, a width of 210 asks for 212.
  std::optional<double> right = SetNumber(handle, SANE_NAME_SCAN_BR_X, x.value_or(0) + area.widthMm);
  std::optional<double> bottom = SetNumber(handle, SANE_NAME_SCAN_BR_Y, y.value_or(0) + area.heightMm);
  // Half a millimetre is left for rounding to the device's own steps. For a width of 210 counted
  // from 0, a right edge at 209.7 passes, while one at 208 gives the note.
  if (!right || !bottom || *right - x.value_or(0) < area.widthMm - 0.5 ||
      *bottom - y.value_or(0) < area.heightMm - 0.5) {
    observer.Note("the scanner's bed is smaller than the scan area asked for; it scans what it can");
  }
}

}  // namespace

// A failed start is kept as text and not thrown: the object can still be used, ListDevices then
// answers with an empty list and Scan with this text.
SaneSession::SaneSession() {
  SANE_Int version = 0;
  SANE_Status status = sane_init(&version, nullptr);
  if (status != SANE_STATUS_GOOD) {
    problem_ = "the scanning library (SANE) could not start: " + StatusText(status);
  } else {
    started_ = true;
  }
}

SaneSession::~SaneSession() {
  // sane_exit is the counterpart of a successful sane_init, so it is left out when the start
  // failed.
  if (started_) sane_exit();
}

std::vector<DeviceInfo> SaneSession::ListDevices(bool localOnly) {
  std::vector<DeviceInfo> devices;
  if (!started_) return devices;
  const SANE_Device** list = nullptr;
  if (sane_get_devices(&list, localOnly ? SANE_TRUE : SANE_FALSE) != SANE_STATUS_GOOD || list == nullptr) {
    return devices;
  }
  // The array ends with a null pointer and belongs to SANE, which may change it at the next call;
  // the texts are therefore copied out.
  for (const SANE_Device** device = list; *device != nullptr; ++device) {
    auto text = [](SANE_String_Const value) { return value != nullptr ? std::string(value) : std::string(); };
    devices.push_back({text((*device)->name), text((*device)->vendor), text((*device)->model), text((*device)->type)});
  }
  return devices;
}

// The order of steps matters: options are set before sane_start, and the parameters are read after
// it because only then are they sure to describe the frame. An error after the sinks were begun
// leaves them with part of the rows, which the caller has to deal with.
ScanResult SaneSession::Scan(const ScanJob& job, std::span<RowSink* const> sinks, const std::atomic<bool>& cancel,
                             ScanObserver& observer) {
  ScanResult result;
  if (!started_) {
    result.error = problem_;
    return result;
  }
  SANE_Handle handle = nullptr;
  SANE_Status status = sane_open(job.device.c_str(), &handle);
  if (status != SANE_STATUS_GOOD || handle == nullptr) {
    result.error = DeviceProblem(status, job.device);
    return result;
  }
  OpenDevice device(handle);

  // The mode first: it can change which resolutions the device offers.
  std::string mode = SetMode(handle, job.mode, observer);
  std::optional<double> dpi = SetNumber(handle, SANE_NAME_SCAN_RESOLUTION, static_cast<double>(job.dpi));
  if (!dpi) {
    dpi = GetNumber(handle, SANE_NAME_SCAN_RESOLUTION);
    observer.Note("the scanner does not let its resolution be set; it scans at its own");
  }
  if (job.area) SetArea(handle, *job.area, observer);

  // A cancel that came while the settings were being made is met here, before the device is
  // started.
  if (cancel.load()) {
    result.cancelled = true;
    result.error = "the scan was cancelled";
    return result;
  }
  status = sane_start(handle);
  if (status != SANE_STATUS_GOOD) {
    result.cancelled = status == SANE_STATUS_CANCELLED;
    result.error = result.cancelled ? "the scan was cancelled at the scanner" : DeviceProblem(status, job.device);
    return result;
  }
  SANE_Parameters parameters{};
  status = sane_get_parameters(handle, &parameters);
  if (status != SANE_STATUS_GOOD) {
    result.error = DeviceProblem(status, job.device);
    return result;
  }
  // A gray or RGB frame holds the whole image. A red, green or blue one is a third of it and would
  // need two further starts.
  if (parameters.format != SANE_FRAME_GRAY && parameters.format != SANE_FRAME_RGB) {
    result.error =
        "the scanner sends colour in three separate passes, which this receiver does not take; "
        "choose a grey scan or set the scanner to single-pass colour";
    return result;
  }
  // The sinks are told the height before the first row, so an image of unknown length, which SANE
  // reports as -1 lines, cannot be begun.
  if (parameters.lines <= 0) {
    result.error =
        "the scanner does not say how long the image is (a hand-held scanner?), which this receiver "
        "does not take";
    return result;
  }
  ImageFormat format;
  format.width = static_cast<uint32_t>(std::max<SANE_Int>(parameters.pixels_per_line, 0));
  format.height = static_cast<uint32_t>(parameters.lines);
  format.channels = parameters.format == SANE_FRAME_RGB ? 3 : 1;
  format.depth = parameters.depth;
  format.dpi = dpi.value_or(0);
  result.format = format;
  std::string unsupported = Unsupported(format);
  size_t rowBytes = RowBytes(format);
  // Rows may be longer than the image needs, since backends can pad them, but not shorter: the
  // spans made below take rowBytes bytes from a buffer of bytes_per_line.
  if (unsupported.empty() && static_cast<size_t>(parameters.bytes_per_line) < rowBytes) {
    unsupported = "the scanner's rows are shorter than its image is wide";
  }
  if (!unsupported.empty()) {
    result.error = unsupported;
    return result;
  }
  for (RowSink* sink : sinks) {
    // Sinks are begun before the observer hears of the start, so Started means that each of them
    // accepted the format.
    if (!sink->Begin(format)) {
      result.error = sink->Error();
      return result;
    }
  }
  observer.Started(format, mode);

  // Rows are put together from whatever pieces sane_read hands over; only one
  // row and one piece are ever held.
  const size_t lineBytes = static_cast<size_t>(parameters.bytes_per_line);
  std::vector<uint8_t> row(lineBytes);
  std::vector<uint8_t> piece(std::max<size_t>(lineBytes, size_t{64} * 1024));
  size_t filled = 0;
  uint32_t rows = 0;
  int lastPercent = -1;
  while (rows < format.height) {
    if (cancel.load()) {
      // The cancel is complete once a read says so; backends free what the
      // scan held then.
      sane_cancel(handle);
      SANE_Int ignored = 0;
      // The bound of 1000 reads keeps the worker from hanging on a backend that goes on delivering
      // data after the cancel.
      for (int read = 0; read < 1000 && sane_read(handle, piece.data(), static_cast<SANE_Int>(piece.size()),
                                                  &ignored) == SANE_STATUS_GOOD;
           ++read) {}
      result.cancelled = true;
      result.error = "the scan was cancelled";
      return result;
    }
    SANE_Int length = 0;
    status = sane_read(handle, piece.data(), static_cast<SANE_Int>(piece.size()), &length);
    if (status == SANE_STATUS_EOF) break;
    if (status != SANE_STATUS_GOOD) {
      result.cancelled = status == SANE_STATUS_CANCELLED;
      result.error = result.cancelled ? "the scan was cancelled at the scanner" : DeviceProblem(status, job.device);
      return result;
    }
    size_t offset = 0;
    while (offset < static_cast<size_t>(length) && rows < format.height) {
      // A piece need not end where a row does. With rows of 1000 bytes, a piece of 2500 completes
      // two rows and leaves filled at 500; the next piece then supplies the other 500.
      size_t take = std::min(lineBytes - filled, static_cast<size_t>(length) - offset);
      std::memcpy(row.data() + filled, piece.data() + offset, take);
      filled += take;
      offset += take;
      if (filled < lineBytes) break;
      filled = 0;
      // The row is changed in place before any sink sees it, and padding beyond rowBytes is
      // dropped.
      NormalizeRow(format, std::span<uint8_t>(row.data(), rowBytes));
      for (RowSink* sink : sinks) {
        if (!sink->WriteRow(std::span<const uint8_t>(row.data(), rowBytes))) {
          result.error = sink->Error();
          return result;
        }
      }
      if (++rows == 1) observer.FirstLine();
      // The product is made in 64 bits, as rows * 100 could overflow 32 on a very long image. With
      // 3508 rows, row 35 still gives 0 and row 36 gives 1. As lastPercent starts at -1, the first
      // row is reported too.
      int percent = static_cast<int>(static_cast<uint64_t>(rows) * 100 / format.height);
      if (percent != lastPercent) {
        lastPercent = percent;
        observer.Progress(percent);
      }
    }
  }
  // The frame ends with a read that says so; a backend may still hold data
  // (padding, its reader's last buffer) until then.
  for (int read = 0; rows == format.height && status == SANE_STATUS_GOOD && read < 1000; ++read) {
    SANE_Int length = 0;
    // This data is thrown away, and a failure here does not spoil the result, because the sinks
    // already have every row.
    status = sane_read(handle, piece.data(), static_cast<SANE_Int>(piece.size()), &length);
  }
  // True when the frame ended early. A partly filled row was neither written nor counted, so the
  // message tells whole rows.
  if (rows < format.height) {
    result.error =
        "the scanner ended the image after " + std::to_string(rows) + " of " + std::to_string(format.height) + " lines";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace scanreceiver
