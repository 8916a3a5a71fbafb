// The shell's web process extension. In the main frame of each page the shell designated (its
// own windows, never pages' pop-ups) it installs the command transport (window.__tessarinIpc)
// and then the page's start-up scripts, before any script of the page runs, in documents of the
// application's own origin only: a window may still navigate to other addresses (a loopback
// server under the application's host name, another host of the private scheme, data: pages),
// and what those documents run must not reach the shell. Calls travel to the shell as user
// messages (wire.h); raw bytes cross in sealed memory files, so a large file costs one copy into
// the page instead of a stream of small messages.
//
// The designation is by page. Workaround: WebKit runs the start-up scripts of a window's content
// manager in the pop-ups that window opens too (a related view shares it), so content-manager
// scripts cannot keep pop-ups out.
//
// The parts (extension.h): this file, the entry point and the designations; calls.cpp, calls and
// their answers; bytes.cpp, answers with bytes; relay.cpp, what the shell sends into a page;
// drops.cpp, drops the page leaves alone; clipboard.js, the clipboard refused to documents not
// the application's own; media_source.cpp, the media player's source for the private scheme.
// Where the shell's inspector is on, every page's console messages go to the shell, which writes
// them to standard error.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/transport.h"
#include "platform/webext/extension.h"
#include "platform/transport/wire.h"
#include "shell_webext_texts.h"

namespace shell::webext {
namespace {

WebKitWebExtension* g_extension = nullptr;

// The start-up scripts the shell sent, by number.
std::map<guint64, std::string> g_scripts;

// What the shell designated for one page: the origin whose documents get the start-up scripts,
// and their numbers.
struct Designation {
  std::string origin;
  std::vector<guint64> scripts;
  OwnDocumentCheck own;  // whether the page's document is of `origin`, for each of its calls
};
std::map<guint64, Designation> g_designated;

// Takes scripts: (number, text) each.
void take_scripts(GVariant* list) {
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  guint64 number = 0;
  const gchar* text = nullptr;
  while (g_variant_iter_loop(&iter, "(t&s)", &number, &text)) g_scripts[number] = text;
}

// Takes one designation: a page id, the origin and the start-up scripts' numbers.
void designate(GVariant* entry) {
  guint64 page = 0;
  const gchar* origin = nullptr;
  GVariant* numbers = nullptr;
  g_variant_get(entry, "(t&s@at)", &page, &origin, &numbers);
  Designation& d = g_designated[page];
  d.origin = origin;
  d.own = {};
  gsize n = 0;
  const auto* first = static_cast<const guint64*>(g_variant_get_fixed_array(numbers, &n, sizeof(guint64)));
  d.scripts.assign(first, first + n);
  g_variant_unref(numbers);
}

void on_extension_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* name = webkit_user_message_get_name(message);
  if (wire::is(name, params, wire::kScripts)) {
    take_scripts(params);
  } else if (wire::is(name, params, wire::kDesignate)) {
    designate(params);
  } else if (wire::is(name, params, wire::kRelease)) {
    g_designated.erase(g_variant_get_uint64(params));
  }
}

// Whether a frame's new document has the application's origin. Asked of the document itself,
// before any script of its own ran: an empty first document (about:blank, about:srcdoc) has
// its creator's origin, whatever its address says, and a data: document none.
bool is_app_document(WebKitScriptWorld* world, WebKitFrame* frame) {
  const auto ctx = GRef<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
  const auto origin = ctx ? Value::adopt(jsc_context_evaluate(ctx.get(), "self.origin", -1)) : Value();
  if (!origin || !jsc_value_is_string(origin.get())) return false;
  const GCharPtr text(jsc_value_to_string(origin.get()));
  return text && std::string_view(text.get()) == kAppOrigin;
}

// Whether the pages' console messages go to the shell (its inspector is on).
bool g_console_to_shell = false;

// Every frame's messages, of every document: the author wants to see what went wrong anywhere.
void on_console_message(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  const gchar* text = webkit_console_message_get_text(message);
  const gchar* source = webkit_console_message_get_source_id(message);
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(wire::kConsole.name,
                              g_variant_new(wire::kConsole.type, guint32(webkit_console_message_get_level(message)),
                                            guint32(webkit_console_message_get_source(message)), text ? text : "",
                                            source ? source : "", webkit_console_message_get_line(message))),
      nullptr, nullptr, nullptr);
}

// Where the application asked for threads: the one origin whose content this process loads.
std::string g_threads_origin;

// With SharedArrayBuffer a script can time memory accesses finely enough to read what else its
// process holds (the reason browsers give it only to cross-origin isolated documents). The
// engine gives it to every frame of a process or to none, and honours the isolation headers on
// http(s) only; so a process that has it loads the application's own content and nothing else:
// no document, frame, script, image or fetch of another origin. Answering TRUE cancels a load.
gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const gchar* uri = webkit_uri_request_get_uri(request);
  if (!uri) return TRUE;
  const std::string_view address(uri);
  if (address.starts_with("data:") || address == "about:blank" || address == "about:srcdoc") return FALSE;
  return !is_own_document(address, g_threads_origin);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  listen_to_shell(page);
  if (g_console_to_shell) g_signal_connect(page, "console-message-sent", G_CALLBACK(on_console_message), nullptr);
  if (!g_threads_origin.empty()) g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

// The application's origin: the one the shell designated for the page, or for any page (pop-ups
// are never designated, and every designation names the same origin); nothing before the first.
const std::string* own_origin(guint64 page_id) {
  if (auto it = g_designated.find(page_id); it != g_designated.end()) return &it->second.origin;
  return g_designated.empty() ? nullptr : &g_designated.begin()->second.origin;
}

// Whether the frame's new document is one of the application's own: its address and its origin
// both (a sandboxed frame of an own address has an opaque origin; a srcdoc or about:blank frame
// has its parent's origin but no address of its own). Read before any script of the document.
bool shows_own_document(JSCContext* ctx, WebKitFrame* frame, const std::string* origin) {
  const gchar* uri = webkit_frame_get_uri(frame);
  if (!origin || !uri || !is_own_document(uri, *origin)) return false;
  const auto actual = Value::adopt(jsc_context_evaluate(ctx, "self.origin", -1));
  if (!actual || !jsc_value_is_string(actual.get())) return false;
  const GCharPtr text(jsc_value_to_string(actual.get()));
  return text && *origin == text.get();
}

// Documents other than the application's own cannot read the clipboard (clipboard.js).
void guard_clipboard(JSCContext* ctx, WebKitFrame* frame, guint64 page_id) {
  if (shows_own_document(ctx, frame, own_origin(page_id))) return;
  const std::string_view source = texts::clipboard_js;
  Value::adopt(jsc_context_evaluate_with_source_uri(ctx, source.data(), static_cast<gssize>(source.size()),
                                                    "shell:clipboard.js", 1));
}

// A new document in a frame: counted for the media player by its origin; the clipboard guard,
// unless it is the application's own document; the page's transport and start-up scripts, when the frame is the main
// frame of a designated page and shows the application's own document.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  note_document(frame, is_app_document(world, frame));
  const guint64 page_id = webkit_web_page_get_id(page);
  {
    const auto ctx = GRef<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    guard_clipboard(ctx.get(), frame, page_id);
  }
  if (!webkit_frame_is_main_frame(frame)) return;
  auto designated = g_designated.find(page_id);
  if (designated == g_designated.end()) return;
  const gchar* uri = webkit_frame_get_uri(frame);
  if (!uri || !is_own_document(uri, designated->second.origin)) return;
  const auto ctx = GRef<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
  const Value send = new_send_function(ctx.get(), page_id);
  const std::string_view source = texts::ipc_js;
  const auto install = Value::adopt(jsc_context_evaluate_with_source_uri(
      ctx.get(), source.data(), static_cast<gssize>(source.size()), "shell:ipc.js", 1));
  if (install && jsc_value_is_function(install.get())) {
    Value::adopt(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, send.get(), G_TYPE_NONE));
  }
  for (const guint64 number : designated->second.scripts) {
    const auto script = g_scripts.find(number);
    if (script == g_scripts.end()) continue;  // the shell sends each script before a page that names it
    Value::adopt(jsc_context_evaluate(ctx.get(), script->second.data(), static_cast<gssize>(script->second.size())));
  }
  watch_drops(frame, page_id);
}

// Takes the designations so far and listens for the shell's messages and for new documents.
void start(WebKitWebExtension* extension, GVariant* startup) {
  g_extension = extension;
  start_media(extension);
  if (startup && g_variant_is_of_type(startup, G_VARIANT_TYPE(wire::kStartup))) {
    const GVariantPtr scripts(g_variant_get_child_value(startup, 0));
    take_scripts(scripts.get());
    const GVariantPtr pages(g_variant_get_child_value(startup, 1));
    GVariantIter iter;
    g_variant_iter_init(&iter, pages.get());
    while (GVariant* entry = g_variant_iter_next_value(&iter)) {
      designate(entry);
      g_variant_unref(entry);
    }
    const GVariantPtr console(g_variant_get_child_value(startup, 2));
    g_console_to_shell = g_variant_get_boolean(console.get());
    const GVariantPtr threads(g_variant_get_child_value(startup, 3));
    g_threads_origin = g_variant_get_string(threads.get(), nullptr);
    // Before any script of this process runs: the engine makes its globals with what is set now.
    if (!g_threads_origin.empty()) jsc_options_set_boolean("useSharedArrayBuffer", TRUE);
  }
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_extension_message), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}

}  // namespace

WebKitWebPage* page_by_id(guint64 page_id) { return webkit_web_extension_get_page(g_extension, page_id); }

bool may_call(WebKitWebPage* page) {
  const auto it = g_designated.find(webkit_web_page_get_id(page));
  const gchar* uri = webkit_web_page_get_uri(page);
  return it != g_designated.end() && uri && it->second.own(uri, it->second.origin);
}

}  // namespace shell::webext

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  shell::webext::start(extension, const_cast<GVariant*>(data));
}
