#pragma once
// The shell's own texts in the person's language: gettext's catalogue of this program, bound at
// start-up (platform/desktop.cpp). Without a catalogue for the language, the English text itself.
// Texts that pages are promised (error codes and messages, event names) never go through here.

#include <initializer_list>
#include <string>
#include <string_view>

namespace shell {

const char* tr(const char* text);
// The form for `n` of a text with a number in it ("%d more minute", "%d more minutes").
const char* tr_plural(const char* one, const char* other, unsigned long n);

// The language of the catalogue the texts come from, as a language tag ("de", "pt-BR"); "en"
// without one.
std::string catalogue_language();

// `text` with its "%s" (in order) or "%1$s", "%2$s"... (a translation may reorder them) replaced by
// `values`; "%d" takes the next value too. A place holder without a value is left as it is.
std::string fill_in(std::string_view text, std::initializer_list<std::string_view> values);

}  // namespace shell
