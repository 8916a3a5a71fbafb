#pragma once
// The messages between the shell and its web process extension (webext/), for both sides: each
// message's name and the GVariant type of what it carries. WebKit carries them as user messages;
// a message without parameters has the type nullptr. The extension includes this header and
// GLib's, nothing else of the shell's platform code.

#include <glib.h>

#include <cstring>

namespace shell::wire {

struct Message {
  const char* name;
  const char* type;  // GVariant type of the parameters; nullptr for none
};

// Whether a message received is `m`: its name, and parameters of its type. Parameters of a
// message that has none are not looked at.
inline bool is(const char* name, GVariant* params, const Message& m) {
  if (!name || std::strcmp(name, m.name) != 0) return false;
  return !m.type || (params && g_variant_is_of_type(params, G_VARIANT_TYPE(m.type)));
}

// --- The shell to every web process (the extension object) ---

// Start-up scripts travel once to each web process, each under a number of its own, and pages
// name theirs by number: every window has the same bridge, which would otherwise travel with each
// designation to every web process.
// What each web process starts with, its initialization data: (number, text) for every script so
// far; (page id, own origin, script numbers) for every designated page; whether the pages'
// console messages go to the shell; and the origin that alone pages may load from where the
// application asked for threads (SharedArrayBuffer), empty otherwise.
inline constexpr const char* kStartup = "(a(ts)a(tsat)bs)";
// Scripts not sent before: (number, text) each. Sent ahead of the first designation that names them.
inline constexpr Message kScripts{"scripts", "a(ts)"};
inline constexpr const char* kScript = "(ts)";
// One more page: (page id, own origin, script numbers).
inline constexpr Message kDesignate{"designate", "(tsat)"};
// A page is gone: its id.
inline constexpr Message kRelease{"release", "t"};

// --- A web process to the shell (the extension object) ---

// The media player's way to the application's files, asked for once as a web process starts.
// The reply has the same name and one descriptor beside it: the process's end of the media
// channel (media_wire.h), on which it opens the files the private scheme would serve. A reply
// without a descriptor is a refusal.
inline constexpr Message kMediaChannel{"media-channel", nullptr};

// --- The shell to one page ---

// A script for the page's own document.
inline constexpr Message kEval{"eval", "s"};
// Messages for the page's listener: (listener, fallback command, (id, message JSON, session) each).
inline constexpr Message kRelay{"relay", "(ssa(tss))"};
inline constexpr const char* kRelayItems = "a(tss)";
inline constexpr const char* kRelayItem = "(tss)";
// The extension's answers to a relay: the page had them, or it was not the application's own.
inline constexpr Message kRelayDone{"done", nullptr};
inline constexpr Message kRelayRefused{"refused", nullptr};

// --- A page to the shell ---

// A call: the message's name is the command's, its parameters (JSON argument or nothing,
// headers JSON, size of the bytes, whether it carries bytes). The bytes travel beside it in a
// sealed memory file (none for no bytes).
inline constexpr const char* kCallType = "(msstb)";
// Calls of one command made while the page took a relay: (command, each call's JSON argument).
inline constexpr Message kBatch{"batch", "(sas)"};
// The page has the bytes of the answer with this ticket.
inline constexpr Message kTaken{"taken", "t"};
// The page left a drop of files alone.
inline constexpr Message kDropped{"dropped", nullptr};
// A console message of the page's, where the shell asked for them: (level, kind, text, the
// address of its source, line), level and kind as the engine numbers them.
inline constexpr Message kConsole{"console", "(uussu)"};

// --- The shell's answers to a call ---

// A JSON value.
inline constexpr Message kOk{"ok", "s"};
// Bytes in the memory file beside it: (size, ticket); ticket 0 asks for no word that they were taken.
inline constexpr Message kBytes{"bytes", "(tt)"};
// A cloud reply's frame, head and body in one memory file: (size, size of the head, ticket).
inline constexpr Message kFrame{"frame", "(ttt)"};
// A failure: (code, text). The code is the page's ("not_allowed", "error" for a failure without
// one); the text is what the page shows, code included ("not_allowed: only the hub").
inline constexpr Message kError{"error", "(ss)"};
// The answers to a batch, in order: (whether it succeeded, code, JSON value or text) each.
inline constexpr Message kBatchAnswers{"batch", "a(bss)"};
inline constexpr const char* kBatchAnswer = "(bss)";

}  // namespace shell::wire
