// The bundle object behind CFBundleRef, shared by the parts of the bundle
// code (registry and Info.plist, executable loading, localized strings).
#pragma once

#include <CoreFoundation/CFBundle.h>

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "base/Object.h"
#include "base/Owner.h"

namespace platform {

// Owns one dlopen handle.
using LibraryHandle = UniquePtr<void, dlclose>;

// One bundle directory. Everything but the load state is fixed at creation,
// so only loading and unloading take the object's lock.
struct BundleObject : CFObject {
  static CFTypeID TypeID();

  BundleObject(std::string host, std::string url, bool contents, CFDictionaryRef info);
  ~BundleObject() override;
  std::string Describe() const override;

  // Where the item lies: under Contents/ for a bundle that has that folder,
  // at the top for a flat one. name is relative ("Resources", "Info.plist").
  std::string HostItemPath(const std::string& name) const;
  std::string URLItemPath(const std::string& name) const;
  // The executable's file name: "CFBundleExecutable", else the directory's
  // name without its extension.
  std::string ExecutableName() const;

  const std::string hostPath;  // the directory on this machine
  const std::string urlPath;   // the path its URLs carry (a platform path when under the system root)
  const bool hasContents;      // laid out with a Contents folder
  const CFDictionaryRef info;  // owned; never null

  std::mutex loadMutex;
  long loadCount = 0;  // loads not yet given back
  LibraryHandle library;
};

// The bundle behind a ref, or null when the ref is not a bundle.
BundleObject* GetBundle(CFBundleRef bundle);

}  // namespace platform
