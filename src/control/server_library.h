#pragma once
// libmicrohttpd, loaded when the hub first starts the endpoint (base/library.h): a run that never
// starts it never loads the server, nor the TLS libraries it brings. Inside the control module
// only: it names the server library's types.

#include <sys/socket.h>
#include <microhttpd.h>

#include "base/result.h"

namespace shell::control {

// The server library's functions the endpoint calls.
struct Mhd {
  decltype(&MHD_start_daemon) start_daemon = nullptr;
  decltype(&MHD_stop_daemon) stop_daemon = nullptr;
  decltype(&MHD_quiesce_daemon) quiesce_daemon = nullptr;
  decltype(&MHD_get_connection_values) get_connection_values = nullptr;
  decltype(&MHD_get_connection_info) get_connection_info = nullptr;
  decltype(&MHD_create_response_from_buffer) create_response_from_buffer = nullptr;
  decltype(&MHD_add_response_header) add_response_header = nullptr;
  decltype(&MHD_queue_response) queue_response = nullptr;
  decltype(&MHD_destroy_response) destroy_response = nullptr;
  decltype(&MHD_suspend_connection) suspend_connection = nullptr;
  decltype(&MHD_resume_connection) resume_connection = nullptr;
};

// Loads libmicrohttpd once; the reason when it cannot be loaded. Every endpoint is made after it
// succeeded.
Result<> load_server_library();

// Only once load_server_library() succeeded.
const Mhd& mhd();

}  // namespace shell::control
