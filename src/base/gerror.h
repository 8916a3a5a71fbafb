#pragma once
// A GLib call's failure as the shell's own: one wording for every place that hands a GError on.

#include <glib.h>

#include <string_view>

#include "base/result.h"

namespace shell {

// "<what>: <the error's message>", or the message alone when `what` is empty. A call that failed
// without setting its error has `no_error` in place of the message.
Error from_gerror(const GError* error, std::string_view what = {}, std::string_view no_error = "unknown error",
                  ErrorKind kind = ErrorKind::Other);

}  // namespace shell
