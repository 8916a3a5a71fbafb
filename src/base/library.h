#pragma once
// Libraries that only some runs need (libcurl for the network, libmicrohttpd for the control
// endpoint, with the TLS and directory libraries they bring) are loaded on first use instead of
// with the program: a run that never needs them never maps them. Their functions are reached
// through tables of pointers whose types come from the libraries' own headers, so a mismatch
// fails to compile.

#include "base/result.h"

namespace shell {

// The named function of a shared library (by its soname, "libcurl.so.4"), loading the library
// the first time; it stays loaded for the rest of the run. Fails with the loader's reason.
Result<void*> library_function(const char* soname, const char* name);

// Fills `slot` with the named function; false (with `error` set) when it is missing.
template <typename F>
bool bind_function(F& slot, const char* soname, const char* name, std::string& error) {
  auto found = library_function(soname, name);
  if (!found) {
    if (error.empty()) error = found.error();
    return false;
  }
  slot = reinterpret_cast<F>(*found);
  return true;
}

}  // namespace shell
