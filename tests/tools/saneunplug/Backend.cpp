// libsane-unplug: a SANE backend for tests whose devices are those of SANE's
// own `test` backend, pulled out in the middle of a scan. Once a scan has
// handed over as many bytes as "unplug.conf" in the configuration folder
// names, every read of that scan fails with SANE_STATUS_IO_ERROR, as reads
// from a USB scanner that was unplugged do. Everything else is the test
// backend's own doing.
//
// SANE's dll backend loads it when its dll.conf names "unplug" and the folder
// that holds this library is on LD_LIBRARY_PATH (tests/support/sane-sandbox.sh
// writes both files). Every call comes from the one thread that scans.
#include <dlfcn.h>
#include <sane/sane.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct TestBackend {
  void* library = nullptr;
  SANE_Status (*init)(SANE_Int*, SANE_Auth_Callback) = nullptr;
  void (*exit)() = nullptr;
  SANE_Status (*getDevices)(const SANE_Device***, SANE_Bool) = nullptr;
  SANE_Status (*open)(SANE_String_Const, SANE_Handle*) = nullptr;
  void (*close)(SANE_Handle) = nullptr;
  const SANE_Option_Descriptor* (*getOptionDescriptor)(SANE_Handle, SANE_Int) = nullptr;
  SANE_Status (*controlOption)(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*) = nullptr;
  SANE_Status (*getParameters)(SANE_Handle, SANE_Parameters*) = nullptr;
  SANE_Status (*start)(SANE_Handle) = nullptr;
  SANE_Status (*read)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*) = nullptr;
  void (*cancel)(SANE_Handle) = nullptr;
  SANE_Status (*setIoMode)(SANE_Handle, SANE_Bool) = nullptr;
  SANE_Status (*getSelectFd)(SANE_Handle, SANE_Int*) = nullptr;
};

TestBackend test;
// The bytes a scan may hand over before the device is gone; 0: never gone.
long long unplugAfter = 0;
long long handedOver = 0;

template <typename Function>
bool Find(Function* function, const char* name) {
  *function = reinterpret_cast<Function>(dlsym(test.library, name));
  return *function != nullptr;
}

long long ReadUnplugAfter() {
  const char* folder = std::getenv("SANE_CONFIG_DIR");
  if (folder == nullptr) return 0;
  std::FILE* file = std::fopen((std::string(folder) + "/unplug.conf").c_str(), "r");
  if (file == nullptr) return 0;
  long long bytes = 0;
  if (std::fscanf(file, "%lld", &bytes) != 1 || bytes < 0) bytes = 0;
  std::fclose(file);
  return bytes;
}

}  // namespace

extern "C" {

SANE_Status sane_unplug_init(SANE_Int* version, SANE_Auth_Callback authorize) {
  test.library = dlopen(SANE_BACKEND_DIR "/libsane-test.so.1", RTLD_NOW | RTLD_LOCAL);
  if (test.library == nullptr) return SANE_STATUS_IO_ERROR;
  bool found = Find(&test.init, "sane_test_init") && Find(&test.exit, "sane_test_exit") &&
               Find(&test.getDevices, "sane_test_get_devices") && Find(&test.open, "sane_test_open") &&
               Find(&test.close, "sane_test_close") &&
               Find(&test.getOptionDescriptor, "sane_test_get_option_descriptor") &&
               Find(&test.controlOption, "sane_test_control_option") &&
               Find(&test.getParameters, "sane_test_get_parameters") && Find(&test.start, "sane_test_start") &&
               Find(&test.read, "sane_test_read") && Find(&test.cancel, "sane_test_cancel") &&
               Find(&test.setIoMode, "sane_test_set_io_mode") && Find(&test.getSelectFd, "sane_test_get_select_fd");
  if (!found) {
    dlclose(test.library);
    test = TestBackend{};
    return SANE_STATUS_IO_ERROR;
  }
  unplugAfter = ReadUnplugAfter();
  return test.init(version, authorize);
}

void sane_unplug_exit() {
  if (test.library == nullptr) return;
  test.exit();
  dlclose(test.library);
  test = TestBackend{};
}

SANE_Status sane_unplug_get_devices(const SANE_Device*** list, SANE_Bool localOnly) {
  return test.getDevices(list, localOnly);
}

SANE_Status sane_unplug_open(SANE_String_Const name, SANE_Handle* handle) { return test.open(name, handle); }

void sane_unplug_close(SANE_Handle handle) { test.close(handle); }

const SANE_Option_Descriptor* sane_unplug_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
  return test.getOptionDescriptor(handle, option);
}

SANE_Status sane_unplug_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value,
                                       SANE_Int* info) {
  return test.controlOption(handle, option, action, value, info);
}

SANE_Status sane_unplug_get_parameters(SANE_Handle handle, SANE_Parameters* parameters) {
  return test.getParameters(handle, parameters);
}

SANE_Status sane_unplug_start(SANE_Handle handle) {
  handedOver = 0;
  return test.start(handle);
}

SANE_Status sane_unplug_read(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
  *length = 0;
  if (unplugAfter > 0 && handedOver >= unplugAfter) return SANE_STATUS_IO_ERROR;
  // Exactly the bytes before the pull reach the reader.
  if (unplugAfter > 0 && unplugAfter - handedOver < maxLength) {
    maxLength = static_cast<SANE_Int>(unplugAfter - handedOver);
  }
  SANE_Status status = test.read(handle, data, maxLength, length);
  if (status == SANE_STATUS_GOOD) handedOver += *length;
  return status;
}

void sane_unplug_cancel(SANE_Handle handle) { test.cancel(handle); }

SANE_Status sane_unplug_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking) {
  return test.setIoMode(handle, nonBlocking);
}

SANE_Status sane_unplug_get_select_fd(SANE_Handle handle, SANE_Int* fd) { return test.getSelectFd(handle, fd); }

}  // extern "C"
