// The shell's side of the command transport. Calls arrive as user messages from the web process
// extension on the web view of the calling window, so the caller's label is known for certain;
// only windows built with command access listen for them.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>

#include "base/text.h"
#include "platform/impl.h"

namespace shell::platform {
namespace {

struct Listener {
  Application::Impl* impl;
  std::string label;
};

// Bytes from the page: a memory file that the sender can no longer change or shrink.
Result<Blob> adopt_bytes(WebKitUserMessage* message, guint64 size) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!fds || g_unix_fd_list_get_length(fds) != 1) return fail("expected raw bytes");
  UniqueFd fd(g_unix_fd_list_get(fds, 0, nullptr));
  const int seals = fd ? fcntl(fd.get(), F_GET_SEALS) : -1;
  struct stat st {};
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) != (F_SEAL_SHRINK | F_SEAL_WRITE) ||
      fstat(fd.get(), &st) != 0 || static_cast<guint64>(st.st_size) != size) {
    return fail("expected raw bytes");
  }
  return Blob::adopt(std::move(fd), size);
}

void send_reply(WebKitUserMessage* message, Reply reply) {
  WebKitUserMessage* answer = nullptr;
  if (!reply) {
    answer = webkit_user_message_new("error", g_variant_new_string(utf8_lossy(reply.error()).c_str()));
  } else if (auto* json = std::get_if<Json>(&*reply)) {
    answer = webkit_user_message_new("ok", g_variant_new_string(to_json_text(*json).c_str()));
  } else {
    const Blob& blob = std::get<Blob>(*reply);
    GUnixFDList* fds = g_unix_fd_list_new();
    if (blob.fd() >= 0) g_unix_fd_list_append(fds, blob.fd(), nullptr);  // duplicates the descriptor
    answer = webkit_user_message_new_with_fd_list("bytes", g_variant_new_uint64(blob.size()), fds);
  }
  webkit_user_message_send_reply(message, answer);
}

gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* listener = static_cast<Listener*>(data);
  Application::Impl* impl = listener->impl;
  auto held = GRef<WebKitUserMessage>::ref(message);
  Responder respond([impl, held](Reply reply) mutable {
    auto deliver = [held, reply = std::move(reply)]() mutable { send_reply(held.get(), std::move(reply)); };
    if (impl->self->is_current()) deliver();
    else impl->self->post(std::move(deliver));
  });

  Invocation call;
  call.command = webkit_user_message_get_name(message);
  call.window = listener->label;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(msst)"))) {
    respond(fail("malformed call"));
    return TRUE;
  }
  const gchar* json = nullptr;
  const gchar* headers = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(m&s&st)", &json, &headers, &size);

  if (headers && *headers) {
    if (auto parsed = parse_json(headers); parsed && parsed->value.is_object()) {
      for (const auto& [name, value] : parsed->value.items()) {
        if (value.is_string()) call.headers[ascii_lower(name)] = value.get<std::string>();
      }
    }
  }
  if (webkit_user_message_get_fd_list(message)) {
    auto bytes = adopt_bytes(message, size);
    if (!bytes) {
      respond(std::move(bytes).take_error());
      return TRUE;
    }
    call.raw = std::move(*bytes);
  } else if (json) {
    auto doc = parse_json(json);
    if (!doc) {
      respond(fail("invalid args for command `" + call.command + "`: " + doc.error()));
      return TRUE;
    }
    call.args = std::move(*doc);
  }
  const std::string name = call.command;
  if (!impl->command_handler || !impl->command_handler(std::move(call), respond)) {
    respond(fail("Command " + name + " not found"));
  }
  return TRUE;
}

}  // namespace

void Application::Impl::connect_commands(Window& w) {
  g_signal_connect_data(w.view, "user-message-received", G_CALLBACK(on_message), new Listener{this, w.label},
                        [](gpointer p, GClosure*) { delete static_cast<Listener*>(p); }, GConnectFlags(0));
}

}  // namespace shell::platform
