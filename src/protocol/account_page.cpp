#include "protocol/account_page.h"

#include <nlohmann/json.hpp>

#include "base/build_settings.h"
#include "base/text.h"
#include "base/translate.h"
#include "shell_protocol_texts.h"

namespace shell {
namespace {

// The countdown's text for 1 to 60 minutes, each in the grammatical number its count takes (a
// code is never good for longer than that; a longer count takes the last one).
constexpr unsigned kCountdownMinutes = 60;

// What the page's script writes itself, as JSON that can stand inside its script element.
std::string script_texts() {
  nlohmann::json minutes = nlohmann::json::array();
  for (unsigned n = 1; n <= kCountdownMinutes; ++n) {
    minutes.push_back(tr_plural("The code works for %d more minute.", "The code works for %d more minutes.", n));
  }
  const nlohmann::json texts = {
      {"minutes", std::move(minutes)},
      {"runOut", tr("The code has run out.")},
      {"signedIn", tr("Signed in.")},
      {"outside", tr("This window works only inside the Tessarin desktop app.")},
  };
  std::string out;
  // A catalogue's text that is not UTF-8 shows as U+FFFD rather than failing the page.
  for (const char c : texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
    if (c == '<') out += "\\u003c";  // no "</script>" can end the element early
    else out += c;
  }
  return out;
}

// The template's "{{text}}" in the person's language, with the service host for its "%s";
// "{{=lang}}" and "{{=texts}}" are the language of the texts and the script's own texts.
std::string filled_page() {
  const std::string host(build::service_host);
  return fill_marks(texts::account_html, [&](std::string_view key) -> std::string {
    if (key == "=lang") return catalogue_language();
    if (key == "=texts") return script_texts();
    return markup_escape(fill_in(tr(std::string(key).c_str()), {host}));
  });
}

}  // namespace

const std::string& account_page() {
  static const std::string page = filled_page();
  return page;
}

}  // namespace shell
