// A second program's web page as a drag source, for the end-to-end tests: a small WebKitGTK
// window titled "Web drag source" whose page writes the files named on the command line into its
// drag as a text/uri-list (one line each, CRLF, as RFC 2483 asks), the way any web page in a
// browser-like program can. The tests drag from it with xdotool; it ends once a drag has ended
// (or after two minutes without one).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

// A JavaScript string literal for a UTF-8 text whose only control characters are line ends.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  }
  return out + "\"";
}

// Titled only once its page can start a drag (loaded, and drawn a moment later), so that a test
// that finds the window may drag.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_timeout_add(
      500,
      [](gpointer w) {
        gtk_window_set_title(GTK_WINDOW(w), "Web drag source");
        return G_SOURCE_REMOVE;
      },
      window);
}

void quit_soon(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  g_timeout_add(
      500,
      [](gpointer) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string list;
  for (int i = 1; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    list += std::string(uri) + "\r\n";
    g_free(uri);
  }
  const std::string page = R"(<!doctype html><body style="margin:0">
    <div id="handle" draggable="true" style="position:fixed;inset:0;background:#36c"></div>
    <script>
      handle.addEventListener("dragstart", (e) => {
        e.dataTransfer.setData("text/uri-list", )" +
                           quoted(list) + R"();
      });
      handle.addEventListener("dragend", () => window.webkit.messageHandlers.ended.postMessage(""));
    </script>)";

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  webkit_user_content_manager_register_script_message_handler(content, "ended");
  g_signal_connect(content, "script-message-received::ended", G_CALLBACK(quit_soon), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  gtk_window_set_title(GTK_WINDOW(window), "Loading");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "https://pages.example/");
  g_timeout_add_seconds(
      120,
      [](gpointer) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
