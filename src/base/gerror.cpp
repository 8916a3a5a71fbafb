/*
 * Builds an Error from a GError, using the fallback text when the error is null or its message is
 * empty.
 */
#include "base/gerror.h"

#include <string>

namespace shell {

Error from_gerror(const GError* error, std::string_view what, std::string_view no_error, ErrorKind kind) {
  const std::string_view message = error && error->message && *error->message ? error->message : no_error;
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += message;
  return Error{kind, std::move(text)};
}

}  // namespace shell
