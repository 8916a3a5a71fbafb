#include "platform/engine/scheme.h"

#include <libsoup/soup.h>

#include <memory>

#include "base/gobject.h"
#include "platform/engine/file_stream.h"

namespace shell::platform {
namespace {

// The body of an answer: the file it names, streamed, or the bytes it carries.
GRef<GInputStream> body_stream(SchemeResponse& response, gint64& size) {
  if (response.file) {
    size = static_cast<gint64>(response.file->length);
    return GRef<GInputStream>::adopt(new_file_range_stream(std::move(*response.file)));
  }
  // The body moves into GBytes without a copy; GLib frees it with the string.
  auto* body = new std::string(std::move(response.body));
  const GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  return GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  gint64 size = 0;
  const GRef<GInputStream> stream = body_stream(response, size);
  GRef<WebKitURISchemeResponse> answer =
      GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
  // Without a phrase of its own the engine gives the status its standard one ("Not Found").
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void on_request(WebKitURISchemeRequest* raw, gpointer data) {
  auto* route = static_cast<SchemeRoute*>(data);
  SchemeRequest request;
  const char* method = webkit_uri_scheme_request_get_http_method(raw);
  request.method = method ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(raw);
  request.path = path ? path : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw)) {
    if (const char* range = soup_message_headers_get_one(headers, "Range")) request.range = range;
    if (const char* if_range = soup_message_headers_get_one(headers, "If-Range")) request.if_range = if_range;
  }
  auto held = GRef<WebKitURISchemeRequest>::ref(raw);
  route->workers.spawn([route, request = std::move(request), held = std::move(held)]() mutable {
    // Shared so that the task stays copyable; an open file makes the response move-only.
    auto response = std::make_shared<SchemeResponse>(route->handler(request));
    route->main.post([held = std::move(held), response = std::move(response)]() mutable {
      finish(held.get(), std::move(*response));
    });
  });
}

}  // namespace

void SchemeRoute::register_on(WebKitWebContext* context) {
  if (scheme.empty() || !handler) return;
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The application's pages are a secure context and may use fetch() on their own scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  serve_media_on(context);
}

}  // namespace shell::platform
