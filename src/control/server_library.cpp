/*
 * Binds the libmicrohttpd functions the endpoint calls into one table of pointers at run time. The
 * table is built on first use and its outcome, good or bad, stays for the life of the process.
 * load_server_library reports that outcome, and mhd hands out the same table afterwards.
 */
#include "control/server_library.h"

#include <string>

#include "base/library.h"

namespace shell::control {
namespace {

const Result<Mhd>& load_mhd() {
  // A function-local static is initialised once even when threads race here. A failure is stored
  // too, so later calls return the same error without another attempt.
  static const Result<Mhd> loaded = []() -> Result<Mhd> {
    constexpr const char* kLibrary = "libmicrohttpd.so.12";
    Mhd mhd;
    std::string error;
    // The && chain stops at the first name that does not bind, so no later call can touch `error`.
    const bool bound =
        bind_function(mhd.start_daemon, kLibrary, "MHD_start_daemon", error) &&
        bind_function(mhd.stop_daemon, kLibrary, "MHD_stop_daemon", error) &&
        bind_function(mhd.quiesce_daemon, kLibrary, "MHD_quiesce_daemon", error) &&
        bind_function(mhd.get_connection_values, kLibrary, "MHD_get_connection_values", error) &&
        bind_function(mhd.get_connection_info, kLibrary, "MHD_get_connection_info", error) &&
        bind_function(mhd.create_response_from_buffer, kLibrary, "MHD_create_response_from_buffer", error) &&
        bind_function(mhd.add_response_header, kLibrary, "MHD_add_response_header", error) &&
        bind_function(mhd.queue_response, kLibrary, "MHD_queue_response", error) &&
        bind_function(mhd.destroy_response, kLibrary, "MHD_destroy_response", error) &&
        bind_function(mhd.suspend_connection, kLibrary, "MHD_suspend_connection", error) &&
        bind_function(mhd.resume_connection, kLibrary, "MHD_resume_connection", error);
    if (!bound) return fail(error);
    return mhd;
  }();
  return loaded;
}

}  // namespace

Result<> load_server_library() {
  if (const auto& loaded = load_mhd(); !loaded) return fail(loaded.error());
  return {};
}

const Mhd& mhd() { return *load_mhd(); }

}  // namespace shell::control
