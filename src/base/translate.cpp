/*
 * Looks texts up in the program's own gettext domain, reads the language from that catalogue's
 * header, and puts values into a text's place holders.
 */
#include "base/translate.h"

#include <libintl.h>

#include <vector>

#include "base/build_settings.h"

namespace shell {
namespace {

const std::string& text_domain() {
  static const std::string domain(build::text_domain);
  return domain;
}

}  // namespace

const char* tr(const char* text) { return dgettext(text_domain().c_str(), text); }

const char* tr_plural(const char* one, const char* other, unsigned long n) {
  // Only picks the form for n; its "%d" stays for fill_in to replace.
  return dngettext(text_domain().c_str(), one, other, n);
}

std::string catalogue_language() {
  // The catalogue's header is the translation of the empty text: "Language: de\n" among others.
  const std::string_view header = dgettext(text_domain().c_str(), "");
  // The leading line break ties the match to the start of a line.
  constexpr std::string_view kField = "\nLanguage: ";
  const std::size_t at = header.find(kField);
  if (at == std::string_view::npos) return "en";
  std::string tag;
  for (std::size_t i = at + kField.size(); i < header.size() && header[i] != '\n'; ++i) {
    const char c = header[i];
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // One other character discards the whole tag: "pt_BR" gives "pt-BR", but "sr@latin" gives
    // "en".
    if (!allowed) return "en";
    tag += c == '_' ? '-' : c;
  }
  return tag.empty() ? "en" : tag;
}

std::string fill_in(std::string_view text, std::initializer_list<std::string_view> values) {
  const std::vector<std::string_view> list(values);
  std::string out;
  out.reserve(text.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" at the very end is copied here, so text[i + 1] below stays in range.
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[i + 1];
    if ((c == 's' || c == 'd') && next < list.size()) {
      out += list[next++];
      ++i;
    } else if (c >= '1' && c <= '9' && text.substr(i + 2, 2) == "$s" &&
               static_cast<std::size_t>(c - '1') < list.size()) {
      // Leaves next alone: "%2$s %s" with "a" and "b" gives "b a".
      out += list[static_cast<std::size_t>(c - '1')];
      i += 3;
    } else {
      out += '%';
    }
  }
  return out;
}

}  // namespace shell
