// The Process Manager's view of the File Manager's FSSpec.
#include "process/FileRecord.h"

#include <Carbon/Files.h>

#include <cstring>

#include "files/FileRefs.h"

namespace platform {

std::string FSSpecHostPath(const FSSpec* spec) {
  if (spec == nullptr) return std::string();
  return FSSpecHostPath(*spec);
}

bool FSSpecFromPlatformPath(std::string_view platformPath, FSSpec* spec) {
  if (spec == nullptr || platformPath.empty() || platformPath.front() != '/' ||
      platformPath.size() >= sizeof spec->path) {
    return false;
  }
  if (MakeFSSpec(platformPath, spec) == noErr) return true;
  // A file that is not there (yet) still gets an FSSpec that names it,
  // so that launching it can report that it is missing.
  FSSpec named{};
  named.vRefNum = kFSSystemVolumeRefNum;
  std::string_view name = platformPath.substr(platformPath.rfind('/') + 1);
  size_t nameLength = std::min<size_t>(name.size(), sizeof named.name - 1);
  named.name[0] = static_cast<unsigned char>(nameLength);
  std::memcpy(named.name + 1, name.data(), nameLength);
  std::memcpy(named.path, platformPath.data(), platformPath.size());
  *spec = named;
  return true;
}

std::shared_ptr<FSSpec> NewFSSpecForTesting(std::string_view platformPath) {
  auto spec = std::make_shared<FSSpec>();
  FSSpecFromPlatformPath(platformPath, spec.get());
  return spec;
}

}  // namespace platform
