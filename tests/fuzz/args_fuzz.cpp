// Fuzzes the decoding of command arguments: the first byte picks a decoder, the rest is the JSON
// argument text exactly as a page could send it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/args.h"
#include "base/command.h"
#include "base/json.h"
#include "files/file_commands.h"

namespace {

using namespace shell;

[[noreturn]] void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant violated: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Error texts reach pages as one line; a line break would split a log entry or a message.
void check_error(std::string_view text) {
  if (text.empty()) violated("empty error text", text);
  if (text.find('\n') != std::string_view::npos) violated("error text spans lines", text);
  if (text.find('\0') != std::string_view::npos) violated("error text holds a NUL", text);
}

template <typename T>
void check(const Result<T>& result) {
  if (!result) check_error(result.error());
}

void check_filters(const DialogOpts& opts) {
  for (const DialogFilter& filter : clean_filters(opts.filters)) {
    if (filter.extensions.empty()) violated("filter left without extensions", filter.name);
    for (const std::string& ext : filter.extensions) {
      if (ext.empty() || ext.front() == '.') violated("extension not cleaned", ext);
    }
  }
}

constexpr std::string_view kKeys[] = {"on", "path", "opts", "id", ""};
constexpr std::string_view kCommands[] = {"qs_set_fullscreen", "qs_read_file", "qs_stat", "qs_list_dir"};
constexpr std::string_view kDialogCommands[] = {"qs_open_dialog", "qs_save_dialog", "qs_open_folder_dialog"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto doc = parse_json(text);
  if (!doc) {
    // The parser's description becomes part of an invalid-args answer.
    check_error(doc.error());
    return 0;
  }

  // What the shell writes back must read as the same value.
  auto again = parse_json(to_json_text(doc->value));
  if (!again) violated("serialised value does not parse", again.error());
  if (again->value != doc->value) violated("serialised value reads differently", to_json_text(doc->value));

  Invocation call;
  call.window = "main";
  call.args = std::move(*doc);

  const std::string_view key = kKeys[(pick >> 3) % std::size(kKeys)];
  const std::string k(key);
  if ((pick & 7) == 7) {
    call.command = std::string(kDialogCommands[(pick >> 3) % std::size(kDialogCommands)]);
    auto opts = decode_dialog_opts(call);
    check(opts);
    if (opts) check_filters(*opts);
    return 0;
  }
  call.command = std::string(kCommands[(pick >> 3) % std::size(kCommands)]);
  const ArgReader reader(call);
  switch (pick & 7) {
    case 0: check(reader.boolean(k)); break;
    case 1: check(reader.text(k)); break;
    case 2: check(reader.u64(k)); break;
    case 3: check(reader.optional_boolean(k)); break;
    case 4: check(reader.optional_any(k)); break;
    case 5: {
      auto m = reader.member(k, true);
      check(m);
      if (m && !*m) violated("a required member came back empty", k);
      break;
    }
    case 6: {
      auto m = reader.member(k, false);
      check(m);
      if (m && *m && (*m)->is_null()) violated("an optional null member came back", k);
      break;
    }
  }
  return 0;
}
