// Spell checking, as a browser has it: misspelled words underlined in text fields (not in those
// marked spellcheck="false"), with suggestions, "Add to Dictionary" and "Ignore" in their context
// menu. The languages are the person's (LANGUAGE, LC_ALL, LC_MESSAGES, LANG); those without a
// dictionary are left out, and where none has one the engine takes a dictionary that is there.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop.h"

namespace shell::platform {
namespace {

// "de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C" as GLib lists them: the plain tags, in order.
std::vector<std::string> locale_languages() {
  std::vector<std::string> out;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) {
    const std::string_view tag(*name);
    if (tag.empty() || tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string_view::npos) continue;
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.emplace_back(tag);
  }
  return out;
}

void set_languages(WebKitWebContext* context, const std::vector<std::string>& languages) {
  std::vector<const gchar*> list;
  for (const std::string& l : languages) list.push_back(l.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(context, list.data());
}

}  // namespace

void enable_spelling(WebKitWebContext* context) {
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  set_languages(context, locale_languages());
  // The engine loads the dictionaries it has and reports those: with none of the person's
  // languages, an empty list makes it take its default language's, or the first it finds.
  if (!webkit_web_context_get_spell_checking_languages(context)) set_languages(context, {});
}

}  // namespace shell::platform
