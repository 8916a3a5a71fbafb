// What people expect of a desktop application beyond the pages: notifications that reach the
// desktop and bring their window back when activated.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bus_object.h"
#include "harness.h"

namespace e2e {
namespace {

// A stand-in for the desktop's notification service on the test desktop's private session bus:
// it keeps what arrives, and activates a notification as a click on it would.
class NotificationService {
 public:
  struct Shown {
    std::uint32_t id = 0;
    std::string app, summary, body;
  };

  // What the service answers when asked for its capabilities: plain bodies, bodies with markup
  // (as most desktops' do), or never a word.
  enum class Capabilities { Plain, Markup, NoAnswer };
  explicit NotificationService(Capabilities capabilities = Capabilities::Plain) : m_capabilities(capabilities) {}
  ~NotificationService() {
    std::lock_guard lock(m_mutex);
    for (GDBusMethodInvocation* unanswered : m_unanswered) g_object_unref(unanswered);
  }
  bool ready() { return m_object.owned(); }

  std::vector<Shown> shown() {
    std::lock_guard lock(m_mutex);
    return m_shown;
  }
  // What the service says when the person clicks the notification.
  void activate(std::uint32_t id) {
    m_object.emit("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, "default"));
  }

 private:
  static constexpr const char* kInterface = R"(
    <node><interface name="org.freedesktop.Notifications">
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
      </method>
      <method name="CloseNotification"><arg type="u" direction="in"/></method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="GetServerInformation">
        <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/>
      </method>
      <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
      <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    </interface></node>)";

  void on_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "Notify") {
      const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                    nullptr);
      std::uint32_t id;
      {
        std::lock_guard lock(m_mutex);
        id = m_next++;
        m_shown.push_back({id, app, summary, body});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (method == "GetCapabilities" && m_capabilities == Capabilities::NoAnswer) {
      std::lock_guard lock(m_mutex);
      m_unanswered.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
    } else if (method == "GetCapabilities") {
      const bool markup = m_capabilities == Capabilities::Markup;
      const gchar* capabilities[] = {"actions", "body", markup ? "body-markup" : nullptr, nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::mutex m_mutex;
  const Capabilities m_capabilities;
  std::vector<Shown> m_shown;
  std::vector<GDBusMethodInvocation*> m_unanswered;
  std::uint32_t m_next = 1;
  BusObject m_object{"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kInterface,
                     [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                       on_call(method, parameters, invocation);
                     }};
};

class Desktop : public ShellTest {};

// The application's own page shows a notification without asking; it reaches the desktop's
// service, and activating it brings the window back to the front and tells the page.
TEST_F(Desktop, NotificationsReachTheDesktopAndBringTheirWindowBack) {
  NotificationService service;
  ASSERT_TRUE(service.ready()) << "the stand-in could not own the service's name";
  box.write_app(server);
  ASSERT_TRUE(launch());
  auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  // Asked without a click, as pages ask on load: the engine itself would say "denied".
  EXPECT_EQ(main().eval("return await Notification.requestPermission()"), "granted");
  EXPECT_EQ(main().eval("return await new Promise((resolve) => Notification.requestPermission(resolve))"), "granted");
  EXPECT_EQ(main().eval(R"(
    window.clicked = false;
    const n = new Notification("Saved", { body: "notes.txt" });
    n.onclick = () => { window.clicked = true; };
    return Notification.permission)"),
            "granted");
  // A generous wait: on a busy machine the engine's first call to the service has taken over 10 s.
  ASSERT_TRUE(eventually([&] { return service.shown().size() == 1; }, 40s)) << "nothing reached the desktop";
  const auto shown = service.shown().at(0);
  EXPECT_EQ(shown.summary, "Saved");
  EXPECT_EQ(shown.body, "notes.txt");

  ASSERT_EQ(run_command("xdotool windowminimize --sync " + window->id), 0);
  ASSERT_TRUE(eventually([&] { return active_window() != window->id; }));
  service.activate(shown.id);
  EXPECT_TRUE(eventually([&] { return active_window() == window->id; })) << "the window did not come back";
  EXPECT_TRUE(eventually([&] { return main().eval("return window.clicked") == true; }));

  // Another origin's page in the same window gets no permission.
  ASSERT_TRUE(navigate("main", serve_foreign_page("/foreign.html", "foreign"), "foreign"));
  EXPECT_EQ(server.page("foreign").eval("return typeof Notification === 'undefined' ? 'no notifications' : "
                                        "await Notification.requestPermission()"),
            "denied");
  EXPECT_EQ(service.shown().size(), 1u);
}

// A notification outlives the pop-up that showed it: activated after the pop-up closed, it brings
// nothing forward and the program runs on.
TEST_F(Desktop, ANotificationOfAClosedWindowDoesNothingWhenActivated) {
  NotificationService service;
  ASSERT_TRUE(service.ready()) << "the stand-in could not own the service's name";
  box.write_app(server, "",
                {{"popup.html", "<title>Other</title><script>new Notification('From the pop-up')</script>"}});
  ASSERT_TRUE(launch());
  main().open_popup("popup.html", "width=400,height=300");
  auto popup = wait_for_window("^Other$");
  ASSERT_TRUE(popup);
  ASSERT_TRUE(eventually([&] { return service.shown().size() == 1; }, 40s)) << "nothing reached the desktop";
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + popup->id + " key --clearmodifiers ctrl+w"), 0);
  ASSERT_TRUE(eventually([] { return find_windows("^Other$").empty(); }));
  service.activate(service.shown().at(0).id);
  run_command("xdotool sleep 1");
  EXPECT_TRUE(shell->running()) << shell->stderr_text();
  EXPECT_EQ(main().eval("return 'still here'"), "still here");
}

// What a page writes reaches the desktop as the text it is: a service that reads markup in the
// body gets it escaped, and control characters and direction overrides are gone.
TEST_F(Desktop, NotificationsCarryPlainText) {
  NotificationService service(NotificationService::Capabilities::Markup);
  ASSERT_TRUE(service.ready()) << "the stand-in could not own the service's name";
  box.write_app(server);
  ASSERT_TRUE(launch());
  main().eval(R"(
    new Notification("Sa\u0007ved\u001b[31m \u202Etxt.exe", {
      body: 'Done <b>now</b> & <a href="https://evil.example/">here</a> <img src="file:///etc/passwd">\nnext line'
    });
    return null)");
  ASSERT_TRUE(eventually([&] { return service.shown().size() == 1; }, 40s)) << "nothing reached the desktop";
  const auto shown = service.shown().at(0);
  EXPECT_EQ(shown.summary, "Saved[31m txt.exe");
  EXPECT_EQ(shown.body,
            "Done &lt;b&gt;now&lt;/b&gt; &amp; &lt;a href=&quot;https://evil.example/&quot;&gt;here&lt;/a&gt; "
            "&lt;img src=&quot;file:///etc/passwd&quot;&gt;\nnext line");
}

// Invisible characters that make a text read as another are gone too; the joiner of an emoji
// sequence stays.
TEST_F(Desktop, NotificationsLoseInvisibleCharactersButNotEmojiJoiners) {
  NotificationService service;
  ASSERT_TRUE(service.ready()) << "the stand-in could not own the service's name";
  box.write_app(server);
  ASSERT_TRUE(launch());
  main().eval(R"(
    new Notification("pay\u200Bpal\u200F\u061C\uFEFF\u2028com\u{E0041}", {
      body: "\u{1F468}\u200D\u{1F469}\u200D\u{1F467} a\u200Db\uFFF9c\uFFFBd\u2029e"
    });
    return null)");
  ASSERT_TRUE(eventually([&] { return service.shown().size() == 1; }, 40s)) << "nothing reached the desktop";
  const auto shown = service.shown().at(0);
  EXPECT_EQ(shown.summary, "paypalcom");
  EXPECT_EQ(shown.body, "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 abcd\ne");
}

// A 16 MB body reaches the desktop cut to a few thousand characters (and a long title to a few
// hundred), each marked as cut. The shell lets such a notification go at once, so that the
// engine keeps none of its text: the page hears it closed. The shell stays as it was.
TEST_F(Desktop, ANotificationOfAnySizeReachesTheDesktopCut) {
  NotificationService service;
  ASSERT_TRUE(service.ready()) << "the stand-in could not own the service's name";
  box.write_app(server);
  ASSERT_TRUE(launch());
  main().eval(R"(window.bigClosed = false;
                 window.big = new Notification("t".repeat(100000), { body: "b".repeat(16 << 20) });
                 big.onclose = () => { bigClosed = true; };
                 return null)",
              60s);
  ASSERT_TRUE(eventually([&] { return service.shown().size() == 1; }, 40s)) << "nothing reached the desktop";
  const auto shown = service.shown().at(0);
  EXPECT_EQ(shown.summary, std::string(256, 't') + "\xe2\x80\xa6");
  EXPECT_EQ(shown.body, std::string(4096, 'b') + "\xe2\x80\xa6");
  EXPECT_TRUE(eventually([&] { return main().eval("return window.bigClosed") == true; }));
  EXPECT_EQ(main().eval("return (await tessarinDesktop.info()).windowId"), "main");
}

// A service that never says what it reads gets bodies escaped, once the shell has given up
// asking: such a service may read markup.
TEST_F(Desktop, AServiceThatNeverAnswersGetsEscapedBodies) {
  NotificationService service(NotificationService::Capabilities::NoAnswer);
  ASSERT_TRUE(service.ready()) << "the stand-in could not own the service's name";
  box.write_app(server);
  ASSERT_TRUE(launch());
  main().eval(R"(new Notification("Saved", { body: '<a href="https://evil.example/">here</a> & <b>now</b>' });
                 return null)");
  ASSERT_TRUE(eventually([&] { return service.shown().size() == 1; }, 40s)) << "nothing reached the desktop";
  EXPECT_EQ(service.shown().at(0).body,
            "&lt;a href=&quot;https://evil.example/&quot;&gt;here&lt;/a&gt; &amp; &lt;b&gt;now&lt;/b&gt;");
}

// A page that fires notifications without end reaches the desktop with a few of them; the rest
// close at once, and the shell stays responsive.
TEST_F(Desktop, ABurstOfNotificationsIsCutToAFewASecond) {
  NotificationService service;
  ASSERT_TRUE(service.ready()) << "the stand-in could not own the service's name";
  box.write_app(server);
  ASSERT_TRUE(launch());
  const auto start = std::chrono::steady_clock::now();
  main().eval(R"(
    window.closes = 0;
    for (let i = 0; i < 1000; i++) new Notification("Note " + i).onclose = () => { closes++; };
    return null)");
  ASSERT_TRUE(eventually([&] { return main().eval("return closes").get<int>() >= 900; }, 40s))
      << main().eval("return closes").dump() << " closed, " << service.shown().size() << " shown";
  std::this_thread::sleep_for(1s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto shown = service.shown();
  EXPECT_GE(shown.size(), 5u);
  EXPECT_LE(static_cast<double>(shown.size()), 5 + 2 * seconds + 1) << "in " << seconds << " s";
  EXPECT_EQ(shown.at(0).summary, "Note 0");
  EXPECT_EQ(main().eval("return (await tessarinDesktop.info()).windowId"), "main");
}

}  // namespace
}  // namespace e2e
