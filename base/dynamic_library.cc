#include "base/dynamic_library.h"

#include <dlfcn.h>

namespace qm {

namespace {

std::string lastLoaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::open(const std::string& soname) {
  // Bind every function now, as the program's own libraries are: a missing
  // symbol shows here rather than as a crash in the middle of a call.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Error::make("couldn't load " + soname + ": " + lastLoaderError());
  return DynamicLibrary(soname, handle);
}

Result<void*> DynamicLibrary::lookup(const char* symbol) const {
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (address == nullptr) {
    return Error::make(name_ + " has no function " + symbol + ": " + lastLoaderError());
  }
  return address;
}

}  // namespace qm
