// Desktop notifications from pages: the application's own documents may show them without
// asking; every other origin is refused. The shell hands them to the desktop's notification
// service itself rather than leaving that to the engine, so that what a page writes reaches the
// desktop as plain text of a size a desktop shows: a service that reads markup in the body, or
// one whose capabilities are not known, gets it escaped; invisible characters are taken out (see
// displayable_text), and title and body are cut to a few hundred and a few thousand characters.
// A page that sends more than a few per second
// has the rest dropped (closed at once, as if dismissed). Activating a notification brings its
// window to the front and tells the page.

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "base/rate_limit.h"
#include "base/text.h"
#include "base/transport.h"
#include "platform/desktop/desktop.h"

namespace shell::platform {

// The desktop's notification service as the shell uses it: asked for its capabilities once, at
// the first notification, and followed for clicks and closes from then on.
struct Notifier {
  static constexpr const char* kName = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  // A burst of five, then two a second: more than any application needs to tell a person.
  static constexpr double kBurst = 5, kPerSecond = 2;
  // Shown notifications the shell still follows; the oldest is let go past this.
  static constexpr std::size_t kFollowed = 256;
  // More than desktops show: GNOME's and KDE's bubbles show a few lines of the body.
  static constexpr std::size_t kTitleChars = 256, kBodyChars = 4096;
  // A title or body larger than this is shown cut as any other, but not followed: the engine
  // keeps a notification's whole text while it is open, so the shell closes such a one on the
  // engine's side at once (the page hears it closed, and a click on it does nothing). A page
  // cannot have the shell hold megabytes of text that no desktop shows.
  static constexpr std::size_t kFollowedBytes = 64 * 1024;

  struct Shown {
    GRef<WebKitNotification> notification;
    std::string label;  // the window it brings forward
  };

  WindowTable* pages = nullptr;
  GRef<GDBusConnection> bus;
  enum class Capabilities { Unknown, Asking, Known } capabilities = Capabilities::Unknown;
  bool body_markup = false;
  std::deque<Shown> waiting;  // until the capabilities are known
  RateLimit rate{kBurst, kPerSecond};
  bool told_of_dropping = false;
  std::map<guint32, Shown> shown;         // by the service's id
  std::map<std::string, guint32> by_tag;  // the service's id of the latest of each tag
  // Sent or waiting, with no id from the service yet; and of those, the ones the page closed.
  std::set<WebKitNotification*> in_flight, cancelled;
};

namespace {

struct NotifyingWindow {
  WindowTable* pages;
  std::string label;
};

struct NotifyCall {
  Notifier* notifier;
  Notifier::Shown shown;
  bool let_go = false;  // too large to follow (Notifier::kFollowedBytes)
};

void close_on_service(Notifier& n, guint32 id) {
  g_dbus_connection_call(n.bus.get(), Notifier::kName, Notifier::kPath, Notifier::kName, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  Notifier& n = *call->notifier;
  WebKitNotification* notification = call->shown.notification.get();
  const GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  n.in_flight.erase(notification);
  const bool cancelled = n.cancelled.erase(notification) > 0;
  // No longer in flight, so its "closed" finds nothing of the shell's to close.
  if (call->let_go) webkit_notification_close(notification);
  if (!reply) return;
  guint32 id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  if (cancelled) return close_on_service(n, id);
  if (call->let_go) return;
  if (n.shown.size() >= Notifier::kFollowed && !n.shown.count(id)) n.shown.erase(n.shown.begin());
  if (const gchar* tag = webkit_notification_get_tag(notification); tag && *tag) {
    if (n.by_tag.size() >= Notifier::kFollowed)
      std::erase_if(n.by_tag, [&](const auto& t) { return !n.shown.count(t.second); });
    n.by_tag[tag] = id;
  }
  n.shown[id] = std::move(call->shown);  // a replaced notification keeps its id
}

void send(Notifier& n, Notifier::Shown waiting) {
  WebKitNotification* notification = waiting.notification.get();
  const gchar* title = webkit_notification_get_title(notification);
  const gchar* body = webkit_notification_get_body(notification);
  const bool let_go = (title && std::strlen(title) > Notifier::kFollowedBytes) ||
                      (body && std::strlen(body) > Notifier::kFollowedBytes);
  const std::string summary = displayable_text(title ? title : "", false, Notifier::kTitleChars);
  std::string text = displayable_text(body ? body : "", true, Notifier::kBodyChars);
  if (n.body_markup) text = markup_escape(text);

  guint32 replaces = 0;
  if (const gchar* tag = webkit_notification_get_tag(notification); tag && *tag) {
    if (auto it = n.by_tag.find(tag); it != n.by_tag.end() && n.shown.count(it->second)) replaces = it->second;
  }
  const gchar* program = g_get_prgname();
  const gchar* name = g_get_application_name();
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (program) g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(program));
  g_dbus_connection_call(n.bus.get(), Notifier::kName, Notifier::kPath, Notifier::kName, "Notify",
                         g_variant_new("(susssasa{sv}i)", name ? name : "", replaces, program ? program : "",
                                       summary.c_str(), text.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified,
                         new NotifyCall{&n, std::move(waiting), let_go});
}

// The page closed its notification (`close()`, a replacement by tag), or the service did.
void on_closed(WebKitNotification* notification, gpointer data) {
  auto& n = *static_cast<Notifier*>(data);
  if (n.in_flight.count(notification)) {
    n.cancelled.insert(notification);
    return;
  }
  for (auto it = n.shown.begin(); it != n.shown.end(); ++it) {
    if (it->second.notification.get() != notification) continue;
    const guint32 id = it->first;
    n.shown.erase(it);
    return close_on_service(n, id);
  }
}

void on_service_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer data) {
  auto& n = *static_cast<Notifier*>(data);
  const std::string_view name = signal;
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto it = n.shown.find(id);
    if (it == n.shown.end() || std::string_view(action) != "default") return;
    const GRef<WebKitNotification> notification = it->second.notification;
    if (Window* w = n.pages->find(it->second.label)) bring_forward(w->window);
    webkit_notification_clicked(notification.get());
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    auto it = n.shown.find(id);
    if (it == n.shown.end()) return;
    const GRef<WebKitNotification> notification = std::move(it->second.notification);
    n.shown.erase(it);
    webkit_notification_close(notification.get());  // the page hears of it
  }
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  auto& n = *static_cast<Notifier*>(data);
  const GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  // A service that did not say (it failed, or took longer than the call may) is taken to read
  // markup, as most do: there, unescaped text could show what the page did not write (a link, an
  // image), while escaped text in a service that reads none shows its entities, the lesser harm.
  n.body_markup = !reply;
  if (reply) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    for (const gchar* capability = nullptr; g_variant_iter_loop(iter, "&s", &capability);) {
      if (std::string_view(capability) == "body-markup") n.body_markup = true;
    }
    g_variant_iter_free(iter);
  }
  n.capabilities = Notifier::Capabilities::Known;
  while (!n.waiting.empty()) {
    Notifier::Shown next = std::move(n.waiting.front());
    n.waiting.pop_front();
    send(n, std::move(next));
  }
}

bool connect_bus(Notifier& n) {
  if (n.bus) return true;
  n.bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!n.bus) return false;
  g_dbus_connection_signal_subscribe(n.bus.get(), Notifier::kName, Notifier::kName, nullptr, Notifier::kPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_service_signal, &n, nullptr);
  return true;
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  auto* ref = static_cast<NotifyingWindow*>(data);
  Notifier& n = *ref->pages->notifier;
  if (!n.rate.take(RateLimit::Clock::now()) || !connect_bus(n)) {
    if (!n.told_of_dropping) {
      n.told_of_dropping = true;
      std::fprintf(stderr,
                   "Tessarin desktop shell: a page sent more notifications than a few a second; the rest "
                   "are dropped\n");
    }
    webkit_notification_close(notification);
    return TRUE;
  }
  g_signal_connect(notification, "closed", G_CALLBACK(on_closed), &n);
  n.in_flight.insert(notification);
  Notifier::Shown waiting{GRef<WebKitNotification>::ref(notification), ref->label};
  if (n.capabilities == Notifier::Capabilities::Known) {
    send(n, std::move(waiting));
    return TRUE;
  }
  n.waiting.push_back(std::move(waiting));
  if (n.capabilities == Notifier::Capabilities::Unknown) {
    n.capabilities = Notifier::Capabilities::Asking;
    g_dbus_connection_call(n.bus.get(), Notifier::kName, Notifier::kPath, Notifier::kName, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_capabilities, &n);
  }
  return TRUE;
}

// Only the application's own documents get the permission; the engine asks here for any other.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  const auto* pages = static_cast<WindowTable*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  if (uri && is_own_document(uri, pages->command_origin)) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

void on_initialize_permissions(WebKitWebContext* context, gpointer data) {
  const auto* pages = static_cast<WindowTable*>(data);
  if (pages->command_origin.empty()) return;
  WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri((pages->command_origin + "/").c_str());
  GList* allowed = g_list_append(nullptr, own);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(own);
}

}  // namespace

void allow_own_notifications(WindowTable& pages, WebKitWebContext* context) {
  g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(on_initialize_permissions), &pages);
}

void connect_notifications(WindowTable& pages, WebKitWebView* view, const std::string& label) {
  if (!pages.notifier) {
    pages.notifier = std::make_shared<Notifier>();
    pages.notifier->pages = &pages;
  }
  g_signal_connect_data(
      view, "show-notification", G_CALLBACK(on_show_notification), new NotifyingWindow{&pages, label},
      [](gpointer p, GClosure*) { delete static_cast<NotifyingWindow*>(p); }, GConnectFlags(0));
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &pages);
}

}  // namespace shell::platform
