// Fuzzes the HTTP client's reading of an answer's head: the input is what a server (or a proxy,
// or whoever sits on the path of a plain-HTTP request) sends before the body, cut into lines at
// each "\n" as libcurl hands them over. Every head read is checked against what the callers rely
// on: a status of three digits, headers found by any case of their name, values trimmed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "net/http.h"

namespace {

using namespace shell;

[[noreturn]] void violated(const char* what, std::string_view detail = "") {
  std::fprintf(stderr, "invariant violated: %s: %s\n", what, utf8_lossy(detail).c_str());
  std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 9110, 5.6.2.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void check(const net::ResponseHead& head) {
  if (head.status < 0 || head.status > 999) violated("status out of range", std::to_string(head.status));
  for (const auto& [name, value] : head.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) violated("header name", name);
    if (!value.empty() && (is_blank(value.front()) || is_blank(value.back()))) violated("value not trimmed", value);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      violated("a line end in a value", value);
    const std::string* found = head.header(ascii_upper(name));
    if (!found) violated("header not found by another case of its name", name);
  }
  // What the body's reading makes of the length it announces.
  if (const std::string* length = head.header("content-length")) {
    if (const auto n = parse_content_length(*length)) {
      std::string_view digits = *length;
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      if (std::to_string(*n) != digits) violated("content length read as another number", *length);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  net::ResponseHead head;
  bool ended = false;
  while (!input.empty()) {
    const size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    input.remove_prefix(line.size());
    const bool status_line = line.starts_with("HTTP/");
    const std::size_t before = head.headers.size();
    net::read_head_line(head, ended, line);
    if (status_line && (!head.headers.empty() || ended)) violated("a new answer kept the last one's head", line);
    if (head.headers.size() > before + 1) violated("one line gave several headers", line);
    check(head);
  }
  return 0;
}
