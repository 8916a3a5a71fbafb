// The engine's own baseline for the benchmarks: a bare WebKitGTK window, with nothing of the
// shell, that loads the URL it is given, answers `webkit.messageHandlers.probe.postMessage()`
// with its argument (the plain post-with-reply round trip), and lets file:// pages fetch files.
// With `--serve DIR` it also answers its own custom scheme, probe://localhost/PATH, with the files
// of DIR the way a bare program would: a GIO file stream, its size and a content type. With
// `--sandbox` its web process runs in the engine's sandbox. With `--windows` a page may also open
// further windows, 1440x900 as a suite application's are, the way a bare program would (post
// "open:URL"), and close its own (post "close").
// A measurement tool, not part of the shell.

#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

bool g_windows = false;
WebKitSettings* g_settings = nullptr;

GtkWidget* new_window(const char* uri, int width, int height);

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer window) {
  if (g_windows && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (std::strncmp(text, "open:", 5) == 0) {
      new_window(text + 5, 1440, 900);
    } else if (std::strcmp(text, "close") == 0) {
      // Not from inside the view's own handler.
      g_idle_add(
          [](gpointer w) {
            gtk_widget_destroy(GTK_WIDGET(w));
            return G_SOURCE_REMOVE;
          },
          window);
    }
    g_free(text);
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

GtkWidget* new_window(const char* uri, int width, int height) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "probe", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(content, "script-message-with-reply-received::probe", G_CALLBACK(on_message), window);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", g_settings, nullptr));
  g_object_unref(content);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  return window;
}

const char* content_type(const char* path) {
  const char* dot = std::strrchr(path, '.');
  if (!dot) return "application/octet-stream";
  static const struct {
    const char* ext;
    const char* type;
  } table[] = {{".html", "text/html; charset=utf-8"},
               {".js", "text/javascript; charset=utf-8"},
               {".css", "text/css; charset=utf-8"},
               {".json", "application/json; charset=utf-8"},
               {".wasm", "application/wasm"},
               {".svg", "image/svg+xml"},
               {".png", "image/png"},
               {".wav", "audio/wav"}};
  for (const auto& row : table) {
    if (std::strcmp(dot, row.ext) == 0) return row.type;
  }
  return "application/octet-stream";
}

// Answers on the main thread: opening a file is quick, and WebKit reads the stream itself.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const std::string path = std::string(static_cast<const char*>(data)) + webkit_uri_scheme_request_get_path(request);
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &error);
  GFileInfo* info =
      stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, &error) : nullptr;
  if (!info) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), g_file_info_get_size(info));
    webkit_uri_scheme_response_set_content_type(response, content_type(path.c_str()));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(info);
  }
  if (stream) g_object_unref(stream);
  g_object_unref(file);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  if (argc >= 3 && std::strcmp(argv[argc - 1], "--windows") == 0) {
    g_windows = true;
    --argc;
  }
  if (argc >= 3 && std::strcmp(argv[argc - 1], "--sandbox") == 0) {
    webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    --argc;
  }
  // Spell checking on, with the English dictionary (the one every test machine has), as an
  // application that checks spelling has it.
  if (argc >= 3 && std::strcmp(argv[argc - 1], "--spelling") == 0) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    const gchar* const languages[] = {"en_US", nullptr};
    webkit_web_context_set_spell_checking_languages(context, languages);
    --argc;
  }
  if (argc == 4 && std::strcmp(argv[2], "--serve") == 0) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "probe", on_scheme_request, argv[3], nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "probe");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "probe");
  }
  g_settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(g_settings, TRUE);
  GtkWidget* window = new_window(argv[1], 1024, 700);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
