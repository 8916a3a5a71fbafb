// The application's life cycle: the registrations made before it runs, the single instance and
// later launches, start-up and the end (the last window closing, or a signal), and the main
// thread's task queue.

#include <glib-unix.h>

#include <csignal>

#include "platform/app/app_state.h"
#include "platform/desktop/desktop.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace shell::platform {
namespace {

// What the desktop gave a later launch to finish its start-up notification (X11) or to let its
// window come forward (Wayland's activation token).
void set_startup_id(const gchar* id) {
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, id);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, id);
#endif
}

// The sizes window managers and task switchers show (the desktop entry's icon serves the rest).
gboolean set_window_icons(gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  GList* icons = nullptr;
  for (const int size : {16, 32, 48, 64, 128}) {
    if (GdkPixbuf* icon =
            gtk_icon_theme_load_icon(theme, impl->app_id.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr)) {
      icons = g_list_append(icons, icon);
    }
  }
  if (icons) {
    // Windows shown already do not take up a default that comes after them.
    gtk_window_set_default_icon_list(icons);
    GList* shown = gtk_window_list_toplevels();
    for (GList* l = shown; l; l = l->next) {
      GList* own = gtk_window_get_icon_list(GTK_WINDOW(l->data));
      if (!own) gtk_window_set_icon_list(GTK_WINDOW(l->data), icons);
      g_list_free(own);
    }
    g_list_free(shown);
  }
  g_list_free_full(icons, g_object_unref);
  return G_SOURCE_REMOVE;
}

// Spell checking loads its dictionaries (several megabytes) when it is turned on: until the first
// page is on screen that work would only stand in its way.
gboolean enable_spelling_later(gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  if (WebKitWebContext* context = impl->engine.context.get()) enable_spelling(context);
  return G_SOURCE_REMOVE;
}

// Once the first page has loaded, spelling is turned on, and the windows get their icons a moment
// later: until that page is on screen the main thread has more urgent work (mapping the window,
// answering the web process), and GTK decodes the icon at every size the theme has, the largest
// ones included.
void on_first_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load_changed), data);
  auto* impl = static_cast<Application::Impl*>(data);
  if (impl->first_load_seen) return;
  impl->first_load_seen = true;
  g_idle_add_full(G_PRIORITY_LOW, enable_spelling_later, impl, nullptr);
  g_timeout_add_full(G_PRIORITY_LOW, 1000, set_window_icons, impl, nullptr);
}

// Runs a posted task once on the main context, then frees it.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  if (!g_application_command_line_get_is_remote(cmdline)) {
    if (!impl->setup_done) {
      impl->setup_done = true;
      // Held while the setup step runs: the shell has no window yet and must not quit.
      g_application_hold(app);
      impl->setup();
      g_application_release(app);
    }
    return 0;
  }
  // A later launch: hand over what it was started with; it then ends with status 0. The window
  // it brings forward completes the launch's start-up notification.
  if (GVariant* platform = g_application_command_line_get_platform_data(cmdline)) {
    const gchar* startup_id = nullptr;
    if (!g_variant_lookup(platform, "activation-token", "&s", &startup_id)) {
      g_variant_lookup(platform, "desktop-startup-id", "&s", &startup_id);
    }
    if (startup_id) set_startup_id(startup_id);
    g_variant_unref(platform);
  }
  std::vector<std::string> args;
  int argc = 0;
  const GStrvPtr argv(g_application_command_line_get_arguments(cmdline, &argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv.get()[i]);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  if (impl->second_launch) impl->second_launch(std::move(args), cwd ? cwd : "");
  return 0;
}

// Before any window exists; only the first instance gets here.
void on_startup(GApplication* app, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  gtk_init(nullptr, nullptr);
  start_desktop(app);
  // Docks and task bars group windows by their X11 class (the desktop entry's StartupWMClass) or
  // their Wayland app id (the desktop entry's name): both are the application id.
  gdk_set_program_class(impl->app_id.c_str());
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  for (const std::string& dir : impl->icon_dirs) {
    GStrvPtr path;
    {
      gchar** list = nullptr;
      gtk_icon_theme_get_search_path(theme, &list, nullptr);
      path.reset(list);
    }
    bool known = false;
    for (gchar** p = path.get(); p && *p; ++p) known = known || dir == *p;
    if (!known) gtk_icon_theme_append_search_path(theme, dir.c_str());
  }
  // Only the first instance shows pages; the trial of the web processes' sandbox runs while the
  // rest of the start-up does, and so does the start of the accessibility bus's proxy.
  if (!sandbox_turned_off()) {
    impl->engine.sandbox.start();
    impl->engine.accessibility.start(g_get_user_runtime_dir(), impl->app_id, g_application_get_dbus_connection(app),
                                     impl->person_env);
  }
}

void on_shutdown(GApplication*, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  impl->state.write();
  impl->engine.accessibility.stop();
}

// Closes the window as the person would, its delete-event handlers first (the close guard, the
// window state), and at once. GTK would drop a delete event for a window outside the grab of a
// modal dialog (a leave-page question of any window), leaving the windows open until the end's
// time ran out.
void close_at_once(GtkWindow* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->any.send_event = TRUE;
  gboolean kept = FALSE;
  g_signal_emit_by_name(window, "delete-event", event, &kept);
  if (!kept) gtk_widget_destroy(GTK_WIDGET(window));
  gdk_event_free(event);
}

gboolean on_end_signal(gpointer data) {
  static_cast<Application::Impl*>(data)->end();
  return G_SOURCE_CONTINUE;
}

}  // namespace

Application::Impl::Impl(Application& owner, std::string_view id)
    : self(owner), app_id(id), main_thread(std::this_thread::get_id()), person_env(prepare_engine_environment(id)) {}

void Application::Impl::finish_after_first_load(WebKitWebView* view) {
  if (!first_load_seen) g_signal_connect(view, "load-changed", G_CALLBACK(on_first_load_changed), this);
}

Application::Application(std::string_view app_id) : m_impl(std::make_unique<Impl>(*this, app_id)) {}

Application::~Application() = default;

void Application::set_window_state_file(std::optional<std::string> path) { m_impl->state.open(std::move(path)); }

void Application::set_second_launch_handler(std::function<void(std::vector<std::string>, std::string)> handler) {
  m_impl->second_launch = std::move(handler);
}

void Application::set_scheme_handler(std::string scheme, std::function<SchemeResponse(const SchemeRequest&)> handler) {
  m_impl->scheme.scheme = std::move(scheme);
  m_impl->scheme.handler = std::move(handler);
}

void Application::set_media_opener(std::function<MediaFile(std::string_view request_path)> opener) {
  m_impl->scheme.media = std::move(opener);
}

void Application::set_command_handler(std::function<bool(Invocation, Responder)> handler) {
  m_impl->commands.handler = std::move(handler);
}

void Application::set_web_policy(WebPolicy policy) { m_impl->pages.policy = std::move(policy); }

void Application::set_website_data_dir(std::optional<std::string> dir) {
  m_impl->engine.website_data_dir = std::move(dir);
}

void Application::set_threads(bool on) { m_impl->engine.threads = on; }

void Application::set_extension_dir(std::string dir) { m_impl->engine.extension_dir = std::move(dir); }

void Application::set_command_origin(std::string origin) { m_impl->pages.command_origin = std::move(origin); }

void Application::add_icon_dir(std::string dir) { m_impl->icon_dirs.push_back(std::move(dir)); }

int Application::run(int argc, char** argv, std::function<void()> setup) {
  m_impl->setup = std::move(setup);
  m_impl->args.assign(argv, argv + argc);
  // The X11 instance name and the fallback Wayland app id.
  g_set_prgname(m_impl->app_id.c_str());
  // Without a session bus GApplication runs as a non-unique application: every launch is its
  // own shell.
  m_impl->application =
      GRef<GApplication>::adopt(g_application_new(m_impl->app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  g_signal_connect(m_impl->application.get(), "command-line", G_CALLBACK(on_command_line), m_impl.get());
  g_signal_connect(m_impl->application.get(), "startup", G_CALLBACK(on_startup), m_impl.get());
  g_signal_connect(m_impl->application.get(), "shutdown", G_CALLBACK(on_shutdown), m_impl.get());
  // A session that logs out, a service manager, a terminal that closes or Ctrl+C: the shell ends
  // as when its last window is closed, with its window state saved and status 0. The signals
  // arrive on the main loop, so no handler runs inside an arbitrary function.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_end_signal, m_impl.get());
  return g_application_run(m_impl->application.get(), argc, argv);
}

void Application::post(std::function<void()> task) {
  if (is_current()) return task();
  // Always through the loop, never run here: once the loop has ended, GLib would run an
  // invoked task on the calling worker itself, and with it GTK and WebKit calls.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), free_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void Application::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task,
                     new std::function<void()>(std::move(task)), free_task);
}

bool Application::is_current() const { return std::this_thread::get_id() == m_impl->main_thread; }

void Application::Impl::end() {
  GApplication* app = application.get();
  // Asked twice, or nothing left to close: end now.
  if (ending || pages.windows.empty()) {
    g_application_quit(app);
    return;
  }
  ending = true;
  // Every window closes as if the person closed it, so its close handlers run (the window state
  // among them); the application ends with the last one. A window that is not on screen yet, or
  // one that will not close, does not hold the end up for long.
  pages.close_every([](Window& w) {
    if (gtk_widget_get_realized(GTK_WIDGET(w.window))) close_at_once(w.window);
    else gtk_widget_destroy(GTK_WIDGET(w.window));
  });
  // A dialog waiting in a loop of its own is answered as if the person cancelled it.
  for (GtkNativeDialog* dialog : std::vector(pages.running_dialogs)) gtk_native_dialog_hide(dialog);
  g_timeout_add_seconds(
      3,
      [](gpointer app) {
        g_application_quit(G_APPLICATION(app));
        return G_SOURCE_REMOVE;
      },
      app);
}

}  // namespace shell::platform
