// Shared libraries loaded when first needed rather than at program start.
// quillmoor-agent is also the checker that PAM runs as root on every sudo,
// so its start-up must stay short: the libraries only some commands use
// (the session manager's bus library, the QR encoder) are loaded by those
// commands, not by the dynamic loader before main.
#pragma once

#include <string>

#include "base/error.h"

namespace qm {

// A library opened by its versioned file name ("libfoo.so.1"), searched for
// where the dynamic loader searches for a program's own libraries. It is
// never closed: functions taken from it stay callable for the life of the
// process.
class DynamicLibrary {
 public:
  static Result<DynamicLibrary> open(const std::string& soname);

  const std::string& name() const { return name_; }

  // Points `fn` at the library's function `symbol`; an error names both
  // when the library has no such function.
  template <typename F>
  Status bind(F*& fn, const char* symbol) const {
    Result<void*> address = lookup(symbol);
    if (!address) return address.error();
    fn = reinterpret_cast<F*>(*address);
    return ok();
  }

 private:
  DynamicLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  Result<void*> lookup(const char* symbol) const;

  std::string name_;
  void* handle_;
};

}  // namespace qm
