// The pages' console, for the application's developers: in a run with the inspector on, the web
// process extension sends every console message of a window's pages here, and each becomes one
// line on standard error with its level, where it came from and its line. What a page writes is
// made displayable first (no control characters, no direction overrides, line breaks shown as
// "\n"), so that no page can forge a line of the shell's or drive the terminal, and long texts are
// cut.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/desktop/desktop.h"
#include "platform/transport/wire.h"

namespace shell::platform {
namespace {

// Enough for a stack trace; a page that logs more has the inspector to read it in.
constexpr std::size_t kMostText = 4096;

// In the order of the engine's WebKitConsoleMessageLevel and WebKitConsoleMessageSource (the
// web process extension's API, which this side does not include).
constexpr const char* kLevels[] = {"info", "log", "warning", "error", "debug"};
constexpr const char* kKinds[] = {"javascript", "network", "console", "security", "other"};

template <std::size_t N>
const char* name_of(const char* const (&names)[N], guint32 value, const char* otherwise) {
  return value < N ? names[value] : otherwise;
}

// One line of the page's text, at most `most` bytes of it, cut between characters.
std::string one_line(std::string_view text, std::size_t most) {
  std::string lines;
  for (char c : text) {
    if (c == '\n') {
      lines += "\\n";
    } else if (c != '\r') {
      lines += c;
    }
  }
  std::string out = displayable_text(lines, /*keep_lines=*/false);
  if (out.size() <= most) return out;
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "…";
}

gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!wire::is(webkit_user_message_get_name(message), params, wire::kConsole)) return FALSE;
  guint32 level = 0, kind = 0, line = 0;
  const gchar* text = nullptr;
  const gchar* source = nullptr;
  g_variant_get(params, wire::kConsole.type, &level, &kind, &text, &source, &line);
  const std::string where = one_line(source, 512);
  std::fprintf(stderr, "Tessarin desktop shell: console of window %s: %s (%s) %s:%u: %s\n",
               static_cast<const char*>(data), name_of(kLevels, level, "log"), name_of(kKinds, kind, "other"),
               where.empty() ? "(no source)" : where.c_str(), line, one_line(text, kMostText).c_str());
  g_free(const_cast<gchar*>(text));
  g_free(const_cast<gchar*>(source));
  return TRUE;
}

}  // namespace

void connect_console(WebKitWebView* view, const std::string& label) {
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(on_message), g_strdup(label.c_str()),
      [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
}

}  // namespace shell::platform
