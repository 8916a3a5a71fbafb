// The shell's side of the command transport. Calls arrive as user messages from the web process
// extension on the web view of the calling window, so the caller's label is known for certain;
// only windows built with command access listen for them.

#include "platform/transport/ipc.h"

#include <gio/gunixfdlist.h>

#include <map>
#include <memory>

#include "base/gerror.h"
#include "base/gobject.h"
#include "base/result.h"
#include "base/text.h"
#include "base/transport.h"
#include "platform/transport/call_decoding.h"
#include "platform/transport/wire.h"

namespace shell::platform {
namespace {

// One page's calls, on the main thread: how many are under way (received and not yet answered),
// and the answers whose bytes count against a budget of answers in flight (the cloud's) that it
// has been sent and has not yet said it took. Those stay here until it has, so that they count
// until the page has the bytes, not only until the engine has taken the message. Other answers
// with bytes (a file read) hold no budget: the page is asked for no word about them.
struct CallsFromPage {
  std::size_t under_way = 0;
  unsigned process = 0;  // which of the page's web processes: one more after each that ended
  guint64 last_ticket = 0;
  std::map<guint64, Blob> untaken;
};

struct Listener {
  CommandTransport* transport;
  std::string label;
  std::shared_ptr<CallsFromPage> calls = std::make_shared<CallsFromPage>();
  OwnDocumentCheck own;  // whether the view's document is of the application's origin
};

// An answer without bytes as the page gets it, alone or in a batch: the JSON value's text, or
// the failure's code and whole text.
struct PageAnswer {
  bool ok = false;
  std::string code;  // the failure's
  std::string text;
};
PageAnswer page_answer(const Error& error) {
  return {false, std::string(page_code(error.kind)), utf8_lossy(page_text(error))};
}
PageAnswer page_answer(const Json& value) { return {true, "", to_json_text(value)}; }

WebKitUserMessage* answer_message(const PageAnswer& answer) {
  if (answer.ok) return webkit_user_message_new(wire::kOk.name, g_variant_new(wire::kOk.type, answer.text.c_str()));
  return webkit_user_message_new(wire::kError.name,
                                 g_variant_new(wire::kError.type, answer.code.c_str(), answer.text.c_str()));
}
WebKitUserMessage* error_message(const Error& error) { return answer_message(page_answer(error)); }

// Answers the call `message` that web process `process` of the page sent.
void send_reply(WebKitUserMessage* message, Reply reply, CallsFromPage& calls, unsigned process) {
  WebKitUserMessage* answer = nullptr;
  if (!reply) {
    answer = error_message(reply.failure());
  } else if (auto* json = std::get_if<Json>(&*reply)) {
    answer = answer_message(page_answer(*json));
  } else {
    const Blob& blob = std::get<Blob>(*reply);
    // The message takes its own reference to the list, which closes its copy of the descriptor
    // when the message is gone.
    const auto fds = GRef<GUnixFDList>::adopt(g_unix_fd_list_new());
    GError* raw_error = nullptr;
    if (blob.fd() >= 0 && g_unix_fd_list_append(fds.get(), blob.fd(), &raw_error) < 0) {  // duplicates it
      const GErrorPtr error(raw_error);
      webkit_user_message_send_reply(
          message, error_message(from_gerror(error.get(), "the answer could not be handed to the page")));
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

// Decodes the JSON argument into the call; false (with the call answered) when it is invalid.
bool decode_args(Invocation& call, std::string_view json, const Responder& respond) {
  auto doc = platform::decode_args(call.command, json);
  if (!doc) {
    respond(std::move(doc).take_error());
    return false;
  }
  call.args = std::move(*doc);
  return true;
}

void dispatch(CommandTransport* transport, Invocation call, const Responder& respond) {
  const std::string name = call.command;
  if (!transport->handler || !transport->handler(std::move(call), respond)) {
    respond(fail(command_not_found(name)));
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
                    BatchMessage read) {
  struct Batch {
    GRef<WebKitUserMessage> message;
    std::shared_ptr<CallsFromPage> calls;
    std::vector<PageAnswer> answers;
    std::size_t left = 0;

    void answer_page() {
      --calls->under_way;
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE(wire::kBatchAnswers.type));
      for (const PageAnswer& a : answers) {
        g_variant_builder_add(&out, wire::kBatchAnswer, a.ok, a.code.c_str(), a.text.c_str());
      }
      webkit_user_message_send_reply(message.get(),
                                     webkit_user_message_new(wire::kBatchAnswers.name, g_variant_builder_end(&out)));
    }
  };
  auto batch = std::make_shared<Batch>();
  batch->message = GRef<WebKitUserMessage>::ref(message);
  batch->calls = listener.calls;
  ++batch->calls->under_way;
  batch->left = read.args.size();
  batch->answers.resize(batch->left);
  if (batch->left == 0) batch->answer_page();
  for (std::size_t i = 0; i < read.args.size(); ++i) {
    const Responder respond = on_main_thread(transport->main, [batch, i](Reply reply) {
      if (!reply) batch->answers[i] = page_answer(reply.failure());
      else if (auto* value = std::get_if<Json>(&*reply)) batch->answers[i] = page_answer(*value);
      else batch->answers[i] = page_answer(fail(std::string(kUnreadableAnswer)));  // bytes have no place in a batch
      if (--batch->left == 0) batch->answer_page();
    });
    auto args = decode_batch_arg(read.command, read.args[i]);
    if (!args) {
      respond(std::move(args).take_error());
      continue;
    }
    Invocation call;
    call.command = read.command;
    call.window = listener.label;
    call.args = std::move(*args);
    dispatch(transport, std::move(call), respond);
  }
}

// Decodes the call's JSON argument and dispatches the call: at once for a small argument, after
// a worker decoded it for a large one.
void decode_and_dispatch(CommandTransport* transport, Invocation call, GVariant* json_text, const Responder& respond) {
  gsize length = 0;
  const gchar* json = g_variant_get_string(json_text, &length);
  if (length > kMaxJsonArgument) {
    respond(fail(invalid_args(call.command, kJsonArgumentTooLarge)));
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

// One call: its headers, then the bytes beside it or its JSON argument (or none), then the
// handler.
void take_call(CommandTransport* transport, const Listener& listener, WebKitUserMessage* message, const char* name,
               GVariant* params, const Responder& respond) {
  auto read = read_call(name, params, webkit_user_message_get_fd_list(message));
  if (!read) return respond(std::move(read).take_error());
  read->call.window = listener.label;
  if (read->json_text) return decode_and_dispatch(transport, std::move(read->call), read->json_text.get(), respond);
  dispatch(transport, std::move(read->call), respond);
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
  if (const auto ticket = taken_ticket(name, params)) {
    listener->calls->untaken.erase(*ticket);
    return TRUE;
  }
  // The window may show a document that is not the application's own (it navigated to one);
  // whatever sent this, that document must not reach the shell.
  const gchar* uri = webkit_web_view_get_uri(view);
  const bool own = uri && listener->own(uri, transport->own_origin);
  if (auto batch = own ? read_batch(name, params) : std::nullopt) {
    dispatch_batch(transport, *listener, message, std::move(*batch));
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
  } else {
    take_call(transport, *listener, message, name, params, respond);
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
        auto& calls = **static_cast<std::shared_ptr<CallsFromPage>*>(data);
        calls.untaken.clear();
        ++calls.process;
      }),
      new std::shared_ptr<CallsFromPage>(listener->calls),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<CallsFromPage>*>(p); }, GConnectFlags(0));
}

}  // namespace shell::platform
