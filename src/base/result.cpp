/*
 * Turns failure kinds into the codes and texts that pages get. A kind without a code falls back to
 * a general one, but its text goes out without a prefix.
 */
#include "base/result.h"

namespace shell {

std::string_view error_code(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return {};
    case ErrorKind::NotAllowed: return "not_allowed";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::PermissionDenied: return "permission_denied";
    case ErrorKind::Off: return "off";
    case ErrorKind::SignedOut: return "signed_out";
    case ErrorKind::Network: return "network";
    case ErrorKind::Install: return "install";
  }
  // The switch has no default, so compilers can warn when a new kind lacks a case.
  return {};
}

std::string_view page_code(ErrorKind kind) {
  if (kind == ErrorKind::Other) return kUncodedPageCode;
  return error_code(kind);
}

std::string page_text(const Error& error) {
  const std::string_view code = error_code(error.kind);
  if (code.empty()) return error.text;
  return std::string(code) + ": " + error.text;
}

}  // namespace shell
