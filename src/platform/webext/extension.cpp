// The shell's web process extension. In the main frame of each page the shell designated (its
// own windows, never pages' pop-ups) it installs the command transport (window.__tessarinIpc)
// and then the page's start-up scripts, before any script of the page runs, in documents of the
// application's own origin only: a window may still navigate to other addresses (a loopback
// server under the application's host name, another host of the private scheme, data: pages),
// and what those documents run must not reach the shell. Calls travel to the
// shell as user messages; raw bytes cross in sealed memory files, so a large file costs one copy
// into the page instead of a stream of small messages.
//
// The designation is by page: WebKit runs the start-up scripts of a window's content manager in
// the pop-ups that window opens too, so content-manager scripts cannot keep pop-ups out.
//
// Beside the page's scripts, in a script world of its own, the extension watches for drops the
// page leaves alone (files dragged from the file manager) and tells the shell of them.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>  // memfd_create
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/transport.h"
#include "base/gobject.h"
#include "shell_webext_texts.h"

namespace {

using shell::GCharPtr;
using shell::GBytesPtr;
using shell::GErrorPtr;
using shell::GRef;
using Value = GRef<JSCValue>;

WebKitWebExtension* g_extension = nullptr;

// What the shell designated for one page: the origin whose documents get the start-up scripts.
struct Designation {
  std::string origin;
  std::vector<std::string> scripts;
};
std::map<guint64, Designation> g_designated;

// Takes one (tsas) designation: a page id, the origin and the start-up scripts.
void designate(GVariant* entry) {
  guint64 page = 0;
  const gchar* origin = nullptr;
  GVariantIter* scripts = nullptr;
  g_variant_get(entry, "(t&sas)", &page, &origin, &scripts);
  Designation& d = g_designated[page];
  d.origin = origin;
  d.scripts.clear();
  const gchar* script = nullptr;
  while (g_variant_iter_loop(scripts, "&s", &script)) d.scripts.emplace_back(script);
  g_variant_iter_free(scripts);
}

// Whether the page's current main-frame document may call the shell.
bool may_call(WebKitWebPage* page) {
  const auto it = g_designated.find(webkit_web_page_get_id(page));
  const gchar* uri = webkit_web_page_get_uri(page);
  return it != g_designated.end() && uri && shell::is_own_document(uri, it->second.origin);
}

void on_extension_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* name = webkit_user_message_get_name(message);
  if (std::strcmp(name, "designate") == 0 && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(tsas)"))) {
    designate(params);
  } else if (std::strcmp(name, "release") == 0 && params && g_variant_is_of_type(params, G_VARIANT_TYPE_UINT64)) {
    g_designated.erase(g_variant_get_uint64(params));
  }
}

// A call waiting for its answer: the page's resolve and reject functions.
struct Pending {
  Value resolve;
  Value reject;
};

void settle(const Value& fn, JSCValue* value) {
  Value::adopt(jsc_value_function_call(fn.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
}

constexpr const char* kRefused = "the shell refused the call: this window has no access to commands";

void reject_with(const Pending& p, const char* text) {
  settle(p.reject, Value::adopt(jsc_value_new_string(jsc_value_get_context(p.reject.get()), text)).get());
}

// Calls under way, by page: sent and not yet answered. A batch of calls is one message, and
// counts once.
std::map<guint64, gsize> g_under_way;

void call_leaves(guint64 page) { ++g_under_way[page]; }

// Whether the page may send another call: a page past the bound is told at once, before its
// bytes cost the shell a descriptor.
bool may_send(guint64 page) {
  const auto it = g_under_way.find(page);
  return it == g_under_way.end() || it->second < shell::max_calls_under_way();
}

void call_answered(guint64 page) {
  const auto it = g_under_way.find(page);
  if (it != g_under_way.end() && --it->second == 0) g_under_way.erase(it);
}

bool read_exact(int fd, guint8* dst, gsize size, gsize offset) {
  gsize done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, dst + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<gsize>(n);
  }
  return true;
}

// Fresh memory costs a page fault per page on first touch, which for tens of megabytes adds up
// to more than the copy itself: the kernel may back large buffers with huge pages instead, and a
// second thread takes half of a large read, faults included.
constexpr gsize kHugeAdvice = 4u << 20;
constexpr gsize kSplitRead = 16u << 20;

bool read_large(int fd, guint8* dst, gsize size, gsize offset) {
  if (size < kSplitRead) return read_exact(fd, dst, size, offset);
  const gsize first = size / 2;
  bool second_ok = false;
  std::thread second;
  try {
    second = std::thread([&] { second_ok = read_exact(fd, dst + first, size - first, offset + first); });
  } catch (const std::system_error&) {
    return read_exact(fd, dst, size, offset);  // no thread to be had: one read does it all
  }
  const bool first_ok = read_exact(fd, dst, first, offset);
  second.join();
  return first_ok && second_ok;
}

void advise_huge_pages(guint8* data, gsize size) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint only
}

// `size` bytes at `offset` of the answer's memory file, as a Uint8Array with a buffer of its own
// in the page's heap; nothing when they cannot be read.
//
// (The answer's memory file cannot be the page's buffer itself: an ArrayBuffer over memory that
// the engine did not allocate, jsc_value_new_array_buffer, ends the web process in WebKitGTK 2.50,
// whose web processes keep such buffers out of their heap's cage.)
Value bytes_value(JSCContext* ctx, int fd, gsize offset, gsize size) {
  if (size > shell::kMaxPageBytes) return {};  // the engine would end the process
  const auto ctor = Value::adopt(jsc_context_get_value(ctx, "ArrayBuffer"));
  const auto buffer =
      Value::adopt(jsc_value_constructor_call(ctor.get(), G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE));
  gsize got = 0;
  auto* data = static_cast<guint8*>(jsc_value_array_buffer_get_data(buffer.get(), &got));
  if (got != size) return {};
  if (size >= kHugeAdvice) advise_huge_pages(data, size);
  if (size > 0 && !read_large(fd, data, size, offset)) return {};
  return Value::adopt(jsc_value_new_typed_array_with_buffer(buffer.get(), JSC_TYPED_ARRAY_UINT8, 0, -1));
}

// The answer's memory file; -1 when it has none.
shell::UniqueFd answer_fd(WebKitUserMessage* reply) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  return shell::UniqueFd(fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1);
}

// Plain bytes: one Uint8Array.
Value plain_bytes(JSCContext* ctx, WebKitUserMessage* reply, gsize size) {
  const shell::UniqueFd fd = answer_fd(reply);
  if (size > 0 && !fd) return {};
  return bytes_value(ctx, fd.get(), 0, size);
}

// A frame: [head, body], each a Uint8Array of its own.
Value frame_value(JSCContext* ctx, WebKitUserMessage* reply, gsize size, gsize head) {
  const shell::UniqueFd fd = answer_fd(reply);
  if (!fd || head > size) return {};
  const Value first = bytes_value(ctx, fd.get(), 0, head);
  const Value rest = first ? bytes_value(ctx, fd.get(), head, size - head) : Value();
  if (!rest) return {};
  return Value::adopt(jsc_value_new_array(ctx, JSC_TYPE_VALUE, first.get(), JSC_TYPE_VALUE, rest.get(), G_TYPE_NONE));
}

// Tells the shell that the page has the bytes of the answer `ticket`: the shell counts them
// against what answers in flight may hold until then.
void say_taken(WebKitWebPage* page, guint64 ticket) {
  if (ticket == 0) return;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("taken", g_variant_new_uint64(ticket)), nullptr,
                                       nullptr, nullptr);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  call_answered(webkit_web_page_get_id(WEBKIT_WEB_PAGE(source)));
  GError* raw_error = nullptr;
  const auto reply = GRef<WebKitUserMessage>::adopt(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &raw_error));
  const GErrorPtr error(raw_error);
  if (!reply) {
    // No handler for this page: a window without the bridge, or one that is closing.
    reject_with(*pending, kRefused);
    return;
  }
  JSCContext* ctx = jsc_value_get_context(pending->resolve.get());
  const char* kind = webkit_user_message_get_name(reply.get());
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  const bool text = params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING);
  if (std::strcmp(kind, "ok") == 0 && text) {
    if (const auto v = Value::adopt(jsc_value_new_from_json(ctx, g_variant_get_string(params, nullptr)))) {
      settle(pending->resolve, v.get());
    } else {
      reject_with(*pending, "the shell sent an unreadable answer");
    }
  } else if (std::strcmp(kind, "bytes") == 0 && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(tt)"))) {
    guint64 size = 0;
    guint64 ticket = 0;
    g_variant_get(params, "(tt)", &size, &ticket);
    const auto v = plain_bytes(ctx, reply.get(), size);
    say_taken(WEBKIT_WEB_PAGE(source), ticket);
    if (v) {
      settle(pending->resolve, v.get());
    } else {
      reject_with(*pending, "the shell's answer could not be read");
    }
  } else if (std::strcmp(kind, "frame") == 0 && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ttt)"))) {
    guint64 size = 0;
    guint64 head = 0;
    guint64 ticket = 0;
    g_variant_get(params, "(ttt)", &size, &head, &ticket);
    const auto v = frame_value(ctx, reply.get(), size, head);
    say_taken(WEBKIT_WEB_PAGE(source), ticket);
    if (v) {
      settle(pending->resolve, v.get());
    } else {
      reject_with(*pending, "the shell's answer could not be read");
    }
  } else {
    reject_with(*pending, text ? g_variant_get_string(params, nullptr) : "the shell sent an unreadable answer");
  }
}

// Calls of the relay's reply command that the page makes while it takes a batch of relayed
// messages leave together, in one message, once the batch is done: a burst of answers then costs
// the shell one message instead of one each. Only small JSON arguments wait; any other call
// leaves at once.
struct Outbox {
  guint64 page_id = 0;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::unique_ptr<Pending>> pending;
};
Outbox* g_outbox = nullptr;
constexpr gsize kMaxWaitingArgument = 64 * 1024;

// The shell's answer to a batch: (ok, text) for each call, in order.
void on_batch_reply(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::vector<std::unique_ptr<Pending>>> calls(
      static_cast<std::vector<std::unique_ptr<Pending>>*>(data));
  call_answered(webkit_web_page_get_id(WEBKIT_WEB_PAGE(source)));
  const auto reply = GRef<WebKitUserMessage>::adopt(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
  GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("a(bs)")) ||
      g_variant_n_children(params) != calls->size()) {
    for (const auto& p : *calls) reject_with(*p, kRefused);
    return;
  }
  for (gsize i = 0; i < calls->size(); ++i) {
    const Pending& p = *(*calls)[i];
    gboolean ok = FALSE;
    const gchar* text = nullptr;
    g_variant_get_child(params, i, "(b&s)", &ok, &text);
    if (!ok) {
      reject_with(p, text);
    } else if (const auto v = Value::adopt(jsc_value_new_from_json(jsc_value_get_context(p.resolve.get()), text))) {
      settle(p.resolve, v.get());
    } else {
      reject_with(p, "the shell sent an unreadable answer");
    }
  }
}

// A call as the shell reads it: (json?, headers, size of the bytes, whether it carries bytes).
// The bytes, when there are any, travel in a memory file beside it. Floating.
WebKitUserMessage* json_call(const char* name, const char* json, const char* headers) {
  return webkit_user_message_new(name, g_variant_new("(msstb)", json, headers, static_cast<guint64>(0), FALSE));
}

void send_outbox(WebKitWebPage* page, Outbox& outbox) {
  if (outbox.pending.empty()) return;
  call_leaves(outbox.page_id);
  if (outbox.pending.size() == 1) {
    webkit_web_page_send_message_to_view(page, json_call(outbox.command.c_str(), outbox.args[0].c_str(), ""), nullptr,
                                         on_reply, outbox.pending[0].release());
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string& a : outbox.args) g_variant_builder_add(&args, "s", a.c_str());
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new("batch", g_variant_new("(sas)", outbox.command.c_str(), &args)), nullptr,
      on_batch_reply, new std::vector<std::unique_ptr<Pending>>(std::move(outbox.pending)));
}

// A JavaScript value as UTF-8 text, whole: NUL characters stay.
std::string js_text(JSCValue* v) {
  const auto bytes = GBytesPtr(jsc_value_to_string_as_bytes(v));
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  std::string text(data ? data : "", size);
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    const GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    text = valid.get();
  }
  return text;
}

// A JavaScript value as UTF-8 text; lone surrogates and the like become U+FFFD.
GCharPtr to_utf8(JSCValue* v) {
  GCharPtr s(jsc_value_to_string(v));
  if (s && !g_utf8_validate(s.get(), -1, nullptr)) s.reset(g_utf8_make_valid(s.get(), -1));
  return s;
}

// Copies the page's bytes into a sealed memory file.
int bytes_to_memfd(const guint8* data, gsize size) {
  const int fd = memfd_create("shell-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (shell::write_all(fd, data, size) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

// send(command, payload, headersJson, resolve, reject); payload is a JSON text, a Uint8Array or
// undefined.
void native_send(GPtrArray* args, gpointer page_id_ptr) {
  if (args->len != 5) return;
  auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  auto pending = std::make_unique<Pending>(Pending{Value::ref(arg(3)), Value::ref(arg(4))});
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id_ptr));
  if (!page) {
    reject_with(*pending, "the page is gone");
    return;
  }
  // A function kept from an earlier document of the page calls nothing once another document,
  // not the application's own, has replaced it. The shell checks this again.
  if (!may_call(page)) {
    reject_with(*pending, kRefused);
    return;
  }
  // The command name travels as a C string, which would end at a NUL: "qs_info\0x" must not
  // become qs_info.
  const std::string name = js_text(arg(0));
  if (name.find('\0') != std::string::npos) {
    std::string shown = name;
    for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at)) {
      shown.replace(at, 1, "\uFFFD");
    }
    reject_with(*pending, ("Command " + shown + " not found").c_str());
    return;
  }
  const GCharPtr headers = to_utf8(arg(2));
  JSCValue* payload = arg(1);
  const guint64 page_id = webkit_web_page_get_id(page);
  WebKitUserMessage* message = nullptr;  // floating: the send below takes it
  if (jsc_value_is_typed_array(payload)) {
    if (!may_send(page_id)) {
      reject_with(*pending, shell::kTooManyCalls.data());
      return;
    }
    gsize size = 0;
    const auto* data = static_cast<const guint8*>(jsc_value_typed_array_get_data(payload, &size));
    // No bytes, no memory file: an empty body costs the shell no descriptor.
    const int fd = size > 0 ? bytes_to_memfd(data, size) : -1;
    if (size > 0 && fd < 0) {
      reject_with(*pending, "the bytes could not be handed to the shell");
      return;
    }
    const auto fds = GRef<GUnixFDList>::adopt(size > 0 ? g_unix_fd_list_new_from_array(&fd, 1) : nullptr);
    GVariant* params = g_variant_new("(msstb)", nullptr, headers.get(), static_cast<guint64>(size), TRUE);
    message = fds ? webkit_user_message_new_with_fd_list(name.c_str(), params, fds.get())
                  : webkit_user_message_new(name.c_str(), params);
  } else {
    const GCharPtr json = jsc_value_is_undefined(payload) ? GCharPtr() : to_utf8(payload);
    // Refused here already, so a huge argument does not travel to the shell only to be refused.
    if (json && std::strlen(json.get()) > shell::kMaxJsonArgument) {
      reject_with(*pending, ("invalid args for command `" + name + "`: " +
                             std::string(shell::kJsonArgumentTooLarge)).c_str());
      return;
    }
    if (g_outbox && g_outbox->page_id == page_id && name == g_outbox->command && json &&
        (!headers || !*headers.get()) && std::strlen(json.get()) <= kMaxWaitingArgument) {
      g_outbox->args.emplace_back(json.get());
      g_outbox->pending.push_back(std::move(pending));
      return;
    }
    if (!may_send(page_id)) {
      reject_with(*pending, shell::kTooManyCalls.data());
      return;
    }
    message = json_call(name.c_str(), json.get(), headers.get());
  }
  call_leaves(page_id);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, pending.release());
}

// One relayed message (see Application::relay_to_page): to the page's listener as
// listener(id, message, {id: session}), the message parsed as JSON data; without the listener,
// the fallback command is called through the page's transport to say that nobody listens.
void relay_one(JSCContext* ctx, const char* listener, const char* fallback, guint64 id, const char* message,
               const char* session) {
  const auto fn = Value::adopt(jsc_context_get_value(ctx, listener));
  if (fn && jsc_value_is_function(fn.get())) {
    const auto value = Value::adopt(jsc_value_new_from_json(ctx, message));
    if (!value) return;  // the shell sends valid JSON only
    const auto who = Value::adopt(jsc_value_new_object(ctx, nullptr, nullptr));
    const auto session_id = Value::adopt(jsc_value_new_string(ctx, session));
    jsc_value_object_set_property(who.get(), "id", session_id.get());
    Value::adopt(jsc_value_function_call(fn.get(), G_TYPE_DOUBLE, static_cast<double>(id), JSC_TYPE_VALUE, value.get(),
                                         JSC_TYPE_VALUE, who.get(), G_TYPE_NONE));
  } else {
    const auto ipc = Value::adopt(jsc_context_get_value(ctx, "__tessarinIpc"));
    const auto invoke = ipc && jsc_value_is_object(ipc.get())
                            ? Value::adopt(jsc_value_object_get_property(ipc.get(), "invoke"))
                            : Value();
    if (invoke && jsc_value_is_function(invoke.get())) {
      const std::string args = "{\"id\":" + std::to_string(id) + ",\"answer\":null,\"missing\":true}";
      const auto value = Value::adopt(jsc_value_new_from_json(ctx, args.c_str()));
      Value::adopt(
          jsc_value_function_call(invoke.get(), G_TYPE_STRING, fallback, JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
    }
  }
  // What the page's code threw stays in the page.
  jsc_context_clear_exception(ctx);
}

// The page's own script context.
GRef<JSCContext> page_context(WebKitWebPage* page) {
  // Deprecated without a successor in this API version; the frame is the page's own.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return GRef<JSCContext>::adopt(
      webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default()));
}

// A script the shell runs in the page (see Application::eval): only in the application's own
// document, whatever the window shows by the time it arrives.
gboolean on_eval_message(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING) && may_call(page)) {
    gsize length = 0;
    const gchar* script = g_variant_get_string(params, &length);
    const auto ctx = page_context(page);
    Value::adopt(jsc_context_evaluate(ctx.get(), script, static_cast<gssize>(length)));
    jsc_context_clear_exception(ctx.get());
  }
  return TRUE;
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), "eval") == 0) return on_eval_message(page, message);
  if (std::strcmp(webkit_user_message_get_name(message), "relay") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  bool delivered = false;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ssa(tss))")) && may_call(page)) {
    const auto ctx = page_context(page);
    const gchar* listener = nullptr;
    const gchar* fallback = nullptr;
    GVariantIter* items = nullptr;
    g_variant_get(params, "(&s&sa(tss))", &listener, &fallback, &items);
    guint64 id = 0;
    const gchar* text = nullptr;
    const gchar* session = nullptr;
    Outbox outbox{webkit_web_page_get_id(page), fallback, {}, {}};
    g_outbox = &outbox;
    while (g_variant_iter_loop(items, "(t&s&s)", &id, &text, &session)) {
      relay_one(ctx.get(), listener, fallback, id, text, session);
    }
    g_outbox = nullptr;
    g_variant_iter_free(items);
    send_outbox(page, outbox);
    delivered = true;
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(delivered ? "done" : "refused", nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

// The script world of the drop watch: the page's scripts cannot reach into it.
WebKitScriptWorld* drop_world() {
  static WebKitScriptWorld* const world = webkit_script_world_new_with_name("shell-drops");
  return world;
}

// The page left a drop alone: the shell hands over the files the drag carried.
void report_drop(gpointer page_id_ptr) {
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id_ptr));
  if (!page || !may_call(page)) return;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("dropped", nullptr), nullptr, nullptr, nullptr);
}

void watch_drops(WebKitFrame* frame, guint64 page_id) {
  const auto ctx = GRef<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, drop_world()));
  const auto report = Value::adopt(jsc_value_new_function(ctx.get(), nullptr, G_CALLBACK(report_drop),
                                                          GSIZE_TO_POINTER(static_cast<gsize>(page_id)), nullptr,
                                                          G_TYPE_NONE, 0));
  const std::string_view source = shell::texts::drop_js;
  const auto install = Value::adopt(jsc_context_evaluate_with_source_uri(
      ctx.get(), source.data(), static_cast<gssize>(source.size()), "shell:drop.js", 1));
  if (install && jsc_value_is_function(install.get())) {
    Value::adopt(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, report.get(), G_TYPE_NONE));
  }
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const guint64 page_id = webkit_web_page_get_id(page);
  auto designated = g_designated.find(page_id);
  if (designated == g_designated.end()) return;
  const gchar* uri = webkit_frame_get_uri(frame);
  if (!uri || !shell::is_own_document(uri, designated->second.origin)) return;
  const auto ctx = GRef<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
  const auto send =
      Value::adopt(jsc_value_new_function_variadic(ctx.get(), nullptr, G_CALLBACK(native_send),
                                                   GSIZE_TO_POINTER(static_cast<gsize>(page_id)), nullptr, G_TYPE_NONE));
  const std::string_view source = shell::texts::ipc_js;
  const auto install = Value::adopt(jsc_context_evaluate_with_source_uri(
      ctx.get(), source.data(), static_cast<gssize>(source.size()), "shell:ipc.js", 1));
  if (install && jsc_value_is_function(install.get())) {
    Value::adopt(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, send.get(), G_TYPE_NONE));
  }
  for (const std::string& script : designated->second.scripts) {
    Value::adopt(jsc_context_evaluate(ctx.get(), script.data(), static_cast<gssize>(script.size())));
  }
  watch_drops(frame, page_id);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  g_extension = extension;
  auto* designations = const_cast<GVariant*>(data);
  if (designations && g_variant_is_of_type(designations, G_VARIANT_TYPE("a(tsas)"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, designations);
    while (GVariant* entry = g_variant_iter_next_value(&iter)) {
      designate(entry);
      g_variant_unref(entry);
    }
  }
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_extension_message), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
