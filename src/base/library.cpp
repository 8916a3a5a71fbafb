/*
 * Opens shared libraries on demand and looks up functions in them, keeping the handles in one map
 * for the whole process, with a mutex held through both steps.
 */
#include "base/library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace shell {

Result<void*> library_function(const char* soname, const char* name) {
  static std::mutex mutex;
  static std::map<std::string, void*> loaded;
  std::lock_guard lock(mutex);
  // A failed load leaves a null entry here, so the next call tries again.
  void*& handle = loaded[soname];
  if (!handle) {
    handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return fail(std::string("cannot load ") + soname + (why ? std::string(": ") + why : std::string()));
    }
  }
  ::dlerror();
  void* function = ::dlsym(handle, name);
  if (!function) return fail(std::string(name) + " is missing from " + soname);
  return function;
}

}  // namespace shell
