// A stand-in FSSpec until the File Manager's FSSpec joins this layer: it holds
// the platform path it names, nothing else. When the File Manager is merged,
// this file is deleted and FileSpec.h's functions are implemented on the real
// FSSpec (platform/include/Carbon/Files.h); nothing outside FileSpec.h changes.
#include "process/FileSpec.h"

#include <cstring>

#include "core/Paths.h"

struct FSSpec {
  char path[1024];
};

namespace platform {

std::string FSSpecHostPath(const FSSpec* spec) {
  if (spec == nullptr) return std::string();
  return HostPath(std::string_view(spec->path, strnlen(spec->path, sizeof spec->path)));
}

bool FSSpecFromPlatformPath(std::string_view platformPath, FSSpec* spec) {
  if (spec == nullptr || platformPath.size() >= sizeof spec->path) return false;
  std::memcpy(spec->path, platformPath.data(), platformPath.size());
  spec->path[platformPath.size()] = '\0';
  return true;
}

std::shared_ptr<FSSpec> NewFSSpecForTesting(std::string_view platformPath) {
  auto spec = std::make_shared<FSSpec>();
  FSSpecFromPlatformPath(platformPath, spec.get());
  return spec;
}

}  // namespace platform
