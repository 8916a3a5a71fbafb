#include "protocol/site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/url.h"
#include "base/build_settings.h"
#include "protocol/account_page.h"

namespace shell {
namespace {

constexpr std::string_view kAccountPage = "/.shell/account.html";

bool stat_follow(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat_follow(path, st) && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return stat_follow(path, st) && S_ISREG(st.st_mode);
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar);
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

Site::Site(std::string root, const HeaderList& configured_headers) : m_root(std::move(root)) {
  for (const auto& [name, value] : configured_headers) {
    if (is_valid_header_name(name) && is_valid_header_value(value)) m_headers.emplace_back(name, value);
  }
}

std::optional<std::string> Site::resolve(std::string_view request_path) const {
  auto decoded = percent_decode(request_path);
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  std::string_view rel = *decoded;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string text(rel);
  if (text.empty() || text.back() == '/') text += "index.html";
  if (text.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return std::nullopt;
  const PathParts parts = split_path(text);
  if (parts.leading_dot) return std::nullopt;
  // Built in one pass: a path of millions of segments must not be copied once per segment.
  std::string path = m_root;
  path.reserve(m_root.size() + text.size() + 1);
  for (std::string_view name : parts.names) {
    if (name == "..") return std::nullopt;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
  }
  if (is_dir(path)) path = path_join(path, "index.html");
  if (!is_file(path)) return std::nullopt;
  return path;
}

namespace {

// A resolved file, opened, with the stamp it has now.
struct OpenFile {
  UniqueFd fd;
  FileStamp stamp;
};

// The path was a regular file when resolved; it may have been swapped since: nothing then.
std::optional<OpenFile> open_resolved(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  const auto stamp = fd ? file_stamp(fd.get()) : std::nullopt;
  if (!stamp || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return OpenFile{std::move(fd), *stamp};
}

// An answer's body: bytes read on the spot, or a stream from the open file.
struct Body {
  std::string bytes;
  std::optional<FileBody> file;
};

// The body of the chosen range (or of the whole file): read on the spot when it is small, else
// streamed from the open file. Nothing when reading fails.
std::optional<Body> range_body(OpenFile& file, const RangeChoice& range) {
  if (range.kind == RangeChoice::Kind::Whole && file.stamp.size <= kInlineBodyLimit) {
    // Read to the end rather than by the size: files of /proc and the like report none.
    auto bytes = read_all(file.fd.get());
    if (!bytes) return std::nullopt;
    return Body{std::move(*bytes), std::nullopt};
  }
  const std::uint64_t first = range.kind == RangeChoice::Kind::Part ? range.first : 0;
  const std::uint64_t length = range.kind == RangeChoice::Kind::Part ? range.length : file.stamp.size;
  if (length > kInlineBodyLimit) {
    return Body{std::string(), FileBody{std::move(file.fd), first, length, file.stamp}};
  }
  std::string bytes(length, '\0');
  const ssize_t n = ::pread(file.fd.get(), bytes.data(), length, static_cast<off_t>(first));
  if (n < 0 || static_cast<std::uint64_t>(n) != length) return std::nullopt;
  return Body{std::move(bytes), std::nullopt};
}

// The size of the body, which libraries read to size their reads and show progress; for HEAD, the
// size that GET would have.
void add_length(SchemeResponse& response, std::uint64_t length) {
  response.headers.emplace_back("Content-Length", std::to_string(length));
}

// What every answer with a file's content says about it, after the configured headers.
// `length` is the body's, or for HEAD what GET's would be.
void add_file_headers(SchemeResponse& response, const std::string& path, const RangeChoice& range, std::uint64_t size,
                      std::uint64_t length) {
  response.headers.emplace_back("Content-Type", std::string(content_type_for(*path_file_name(path))));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (range.kind == RangeChoice::Kind::Part) {
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.first + range.length - 1) + "/" +
                                                       std::to_string(size));
  }
  add_length(response, length);
}

}  // namespace

SchemeResponse Site::respond(const SchemeRequest& request) const {
  SchemeResponse response;
  response.headers = m_headers;
  const std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);

  if (path == kAccountPage) {
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.body = account_page();
    add_length(response, response.body.size());
    return response;
  }
  const auto resolved = resolve(path);
  if (!resolved) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "Not found";
    add_length(response, response.body.size());
    return response;
  }
  auto file = open_resolved(*resolved);
  if (!file) {
    response.status = 500;
    add_length(response, 0);
    return response;
  }

  // Only GET has ranges. The shell gives no validators, so an If-Range can never match and asks
  // for the whole file.
  RangeChoice range;
  if (request.method == "GET" && request.range && !request.if_range)
    range = choose_range(*request.range, file->stamp.size);
  if (range.kind == RangeChoice::Kind::Unsatisfiable) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file->stamp.size));
    add_length(response, 0);
    return response;
  }
  // A file that reports no size (as those of /proc do) is read to its end: its body says its length.
  std::uint64_t length = file->stamp.size;
  if (request.method != "HEAD") {
    auto body = range_body(*file, range);
    if (!body) {
      response.status = 500;
      add_length(response, 0);
      return response;
    }
    response.body = std::move(body->bytes);
    response.file = std::move(body->file);
    length = response.file ? response.file->length : response.body.size();
  }
  add_file_headers(response, *resolved, range, file->stamp.size, length);
  return response;
}

MediaFile Site::open(std::string_view request_path) const {
  const std::string_view path = request_path.empty() ? std::string_view("/") : request_path;
  if (path == kAccountPage) return {};
  const auto resolved = resolve(path);
  if (!resolved) return {};
  auto file = open_resolved(*resolved);
  if (!file) return {500};
  const std::uint64_t size = file->stamp.size;
  return {200, FileBody{std::move(file->fd), 0, size, file->stamp}};
}

namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

// A run of decimal digits; numbers past 2^64 - 1 saturate there (they lie past any file's end).
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, err] = std::from_chars(text.data(), end, value);  // unsigned: no sign taken
  if (stop != end || err == std::errc::invalid_argument) return std::nullopt;
  return err == std::errc::result_out_of_range ? UINT64_MAX : value;
}

// One range-spec: "first-", "first-last" or "-suffix". Nothing when it is malformed or reversed.
struct RangeSpec {
  std::optional<std::uint64_t> first, last, suffix;
};
std::optional<RangeSpec> parse_range_spec(std::string_view spec) {
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  RangeSpec out;
  if (dash == 0) {
    out.suffix = parse_digits(spec.substr(1));
    if (!out.suffix) return std::nullopt;
    return out;
  }
  out.first = parse_digits(spec.substr(0, dash));
  if (!out.first) return std::nullopt;
  if (dash + 1 < spec.size()) {
    out.last = parse_digits(spec.substr(dash + 1));
    if (!out.last || *out.last < *out.first) return std::nullopt;
  }
  return out;
}

}  // namespace

RangeChoice choose_range(std::string_view header, std::uint64_t size) {
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos || ascii_lower(header.substr(0, eq)) != "bytes") return {};
  std::optional<RangeSpec> only;
  int count = 0;
  std::string_view rest = header.substr(eq + 1);
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view element = trim_ows(rest.substr(0, comma));
    // Empty list elements are allowed and ignored.
    if (!element.empty()) {
      auto spec = parse_range_spec(element);
      if (!spec) return {};
      only = spec;
      ++count;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (count != 1) return {};

  if (only->suffix) {
    if (*only->suffix == 0) return {RangeChoice::Kind::Unsatisfiable};
    // The last bytes of an empty file cannot be named in a Content-Range; the (empty) whole will do.
    if (size == 0) return {};
    const std::uint64_t length = std::min(*only->suffix, size);
    return {RangeChoice::Kind::Part, size - length, length};
  }
  if (*only->first >= size) return {RangeChoice::Kind::Unsatisfiable};
  const std::uint64_t last = only->last ? std::min(*only->last, size - 1) : size - 1;
  return {RangeChoice::Kind::Part, *only->first, last - *only->first + 1};
}

std::string_view content_type_for(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = ascii_lower(file_name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"xml", "application/xml"},
      {"xsd", "application/xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      // What applications ship besides: images, tables, captions, the web app manifest, XHTML
      // documents and 3D assets, under their registered types.
      {"avif", "image/avif"},
      {"apng", "image/apng"},
      {"bmp", "image/bmp"},
      {"csv", "text/csv; charset=utf-8"},
      {"vtt", "text/vtt; charset=utf-8"},
      {"webmanifest", "application/manifest+json"},
      {"xhtml", "application/xhtml+xml"},
      {"gltf", "model/gltf+json"},
      {"glb", "model/gltf-binary"},
      {"ktx2", "image/ktx2"},
      // Media, so that audio and video elements play the application's own files.
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"oga", "audio/ogg"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"flac", "audio/flac"},
      {"weba", "audio/webm"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"ogv", "video/ogg"},
      {"webm", "video/webm"},
  };
  for (const auto& [e, type] : table) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string app_origin() { return std::string(build::scheme) + "://localhost"; }

Result<std::string> app_url(std::string_view relative) {
  // Callers give paths. resolve_url refuses whatever names a scheme or a host; the result is
  // checked to be on the origin all the same.
  const std::string origin = app_origin();
  auto url = resolve_url(origin + "/", relative);
  if (!url || !is_url_of_origin(*url, origin)) return fail("start url");
  return std::move(*url);
}

}  // namespace shell
