// Windows by label: building them with their web views, the handlers every web view gets, pages'
// own pop-ups, and the window operations the shell asks for.

#include "base/fd.h"
#include "platform/app/app_state.h"
#include "platform/desktop/desktop.h"
#include "platform/windows/display.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace shell::platform {
namespace {

struct PopupState {
  Application::Impl* impl;
  GtkWindow* window;
};

// Ctrl+Shift+I and F12 open the inspector, as in browsers, where it is on.
gboolean on_inspector_key(GtkWidget*, GdkEventKey* event, gpointer view) {
  const guint state = event->state & gtk_accelerator_get_default_mod_mask();
  const bool ctrl_shift_i =
      (event->keyval == GDK_KEY_I || event->keyval == GDK_KEY_i) && state == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if (!ctrl_shift_i && !(event->keyval == GDK_KEY_F12 && state == 0)) return FALSE;
  webkit_web_inspector_show(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(view)));
  return TRUE;
}

// The inspector opens in a window of its own rather than in the application's, so that the page
// keeps its size while it is inspected. The engine has no setting for where it opens: it is let
// attach, and detached once it has.
gboolean detach_inspector(gpointer inspector) {
  webkit_web_inspector_detach(WEBKIT_WEB_INSPECTOR(inspector));
  return G_SOURCE_REMOVE;
}
gboolean on_inspector_attach(WebKitWebInspector* inspector, gpointer) {
  g_idle_add_full(G_PRIORITY_DEFAULT, detach_inspector, g_object_ref(inspector), g_object_unref);
  return FALSE;
}

void follow_title(WebKitWebView* view, GParamSpec*, gpointer window) {
  const char* title = webkit_web_view_get_title(view);
  if (title && *title) gtk_window_set_title(GTK_WINDOW(window), title);
}

// The engine's word on whether the person's click or key led to a navigation. A frame's own load
// and a script's navigation or window.open without one are the page's alone.
Gesture gesture_of(WebKitNavigationAction* action) {
  return webkit_navigation_action_is_user_gesture(action) ? Gesture::Person : Gesture::PageAlone;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  const auto* policy = static_cast<WebPolicy*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!policy->allow_navigation || policy->allow_navigation(uri ? uri : "", gesture_of(action))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

struct WindowRef {
  Application::Impl* impl;
  std::string label;
};

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  Window* w = ref->impl->pages.find(ref->label);
  if (!w) return FALSE;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w->window, &x, &y);
  gtk_window_get_size(w->window, &width, &height);
  const Rect now{x, y, width, height};
  const bool changed = now.x != w->last_geometry.x || now.y != w->last_geometry.y ||
                       now.width != w->last_geometry.width || now.height != w->last_geometry.height;
  w->last_geometry = now;
  if (w->tracked) {
    ref->impl->state.capture(w->label, w->window);
    if (changed) ref->impl->state.write_soon();
  }
  if (changed && w->on_event) {
    const auto on_event = w->on_event;  // the handler may reach the window table
    on_event(WindowEvent::MovedOrResized);
  }
  return FALSE;
}

// Tells a window's own handler, if it has one.
void tell(WindowRef* ref, WindowEvent event) {
  Window* w = ref->impl->pages.find(ref->label);
  if (!w || !w->on_event) return;
  const auto on_event = w->on_event;
  on_event(event);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  tell(static_cast<WindowRef*>(data), WindowEvent::CloseRequested);
  return FALSE;  // the close goes ahead
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  tell(static_cast<WindowRef*>(data), WindowEvent::FocusGained);
  return FALSE;
}

constexpr const char* kWentFullscreen = "shell-went-fullscreen";

gboolean on_enter_fullscreen(WebKitWebView* view, gpointer) {
  g_object_set_data(G_OBJECT(view), kWentFullscreen, GINT_TO_POINTER(1));
  return FALSE;  // the engine makes the window full screen
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  std::function<void(WindowEvent)> on_event;
  if (Window* w = ref->impl->pages.find(ref->label)) {
    // The window's children, its view among them, go only after this handler.
    let_go_of_view(w->view);
    // Once a page has had an element full screen, the engine reaches for its view after the view
    // went, from a source of its own on the main loop (the program ended with SIGSEGV, at the end
    // or later): such a view is kept, its page closed, as long as the program runs.
    if (g_object_get_data(G_OBJECT(w->view), kWentFullscreen))
      ref->impl->kept_views.push_back(GRef<WebKitWebView>::ref(w->view));
    ref->impl->engine.release(w->page_id);
    on_event = std::move(w->on_event);
  }
  ref->impl->pages.windows.erase(ref->label);
  // Told once the label names no window, so that a list made in answer no longer shows it.
  if (on_event) on_event(WindowEvent::Destroyed);
  // The application ends with the last window (a handler may have built a new one).
  g_application_release(ref->impl->application.get());
}

void free_ref(gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }

// Connects a handler of the window `label` to the instance's signal. The handler finds its window
// by label, so that it does nothing once the window is gone; its reference goes with the
// connection.
void connect_to_window(gpointer instance, const char* signal, GCallback handler, Application::Impl& impl,
                       const std::string& label) {
  g_signal_connect_data(instance, signal, handler, new WindowRef{&impl, label}, free_ref, GConnectFlags(0));
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  if (ref->impl->ending) return;
  if (Window* w = ref->impl->pages.find(ref->label)) recover(ref->impl->pages, *w, reason);
}

void on_web_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

void on_popup_ready(WebKitWebView* view, gpointer data) {
  auto* state = static_cast<PopupState*>(data);
  Application::Impl* impl = state->impl;
  GtkWindow* window = state->window;
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(props, &geometry);
  int width = 0, height = 0;
  if (geometry.width > 0 && geometry.height > 0) gtk_window_set_default_size(window, geometry.width, geometry.height);
  gtk_window_get_default_size(window, &width, &height);

  // A page that asks for a place gets it, unless no monitor would show enough of the window for
  // the person to reach it. The placement is settled before the window is shown: until the
  // window manager has framed it, the window has no size worth measuring.
  if ((geometry.x != 0 || geometry.y != 0) && window_positions_known()) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    Rect asked{geometry.x * scale, geometry.y * scale, width * scale, height * scale};
    std::optional<Rect> main_monitor, primary;
    const Window* main = impl->pages.find(kMainWindow);
    const std::vector<Rect> all = device_monitors(main ? main->window : nullptr, &main_monitor, &primary);
    const WebPolicy& policy = impl->pages.policy;
    if (policy.place_popup) {
      if (auto placed = policy.place_popup(asked, all, main_monitor, primary)) asked = *placed;
    }
    gtk_window_set_default_size(window, std::max(1, asked.width / scale), std::max(1, asked.height / scale));
    gtk_window_move(window, asked.x / scale, asked.y / scale);
  }
  gtk_widget_show_all(GTK_WIDGET(window));
}

// The application's pages start their own audio and video, sound included, as a browser lets an
// installed application's pages do; the engine's default would play only muted media without a
// click or a key first. One object for every view.
WebKitWebsitePolicies* own_media_policies() {
  static WebKitWebsitePolicies* const policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  return policies;
}

// What every window of the shell has, the pages' pop-ups too: the find bar around its view, the
// desktop behaviour, the title following the page's, notifications, the inspector's keys in a
// run that has it, and dropped files (ahead of any navigation policy).
void wire_window(Application::Impl& impl, GtkWidget* window, WebKitWebView* view, const std::string& label) {
  gtk_container_add(GTK_CONTAINER(window), with_find_bar(view));
  add_desktop_behaviour({impl.pages, impl.state, impl.ending}, GTK_WINDOW(window), view, label);
  g_signal_connect(view, "notify::title", G_CALLBACK(follow_title), window);
  connect_notifications(impl.pages, view, label);
  if (inspector_wanted()) {
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_inspector_key), view);
    g_signal_connect(webkit_web_view_get_inspector(view), "attach", G_CALLBACK(on_inspector_attach), nullptr);
  }
  connect_drops(impl.pages, view, label);
}

// A page's own pop-up, as window.open and target=_blank links ask for it. Wired as the windows
// are (wire_window), with what differs for a window its page opened: its view shares the opener's
// web process and settings, so that window.opener works; its page's window.close() closes it; its
// size and place are the page's (on_popup_ready), not kept by the window-state file; and it has
// neither the commands nor the navigation policy and pop-ups of the application's windows.
GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action, gpointer data) {
  auto& impl = *static_cast<Application::Impl*>(data);
  WindowTable& pages = impl.pages;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!pages.policy.popup_label) return nullptr;
  auto label = pages.policy.popup_label(uri ? uri : "", gesture_of(action));
  if (!label || descriptors_to_spare() < kDescriptorsForAWebProcess) return nullptr;

  Window* asking = pages.find(opener);
  // Tied to the opener so that window.opener works. A pop-up is never designated for start-up
  // scripts and listens for no command, so its page has neither the bridge nor a way to the shell.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, "settings",
                                            webkit_web_view_get_settings(opener), "website-policies",
                                            own_media_policies(), nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_application_hold(impl.application.get());  // given back when it is destroyed
  gtk_window_set_title(GTK_WINDOW(window), asking ? asking->built_title.c_str() : "");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  wire_window(impl, window, view, *label);
  g_signal_connect(view, "close", G_CALLBACK(on_web_close), window);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), nullptr);

  auto* state = new PopupState{&impl, GTK_WINDOW(window)};
  g_signal_connect_data(
      view, "ready-to-show", G_CALLBACK(on_popup_ready), state,
      [](gpointer p, GClosure*) { delete static_cast<PopupState*>(p); }, GConnectFlags(0));

  Window entry;
  entry.label = *label;
  entry.window = GTK_WINDOW(window);
  entry.view = view;
  entry.built_title = asking ? asking->built_title : "";
  entry.process_group = asking ? asking->process_group : "";
  pages.windows.emplace(*label, std::move(entry));
  connect_to_window(window, "destroy", G_CALLBACK(on_destroy), impl, *label);
  connect_to_window(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl, *label);
  return GTK_WIDGET(view);
}

// The navigation policy, and the pages' own pop-ups.
void connect_web_handlers(Application::Impl& impl, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &impl.pages.policy);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &impl);
}

}  // namespace

void bring_forward(GtkWindow* window) {
  gtk_window_deiconify(window);
  // Workaround: window managers that prevent focus stealing refuse a request without a real
  // timestamp, which GTK does not have outside an event; on X11 the server's current time is the
  // moment of this request.
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#endif
  gtk_window_present_with_time(window, time);
}

bool inspector_wanted() {
  const char* value = g_getenv("TESSARIN_DESKTOP_INSPECTOR");
  return value && std::string_view(value) == "1";
}

WebKitWebContext* Application::Impl::web_context() {
  // The application's developers see the pages' console where they see the inspector.
  engine.console_to_shell = inspector_wanted();
  if (engine.create()) {
    WebKitWebContext* context = engine.context.get();
    allow_own_notifications(pages, context);
    scheme.register_on(context);
    connect_downloads(pages, context);
  }
  return engine.context.get();
}

namespace {

// The window's web view, with the settings its spec asks for; nothing when the engine made none.
// A window of a group that has a window open already joins that window's web process: a further
// window of an application then costs a page, not a process with its sandbox and bus proxy.
WebKitWebView* new_web_view(WebKitWebContext* context, const WindowSpec& spec, WindowTable& pages) {
  const auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
  // The engine's web inspector is for the application's developers, not for the person: it
  // opens only in a run started with TESSARIN_DESKTOP_INSPECTOR=1.
  webkit_settings_set_enable_developer_extras(settings.get(), inspector_wanted());
  if (spec.scripts_open_windows) {
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  }
  WebKitWebView* related = nullptr;
  if (!spec.process_group.empty()) {
    for (const auto& [_, w] : pages.windows) {
      if (w.process_group == spec.process_group) related = w.view;
    }
  }
  if (related) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings.get(),
                                        "website-policies", own_media_policies(), nullptr));
  }
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(),
                                      "website-policies", own_media_policies(), nullptr));
}

// The top-level window around the view, not yet shown, with the view's handlers.
GtkWidget* new_window(Application::Impl& impl, const WindowSpec& spec, WebKitWebView* view) {
  WindowTable& pages = impl.pages;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_application_hold(impl.application.get());  // given back when it is destroyed
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (spec.owner) {
    if (Window* owner = pages.find(*spec.owner)) {
      gtk_window_set_transient_for(GTK_WINDOW(window), owner->window);
      // Over the window it belongs to, as a dialog opens, unless its spec says where.
      if (!spec.position) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ON_PARENT);
    }
  }
  if (spec.min_width > 0 || spec.min_height > 0) {
    set_minimum_size(GTK_WINDOW(window), GTK_WIDGET(view), spec.min_width, spec.min_height);
  }
  wire_window(impl, window, view, spec.label);
  connect_web_handlers(impl, view);  // after the drops: see wire_window
  return window;
}

// The handlers that follow the window in the table: its end, its place, its web process, and
// the events its own handler asked for.
void connect_window_handlers(Application::Impl& impl, const WindowSpec& spec, GtkWidget* window, WebKitWebView* view) {
  connect_to_window(window, "destroy", G_CALLBACK(on_destroy), impl, spec.label);
  connect_to_window(window, "configure-event", G_CALLBACK(on_configure), impl, spec.label);
  connect_to_window(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl, spec.label);
  watch_responsiveness(impl.pages, view, spec.label);
  if (spec.on_event) {
    connect_to_window(window, "delete-event", G_CALLBACK(on_delete_event), impl, spec.label);
    connect_to_window(window, "focus-in-event", G_CALLBACK(on_focus_in), impl, spec.label);
  }
}

// Where the window goes: where it was, for a window whose state is kept, or where its spec says.
void place(Application::Impl& impl, const WindowSpec& spec, Window& w) {
  auto* window = w.window;
  if (spec.restore_state && impl.state.has(spec.label)) {
    impl.state.restore(window, spec.label);
  } else {
    if (spec.position) gtk_window_move(window, spec.position->first, spec.position->second);
    if (spec.maximized) gtk_window_maximize(window);
  }
  if (spec.restore_state) {
    w.tracked = true;
    impl.state.track(w.label, w.window);
  }
}

}  // namespace

Result<> Application::build_window(const WindowSpec& spec) {
  Impl& impl = *m_impl;
  WindowTable& pages = impl.pages;
  if (pages.find(spec.label)) return fail("a window labelled " + spec.label + " already exists");
  // A window's web process needs descriptors of this process; without them the engine would end
  // the whole program.
  if (descriptors_to_spare() < kDescriptorsForAWebProcess) {
    return fail("too few file descriptors are free to open another window");
  }
  WebKitWebView* view = new_web_view(impl.web_context(), spec, pages);
  if (!view) return fail("the web view could not be created");
  GtkWidget* window = new_window(impl, spec, view);

  Window entry;
  entry.label = spec.label;
  entry.window = GTK_WINDOW(window);
  entry.view = view;
  entry.built_title = spec.title;
  entry.commands = spec.commands;
  entry.on_event = spec.on_event;
  entry.start_url = spec.url;
  entry.process_group = spec.process_group;
  Window& w = pages.windows.emplace(spec.label, std::move(entry)).first->second;
  connect_window_handlers(impl, spec, window, view);
  if (spec.commands) impl.commands.listen(w.view, w.label);
  impl.finish_after_first_load(w.view);
  // The start-up scripts (and the command transport with them) go into this page only; the
  // designation reaches the web process before the page's first document.
  w.page_id = impl.engine.designate(w.view, spec.startup_scripts);
  place(impl, spec, w);

  // Shown first, as the engine's own programs do: the window manager maps it while the engine
  // starts the page's web process (with the sandbox, the load call waits for the process's D-Bus
  // proxy to come up).
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, spec.url.c_str());
  return {};
}

bool Application::has_saved_state(std::string_view label) const { return m_impl->state.has(label); }

bool Application::exists(std::string_view label) { return m_impl->pages.find(label) != nullptr; }

std::optional<bool> Application::is_fullscreen(std::string_view label) {
  Window* w = m_impl->pages.find(label);
  if (!w) return std::nullopt;
  return platform::is_fullscreen(w->window);
}

Result<> Application::set_fullscreen(std::string_view label, bool on) {
  Window* w = m_impl->pages.find(label);
  if (!w) return fail("no such window");
  platform::set_fullscreen(w->window, on);
  return {};
}

Result<> Application::close(std::string_view label) {
  Window* w = m_impl->pages.find(label);
  if (!w) return fail("no such window");
  // As if the person closed it: delete-event handlers run first.
  gtk_window_close(w->window);
  return {};
}

Result<> Application::present(std::string_view label) {
  Window* w = m_impl->pages.find(label);
  if (!w) return fail("no such window");
  bring_forward(w->window);
  return {};
}

std::vector<std::string> Application::labels() {
  std::vector<std::string> out;
  for (const auto& [label, _] : m_impl->pages.windows) out.push_back(label);
  return out;
}

std::optional<std::string> Application::title(std::string_view label) {
  Window* w = m_impl->pages.find(label);
  if (!w) return std::nullopt;
  const char* t = gtk_window_get_title(w->window);
  return std::string(t ? t : "");
}

std::optional<bool> Application::is_focused(std::string_view label) {
  Window* w = m_impl->pages.find(label);
  if (!w) return std::nullopt;
  return gtk_window_is_active(w->window) != FALSE;
}

std::optional<WindowGeometry> Application::geometry(std::string_view label) {
  Window* w = m_impl->pages.find(label);
  if (!w || !gtk_widget_get_realized(GTK_WIDGET(w->window))) return std::nullopt;
  WindowGeometry g;
  // GTK gives the frame's position and the content's size, both in logical pixels.
  gtk_window_get_position(w->window, &g.x, &g.y);
  gtk_window_get_size(w->window, &g.width, &g.height);
  g.maximized = gtk_window_is_maximized(w->window);
  g.scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
  return g;
}

std::vector<Rect> Application::monitors() { return logical_monitors(); }

}  // namespace shell::platform
