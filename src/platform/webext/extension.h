#pragma once
// The web process extension's parts, as its files see each other (extension.cpp describes the
// whole). Everything runs on the web process's main thread.

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/gobject.h"

namespace shell::webext {

using Value = GRef<JSCValue>;

// --- The entry point and the designations (extension.cpp) ---

// The page of this id, when this process has it.
WebKitWebPage* page_by_id(guint64 page_id);
// Whether the page's current main-frame document may call the shell.
bool may_call(WebKitWebPage* page);

// --- Calls and their answers (calls.cpp) ---

// The page's native send function: send(command, payload, settle[, headersJson]), bound to the
// page of `page_id`. `settle` takes (true, value) or (false, text, code).
Value new_send_function(JSCContext* ctx, guint64 page_id);
// While the page takes a batch of relayed messages, its calls of `command` with small JSON
// arguments wait in the page's outbox and leave together once the batch is done. False when an
// outbox is open already (a relay taken inside another): its calls join that one.
bool open_outbox(guint64 page_id, const std::string& command);
// Closes the page's outbox and sends what it holds.
void send_outbox(WebKitWebPage* page);

// --- Answers with bytes (bytes.cpp) ---

// Plain bytes in the answer's memory file: one Uint8Array; nothing when they cannot be read.
Value plain_bytes(JSCContext* ctx, WebKitUserMessage* reply, gsize size);
// A frame: [head, body], each a Uint8Array of its own; nothing when it cannot be read.
Value frame_value(JSCContext* ctx, WebKitUserMessage* reply, gsize size, gsize head);
// The page's bytes in a sealed memory file, for the shell; -1 when none could be made.
int bytes_to_memfd(const guint8* data, gsize size);

// --- Relayed messages and scripts from the shell (relay.cpp) ---

// The page takes relays and scripts from the shell from now on.
void listen_to_shell(WebKitWebPage* page);

// --- Media from the application's files (media_source.cpp) ---

// The private scheme's name, and the origin of the application's documents.
inline constexpr std::string_view kScheme = SHELL_SCHEME;
inline constexpr std::string_view kAppOrigin = SHELL_SCHEME "://localhost";

// Lets the media player read the application's files through the shell: registers the source
// element for the private scheme and asks the shell for the media channel. Once, as the web
// process starts.
void start_media(WebKitWebExtension* extension);
// A frame shows a new document: the application's own or not (the media player opens no file
// while any frame of the process shows another origin's).
void note_document(WebKitFrame* frame, bool own);

// --- Drops (drops.cpp) ---

// Watches the frame's document for drops of files that the page leaves alone.
void watch_drops(WebKitFrame* frame, guint64 page_id);

}  // namespace shell::webext
