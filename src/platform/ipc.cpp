// The shell's side of the command transport. Calls arrive as user messages from the web process
// extension on the web view of the calling window, so the caller's label is known for certain;
// only windows built with command access listen for them.

#include "platform/ipc.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>

#include "base/gobject.h"
#include "base/result.h"
#include "base/text.h"
#include "base/transport.h"
#include "platform/wire.h"

namespace shell::platform {
namespace {

// One page's calls, on the main thread: how many are under way (received and not yet answered),
// and the answers whose bytes count against a budget of answers in flight (the cloud's) that it
// has been sent and has not yet said it took. Those stay here until it has, so that they count
// until the page has the bytes, not only until the engine has taken the message. Other answers
// with bytes (a file read) hold no budget: the page is asked for no word about them.
struct PageCalls {
  std::size_t under_way = 0;
  unsigned process = 0;  // which of the page's web processes: one more after each that ended
  guint64 last_ticket = 0;
  std::map<guint64, Blob> untaken;
};

struct Listener {
  CommandTransport* transport;
  std::string label;
  std::shared_ptr<PageCalls> calls = std::make_shared<PageCalls>();
  OwnDocumentCheck own;  // whether the view's document is of the application's origin
};

// Bytes from the page: a memory file that the sender can no longer change or shrink; no file for
// no bytes.
Result<Blob> adopt_bytes(WebKitUserMessage* message, guint64 size) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (size == 0) return Blob{};
  if (!fds || g_unix_fd_list_get_length(fds) != 1) return fail("expected raw bytes");
  GError* raw_error = nullptr;
  UniqueFd fd(g_unix_fd_list_get(fds, 0, &raw_error));  // a duplicate, which may find no descriptor left
  const GErrorPtr error(raw_error);
  if (!fd) return fail("the bytes could not be taken: " + std::string(error ? error->message : "no descriptor"));
  const int seals = fd ? fcntl(fd.get(), F_GET_SEALS) : -1;
  struct stat st {};
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) != (F_SEAL_SHRINK | F_SEAL_WRITE) ||
      fstat(fd.get(), &st) != 0 || static_cast<guint64>(st.st_size) != size) {
    return fail("expected raw bytes");
  }
  return Blob::adopt(std::move(fd), size);
}

// A failure as the page gets it: the code, and the whole text.
WebKitUserMessage* error_message(const Error& error) {
  return webkit_user_message_new(wire::kError.name, g_variant_new(wire::kError.type, page_code(error.kind).data(),
                                                                  utf8_lossy(page_text(error)).c_str()));
}

// Answers the call `message` that web process `process` of the page sent.
void send_reply(WebKitUserMessage* message, Reply reply, PageCalls& calls, unsigned process) {
  WebKitUserMessage* answer = nullptr;
  if (!reply) {
    answer = error_message(reply.failure());
  } else if (auto* json = std::get_if<Json>(&*reply)) {
    answer = webkit_user_message_new(wire::kOk.name, g_variant_new_string(to_json_text(*json).c_str()));  // kOk.type
  } else {
    const Blob& blob = std::get<Blob>(*reply);
    // The message takes its own reference to the list, which closes its copy of the descriptor
    // when the message is gone.
    const auto fds = GRef<GUnixFDList>::adopt(g_unix_fd_list_new());
    GError* raw_error = nullptr;
    if (blob.fd() >= 0 && g_unix_fd_list_append(fds.get(), blob.fd(), &raw_error) < 0) {  // duplicates it
      const GErrorPtr error(raw_error);
      webkit_user_message_send_reply(
          message, error_message(fail("the answer could not be handed to the page: " + std::string(error->message))));
      return;
    }
    // A process that has ended takes nothing: its answer is not kept for it.
    const guint64 ticket = blob.holds_budget() && blob.fd() >= 0 && process == calls.process ? ++calls.last_ticket : 0;
    if (ticket != 0) calls.untaken.emplace(ticket, blob);
    // Workaround: the engine says nothing when it swaps a page's web process for another on a
    // navigation (web-process-terminated is only for processes that ended), so answers that process
    // never took would stay. A page has at most so many calls under way; more untaken answers than
    // that are of such a process, and the oldest are let go.
    while (calls.untaken.size() > max_calls_under_way()) calls.untaken.erase(calls.untaken.begin());
    const auto size = static_cast<guint64>(blob.size());
    answer = blob.head() > 0
                 ? webkit_user_message_new_with_fd_list(
                       wire::kFrame.name,
                       g_variant_new(wire::kFrame.type, size, static_cast<guint64>(blob.head()), ticket), fds.get())
                 : webkit_user_message_new_with_fd_list(wire::kBytes.name,
                                                        g_variant_new(wire::kBytes.type, size, ticket), fds.get());
  }
  webkit_user_message_send_reply(message, answer);
}

// Arguments up to this size are decoded at once on the main thread; larger ones on a worker, so
// a page cannot freeze every window by sending a huge one.
constexpr gsize kDecodeInline = 64 * 1024;
constexpr gsize kMaxHeaders = 64 * 1024;

// Decodes the JSON argument into the call; false (with the call answered) when it is invalid.
bool decode_args(Invocation& call, std::string_view json, const Responder& respond) {
  auto doc = parse_json(json);
  if (!doc) {
    respond(fail("invalid args for command `" + call.command + "`: " + doc.error()));
    return false;
  }
  call.args = std::move(*doc);
  return true;
}

void dispatch(CommandTransport* transport, Invocation call, const Responder& respond) {
  const std::string name = call.command;
  if (!transport->handler || !transport->handler(std::move(call), respond)) {
    respond(fail("Command " + name + " not found"));
  }
}

// Answers travel back to the page from the main thread, whichever thread gave them.
Responder on_main_thread(MainThread& main, std::function<void(Reply)> deliver) {
  return Responder([&main, deliver = std::move(deliver)](Reply reply) mutable {
    if (main.is_current()) return deliver(std::move(reply));
    // Moved, not copied: the message it holds must go on the main thread, not here.
    main.post([deliver = std::move(deliver), reply = std::move(reply)]() mutable { deliver(std::move(reply)); });
  });
}

// Calls of one command that the page sent together, each with its JSON argument: every call is
// dispatched as if it had come alone, and the answers go back together, in order, once all are in.
void dispatch_batch(CommandTransport* transport, const Listener& listener, WebKitUserMessage* message,
                    GVariant* params) {
  struct Batch {
    GRef<WebKitUserMessage> message;
    std::shared_ptr<PageCalls> calls;
    struct Answer {
      bool ok = false;
      std::string code;  // the failure's, for the page
      std::string text;  // the JSON value, or the failure's text
    };
    std::vector<Answer> answers;
    std::size_t left = 0;

    void answer_page() {
      --calls->under_way;
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE(wire::kBatchAnswers.type));
      for (const Answer& a : answers) {
        g_variant_builder_add(&out, wire::kBatchAnswer, a.ok, a.code.c_str(), a.text.c_str());
      }
      webkit_user_message_send_reply(message.get(),
                                     webkit_user_message_new(wire::kBatchAnswers.name, g_variant_builder_end(&out)));
    }
  };
  const gchar* command = nullptr;
  GVariantIter* args = nullptr;
  g_variant_get(params, "(&sas)", &command, &args);  // wire::kBatch
  auto batch = std::make_shared<Batch>();
  batch->message = GRef<WebKitUserMessage>::ref(message);
  batch->calls = listener.calls;
  ++batch->calls->under_way;
  batch->left = g_variant_iter_n_children(args);
  batch->answers.resize(batch->left);
  if (batch->left == 0) batch->answer_page();
  const gchar* json = nullptr;
  for (std::size_t i = 0; g_variant_iter_loop(args, "&s", &json); ++i) {
    const Responder respond = on_main_thread(transport->main, [batch, i](Reply reply) {
      if (!reply) {
        const Error& error = reply.failure();
        batch->answers[i] = {false, std::string(page_code(error.kind)), utf8_lossy(page_text(error))};
      } else if (auto* value = std::get_if<Json>(&*reply)) {
        batch->answers[i] = {true, "", to_json_text(*value)};
      } else {
        batch->answers[i] = {false, std::string(kUncodedPageCode), "the shell's answer could not be read"};
      }
      if (--batch->left == 0) batch->answer_page();
    });
    Invocation call;
    call.command = command;
    call.window = listener.label;
    if (std::strlen(json) > kDecodeInline) {
      respond(fail("invalid args for command `" + call.command + "`: larger than 64 KiB in a batch"));
    } else if (decode_args(call, json, respond)) {
      dispatch(transport, std::move(call), respond);
    }
  }
  g_variant_iter_free(args);
}

// The call's headers: a JSON object of texts (names in lower case); anything else in it is
// ignored. Fails when there are too many to read.
Result<> read_headers(Invocation& call, const gchar* headers) {
  const gsize size = headers ? std::strlen(headers) : 0;
  if (size > kMaxHeaders) return fail("invalid headers for command `" + call.command + "`: larger than 64 KiB");
  if (size == 0) return {};
  if (auto parsed = parse_json(headers); parsed && parsed->value.is_object()) {
    for (const auto& [name, value] : parsed->value.items()) {
      if (value.is_string()) call.headers[ascii_lower(name)] = value.get<std::string>();
    }
  }
  return {};
}

// Decodes the call's JSON argument and dispatches the call: at once for a small argument, after
// a worker decoded it for a large one.
void decode_and_dispatch(CommandTransport* transport, Invocation call, GVariant* json_text, const Responder& respond) {
  gsize length = 0;
  const gchar* json = g_variant_get_string(json_text, &length);
  if (length > kMaxJsonArgument) {
    respond(fail("invalid args for command `" + call.command + "`: " + std::string(kJsonArgumentTooLarge)));
    return;
  }
  if (length <= kDecodeInline) {
    if (decode_args(call, std::string_view(json, length), respond)) dispatch(transport, std::move(call), respond);
    return;
  }
  // The text stays in the message's parameters, which are immutable and may be read from any
  // thread; the decoded call comes back to the main thread to be dispatched.
  auto pending = std::make_shared<Invocation>(std::move(call));
  auto text = std::shared_ptr<GVariant>(g_variant_ref(json_text), GFreeWith<g_variant_unref>());
  transport->decode_workers.spawn([transport, pending, text, respond] {
    gsize n = 0;
    const gchar* json = g_variant_get_string(text.get(), &n);
    if (!decode_args(*pending, std::string_view(json, n), respond)) return;
    transport->main.post([transport, pending, respond] { dispatch(transport, std::move(*pending), respond); });
  });
}

// One call of the command `call.command`, its parameters of the wire's call type: headers, then
// the bytes beside it or its JSON argument (or none), then the handler.
void take_call(CommandTransport* transport, Invocation call, WebKitUserMessage* message, GVariant* params,
               const Responder& respond) {
  // Member by member (wire::kCallType, checked by the caller): a format string would be read
  // again for every call.
  const GVariantPtr json_maybe(g_variant_get_child_value(params, 0));
  const GVariantPtr json_text(g_variant_get_maybe(json_maybe.get()));  // null when the page sent no argument
  const GVariantPtr headers_text(g_variant_get_child_value(params, 1));
  const gchar* headers = g_variant_get_string(headers_text.get(), nullptr);
  const GVariantPtr size_value(g_variant_get_child_value(params, 2));
  const guint64 size = g_variant_get_uint64(size_value.get());
  const GVariantPtr has_bytes_value(g_variant_get_child_value(params, 3));
  const bool has_bytes = g_variant_get_boolean(has_bytes_value.get());

  if (auto read = read_headers(call, headers); !read) return respond(std::move(read).take_error());
  if (has_bytes) {
    auto bytes = adopt_bytes(message, size);
    if (!bytes) return respond(std::move(bytes).take_error());
    call.raw = std::move(*bytes);
  } else if (json_text) {
    return decode_and_dispatch(transport, std::move(call), json_text.get(), respond);
  }
  dispatch(transport, std::move(call), respond);
}

// A responder that answers `message` once, from the main thread, and counts the call as under
// way until then.
Responder answer_to(const Listener& listener, WebKitUserMessage* message) {
  auto held = GRef<WebKitUserMessage>::ref(message);
  const auto calls = listener.calls;
  ++calls->under_way;
  return on_main_thread(listener.transport->main, [held, calls, process = calls->process](Reply reply) {
    --calls->under_way;
    send_reply(held.get(), std::move(reply), *calls, process);
  });
}

gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* listener = static_cast<Listener*>(data);
  CommandTransport* transport = listener->transport;
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* name = webkit_user_message_get_name(message);
  if (wire::is(name, params, wire::kTaken)) {
    listener->calls->untaken.erase(g_variant_get_uint64(params));
    return TRUE;
  }
  // The window may show a document that is not the application's own (it navigated to one);
  // whatever sent this, that document must not reach the shell.
  const gchar* uri = webkit_web_view_get_uri(view);
  const bool own = uri && listener->own(uri, transport->own_origin);
  if (own && wire::is(name, params, wire::kBatch)) {
    dispatch_batch(transport, *listener, message, params);
    return TRUE;
  }
  // The web process bounds each page's calls; this holds for one that does not. A batch of
  // answers to relayed messages is let through: the callers wait for them.
  if (listener->calls->under_way >= max_calls_under_way()) {
    webkit_user_message_send_reply(message, error_message(fail(std::string(kTooManyCalls))));
    return TRUE;
  }
  const Responder respond = answer_to(*listener, message);
  if (!own) {
    respond(fail(std::string(kCallRefused)));
  } else if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kCallType))) {
    respond(fail("malformed call"));
  } else {
    Invocation call;
    call.command = name;
    call.window = listener->label;
    take_call(transport, std::move(call), message, params, respond);
  }
  return TRUE;
}

}  // namespace

void CommandTransport::listen(WebKitWebView* view, const std::string& label) {
  auto* listener = new Listener{this, label};
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(on_message), listener,
      [](gpointer p, GClosure*) { delete static_cast<Listener*>(p); }, GConnectFlags(0));
  // A web process that ended takes no more answers: what it had not taken is let go.
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto& calls = **static_cast<std::shared_ptr<PageCalls>*>(data);
        calls.untaken.clear();
        ++calls.process;
      }),
      new std::shared_ptr<PageCalls>(listener->calls),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<PageCalls>*>(p); }, GConnectFlags(0));
}

}  // namespace shell::platform
