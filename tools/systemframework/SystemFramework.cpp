// The executable of System.framework. On the platform that framework carries
// the C library; here the C library is this library's dependency, and a
// lookup by name in the loaded bundle (dlsym on its handle) searches it too,
// so "system" resolves to the C library's own function. The one export below
// keeps the dependency even when the linker drops unused libraries.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void* SystemFrameworkCommandRunner() {
  return reinterpret_cast<void*>(&std::system);
}
