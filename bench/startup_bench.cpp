// Start-up of the packaged program, as ratios against baselines measured in the same run, each
// showing the same page at the same window size:
//   - spawn to first frame: from spawning the process to the page's first drawn frame (the
//     second animation frame of the document, in the page's own clock, which counts from the
//     epoch like the system clock);
//   - UI-process memory: the resident set of the spawned process (not the web process) 2 s
//     after that frame.
// First with a small page, against the bare engine (bench/probe.cpp) loading it over file://, the
// shell and the bare engine each with and without the engine's sandbox (and the bare engine with
// spell checking on, for the shell's memory with the dictionaries both load); and the recovery of a
// window whose web process was killed, against a cold start.
// Then with an application of real size (a 10 MiB script bundle, a 5 MiB WebAssembly module that
// the page compiles and instantiates, and 50 small scripts, style sheets and images), the first
// frame counted once all of them are in use, against the bare engine serving the same folder over
// its own custom scheme and against MiniBrowser loading it over file://.
// The program is the one in the .deb given as the argument, unpacked with dpkg -x. Runs alternate
// between the contenders, each going first in turn, so that whatever else the machine does weighs
// on all alike; each figure is the median over the rounds, and the page's own marks (navigation
// start, bundle run, WebAssembly fetched and compiled, load event) show where the time goes.
// With "app" after the package, only the second part runs.
// Run it under tests/e2e/run-under-desktop.sh (see bench/run.sh).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"

using namespace e2e;
using bench::median;
using bench::rss_kib;

namespace {

constexpr int kRounds = 12;
bool quick = false;
constexpr int kAppRounds = 9;
const char* const kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

std::string page_html(const std::string& channel) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Start</title><script>"
         "requestAnimationFrame(() => requestAnimationFrame(() => {"
         " window.firstFrame = performance.timeOrigin + performance.now(); }));"
         "</script></head><body><h1>Sheets</h1><p>A page to start with.</p>"
         "<script src=\"driver.js\" data-channel=\"" +
         channel + "\"></script></body></html>";
}

// ---------------------------------------------------------------------------------------------
// The application of real size

constexpr int kChunks = 30, kStyles = 10, kImages = 10;
constexpr size_t kBundleBytes = 10u << 20;
constexpr size_t kWasmCodeBytes = 4u << 20, kWasmDataBytes = 1u << 20;

std::string two_digits(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

void leb128(std::string& out, std::uint64_t value) {
  do {
    const auto byte = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    out += static_cast<char>(value ? byte | 0x80 : byte);
  } while (value);
}

void section(std::string& module, char id, const std::string& content) {
  module += id;
  leb128(module, content.size());
  module += content;
}

// A valid module of about 5 MiB: 4 MiB of functions (i32) -> i32, each adding 64 constants to its
// argument, the first exported as "f0", and a 1 MiB data segment in a memory of its own.
std::string wasm_module() {
  constexpr int kAdds = 64;
  constexpr size_t kBodyBytes = 1 + 2 + 3 * kAdds + 1;
  const size_t functions = kWasmCodeBytes / (kBodyBytes + 2);
  std::string module("\0asm\x01\0\0\0", 8);
  section(module, 1, std::string("\x01\x60\x01\x7f\x01\x7f", 6));
  std::string list;
  leb128(list, functions);
  list.append(functions, '\0');
  section(module, 3, list);
  section(module, 5, std::string("\x01\x00\x10", 3));  // one memory of 16 pages (1 MiB)
  section(module, 7,
          std::string("\x01\x02"
                      "f0"
                      "\x00\x00",
                      6));
  std::string code;
  leb128(code, functions);
  for (size_t f = 0; f < functions; ++f) {
    leb128(code, kBodyBytes);
    code += std::string("\x00\x20\x00", 3);  // no locals; local.get 0
    for (int i = 0; i < kAdds; ++i) {
      code += '\x41';  // i32.const k
      code += static_cast<char>((f + static_cast<size_t>(i)) % 64);
      code += '\x6a';  // i32.add
    }
    code += '\x0b';
  }
  section(module, 10, code);
  std::string data("\x01\x00\x41\x00\x0b", 5);  // active, memory 0, at offset 0
  leb128(data, kWasmDataBytes);
  std::mt19937 rng(11);
  for (size_t i = 0; i < kWasmDataBytes; ++i) data += static_cast<char>(rng());
  section(module, 11, data);
  return module;
}

// f0(1): the argument plus the 64 constants 0..63.
constexpr int kWasmAnswer = 1 + 63 * 64 / 2;

std::string bundle_js() {
  std::string out = "\"use strict\";\n";
  out.reserve(kBundleBytes + 4096);
  for (int i = 0; out.size() < kBundleBytes; ++i) {
    const std::string n = std::to_string(i);
    out += "function m" + n + "(a, b) { const t = a * " + std::to_string(i % 97) + " + b; return t > " + n + " ? \"k" +
           n + ":\" + t : [t, a, b].join(\"/\"); }\n";
  }
  out += "window.bundleReady = m1(3, 4) === \"k1:7\";\nwindow.marks.bundle = performance.now();\n";
  return out;
}

std::string index_html(const std::string& channel) {
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Start</title>\n"
      "<script>window.marks = { start: performance.timeOrigin };\n"
      "window.wasmModule = fetch(\"app.wasm\").then((r) => r.arrayBuffer()).then((b) => {\n"
      "  window.marks.wasmFetched = performance.now(); return WebAssembly.compile(b); })\n"
      "  .then((m) => { window.marks.wasmCompiled = performance.now(); return m; });</script>\n";
  for (int i = 0; i < kStyles; ++i) html += "<link rel=\"stylesheet\" href=\"styles/s" + two_digits(i) + ".css\">\n";
  html += "<script src=\"bundle.js\"></script>\n";
  for (int i = 0; i < kChunks; ++i) html += "<script src=\"chunks/c" + two_digits(i) + ".js\"></script>\n";
  html += "</head><body><h1>Sheets</h1><p>A page to start with.</p>\n";
  for (int i = 0; i < kImages; ++i)
    html +=
        "<img class=\"s" + two_digits(i) + "\" src=\"images/i" + two_digits(i) + ".svg\" width=\"32\" height=\"32\">\n";
  html += R"(<script>
window.addEventListener("load", async () => {
  window.marks.load = performance.now();
  try {
    const instance = await WebAssembly.instantiate(await window.wasmModule);
    window.inUse = {
      bundle: window.bundleReady === true,
      chunks: window.chunks,
      styles: document.styleSheets.length,
      images: [...document.images].filter((i) => i.complete && i.naturalWidth > 0).length,
      wasm: instance.exports.f0(1),
    };
    requestAnimationFrame(() => requestAnimationFrame(() => {
      window.firstFrame = performance.timeOrigin + performance.now();
    }));
  } catch (e) {
    window.loadError = String(e);
  }
});
</script>
<script src="driver.js" data-channel=")" +
          channel + "\"></script></body></html>";
  return html;
}

void write_app(const Sandbox& box, const fs::path& dir) {
  box.write(dir / "bundle.js", bundle_js());
  box.write(dir / "app.wasm", wasm_module());
  const std::string filler(1500, ' ');
  for (int i = 0; i < kChunks; ++i) {
    box.write(dir / ("chunks/c" + two_digits(i) + ".js"), "window.chunks = (window.chunks || 0) + 1;\nwindow.chunk" +
                                                              std::to_string(i) + " = (x) => x * " + std::to_string(i) +
                                                              ";\n/*" + filler + "*/\n");
  }
  for (int i = 0; i < kStyles; ++i) {
    box.write(dir / ("styles/s" + two_digits(i) + ".css"),
              ".s" + two_digits(i) + " { margin: " + std::to_string(i) + "px; border: 1px solid #" +
                  std::to_string(100 + i * 80) + "; }\n/*" + filler + "*/\n");
  }
  for (int i = 0; i < kImages; ++i) {
    box.write(dir / ("images/i" + two_digits(i) + ".svg"),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\"><circle cx=\"16\" cy=\"16\" r=\"" +
                  std::to_string(4 + i) + "\" fill=\"#3a6\"/><!--" + filler + "--></svg>\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Measuring

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Sample {
  double first_frame_ms = 0;
  double rss_kib = 0;
  std::map<std::string, double> marks;  // the page's marks, in ms from the spawn
};

enum class Memory { Measure, Skip };

// Spawns, waits for the page's first frame (then 2 s more when memory is measured), and ends the
// process.
std::optional<Sample> measure(Server& server, const Sandbox& box, Shell::Options options, const std::string& channel,
                              Memory memory) {
  const double spawned = epoch_ms();
  Shell process(box, std::move(options));
  if (!server.wait_for_channel(channel, 60s)) {
    std::fprintf(stderr, "%s did not start:\n%s", channel.c_str(), process.stderr_text().c_str());
    return std::nullopt;
  }
  Page page = server.page(channel);
  Json got;
  eventually(
      [&] {
        got = page.eval(
            "return window.loadError ? { error: window.loadError } : "
            "window.firstFrame ? { frame: window.firstFrame, inUse: window.inUse ?? null, "
            "marks: window.marks ?? null } : null");
        return !got.is_null();
      },
      30s);
  if (!got.contains("frame")) {
    std::fprintf(stderr, "%s: no first frame: %s\n", channel.c_str(), got.dump().c_str());
    return std::nullopt;
  }
  const Json& in_use = got["inUse"];
  if (!in_use.is_null() && !(in_use["bundle"] == true && in_use["chunks"] == kChunks && in_use["styles"] == kStyles &&
                             in_use["images"] == kImages && in_use["wasm"] == kWasmAnswer)) {
    std::fprintf(stderr, "%s: not all in use: %s\n", channel.c_str(), in_use.dump().c_str());
    return std::nullopt;
  }
  Sample s;
  s.first_frame_ms = got["frame"].get<double>() - spawned;
  if (got["marks"].is_object()) {
    const double start = got["marks"]["start"].get<double>();
    for (const auto& [name, value] : got["marks"].items())
      s.marks[name] = (name == "start" ? 0 : value.get<double>()) + start - spawned;
  }
  if (memory == Memory::Measure) {
    std::this_thread::sleep_for(2s);
    s.rss_kib = rss_kib(process.pid());
  }
  process.stop();
  return s;
}

void row(const char* what, double shell, double baseline, const char* unit, double target) {
  const double ratio = shell / baseline;
  std::printf("%-44s %10.1f %s %10.1f %s %8.2fx", what, shell, unit, baseline, unit, ratio);
  if (target > 0) std::printf("   target <= %.2fx %s", target, ratio <= target ? "ok" : "MISSED");
  std::printf("\n");
}

std::string spread(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.0f-%.0f ms", *lo, *hi);
  return text;
}

// The window-state file that gives the shell the probe's window size, not maximized.
void place_like_probe(const Sandbox& box) {
  box.write(box.window_state_file(),
            R"({"main":{"width":1024,"height":700,"x":100,"y":100,"maximized":false,"visible":true,)"
            R"("decorated":true,"fullscreen":false}})");
}

// The small page, in four kinds of run interleaved round by round: the bare engine without and
// with its sandbox, and the shell with its sandbox (as it runs) and without it (the engine's
// switch). Then the recovery: from a kill of the shell's web process to the restored page's
// first frame, against the cold start of the same page.
bool small_page(Server& server, const Sandbox& box, const fs::path& shell_binary) {
  box.write_page(server, "index.html", "unused");  // writes driver.js
  const fs::path probe_dir = box.dir / "probe";
  fs::create_directories(probe_dir);
  fs::copy_file(box.root() / "driver.js", probe_dir / "driver.js", fs::copy_options::overwrite_existing);

  struct Kind {
    const char* name;
    Shell::Options options;
    bool probe;
    std::vector<double> frame, rss;
  };
  constexpr int kKinds = 5;
  Kind kinds[kKinds] = {{"bare", {}, true, {}, {}},
                        {"bare-sandboxed", {}, true, {}, {}},
                        {"shell", {}, false, {}, {}},
                        {"shell-unsandboxed", {}, false, {}, {}},
                        {"bare-spelling", {}, true, {}, {}}};
  kinds[0].options.binary = kinds[1].options.binary = kinds[4].options.binary = fs::path(PROBE_BINARY);
  kinds[2].options.binary = kinds[3].options.binary = shell_binary;
  kinds[3].options.env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  std::vector<double> restore, cold;
  const int rounds = quick ? 6 : kRounds;
  for (int r = 0; r < rounds; ++r) {
    // Each kind goes first in turn.
    for (int k = 0; k < kKinds; ++k) {
      Kind& kind = kinds[(k + r) % kKinds];
      if (quick && (&kind == &kinds[1] || &kind == &kinds[2])) continue;
      const std::string channel = std::string(kind.name) + "-" + std::to_string(r);
      Shell::Options options = kind.options;
      if (kind.probe) {
        box.write(probe_dir / "index.html", page_html(channel));
        options.args = {"file://" + (probe_dir / "index.html").string()};
        if (&kind == &kinds[1]) options.args.push_back("--sandbox");
        if (&kind == &kinds[4]) options.args.push_back("--spelling");
      } else {
        box.write(box.root() / "index.html", page_html(channel));
        place_like_probe(box);
      }
      std::this_thread::sleep_for(300ms);  // the one before has wound down
      const auto sample = measure(server, box, options, channel, Memory::Measure);
      if (!sample) return false;
      kind.frame.push_back(sample->first_frame_ms);
      kind.rss.push_back(sample->rss_kib);
    }

    // A cold start, then its web process killed: the window is already up, the page comes back.
    // (A program that does not restore its page, an older build, skips this part.)
    if (quick || restore.size() < static_cast<size_t>(r)) continue;
    const std::string channel = "restore-" + std::to_string(r);
    box.write(box.root() / "index.html", page_html(channel));
    place_like_probe(box);
    Shell::Options options;
    options.binary = shell_binary;
    const double spawned = epoch_ms();
    Shell process(box, options);
    Page page = server.page(channel);
    Json frame;
    if (!server.wait_for_channel(channel, 60s) ||
        !eventually([&] { return !(frame = page.eval("return window.firstFrame ?? null")).is_null(); }, 30s)) {
      std::fprintf(stderr, "the restore run did not start:\n%s", process.stderr_text().c_str());
      return false;
    }
    cold.push_back(frame.get<double>() - spawned);
    const int polls = server.polls(channel);
    const double killed = epoch_ms();
    for (pid_t p : web_processes(process.pid())) ::kill(p, SIGKILL);
    if (!eventually([&] { return server.polls(channel) > polls; }, 30s) ||
        !eventually([&] { return !(frame = page.eval("return window.firstFrame ?? null")).is_null(); }, 30s)) {
      std::fprintf(stderr, "the page did not come back after its web process was killed\n");
      cold.pop_back();
      process.stop();
      continue;
    }
    restore.push_back(frame.get<double>() - killed);
    process.stop();
  }
  auto med = [](const std::vector<double>& v) { return median(v); };
  std::printf("A small page, %d interleaved rounds (medians); the bare engine loads it over file://\n", rounds);
  std::printf("%-44s %13s %13s %9s\n", "", "shell", "baseline", "ratio");
  if (!quick) row("spawn to first frame, sandbox on", med(kinds[2].frame), med(kinds[0].frame), "ms", 1.05);
  row("spawn to first frame, sandbox off", med(kinds[3].frame), med(kinds[0].frame), "ms", 1.02);
  if (!quick)
    row("UI-process memory 2 s after, sandbox on", med(kinds[2].rss) / 1024, med(kinds[0].rss) / 1024, "MiB", 1.05);
  row("UI-process memory 2 s after, sandbox off", med(kinds[3].rss) / 1024, med(kinds[0].rss) / 1024, "MiB", 1.05);
  // The shell checks spelling, whose dictionaries the bare engine above never loads: against the
  // bare engine with spell checking on, the same work on both sides.
  row("  the same, bare engine checking spelling", med(kinds[3].rss) / 1024, med(kinds[4].rss) / 1024, "MiB", 1.05);
  if (!quick) row("  the sandbox's own cost: bare engine with it", med(kinds[1].frame), med(kinds[0].frame), "ms", 0);
  // Runs of one round follow each other within seconds, so a round's ratio is little moved by the
  // machine's slower and faster spells; their spread says how far the medians above can be trusted.
  std::printf("  per round, against the bare engine in the same round: median (lowest-highest)\n");
  for (const Kind* kind : {&kinds[2], &kinds[3], &kinds[1]}) {
    if (kind->frame.size() != kinds[0].frame.size()) continue;
    std::vector<double> ratios;
    for (size_t r = 0; r < kind->frame.size(); ++r) ratios.push_back(kind->frame[r] / kinds[0].frame[r]);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("    %-40s %.2fx (%.2f-%.2f)\n", kind->name, median(ratios), *lo, *hi);
  }
  if (!restore.empty()) {
    row("kill to the restored page's first frame", med(restore), med(cold), "ms", 1.0);
    std::printf("  (the restore's baseline: a cold start of the same page in the same round)\n");
  }
  return true;
}

bool real_size_app(Server& server, const Sandbox& box, const fs::path& shell_binary) {
  // All three load the very same folder: the shell's application root.
  const fs::path root = box.root();
  box.write_page(server, "index.html", "unused");  // writes driver.js
  write_app(box, root);

  std::vector<double> shell, bare, mini;
  std::map<std::string, std::vector<double>> shell_marks, bare_marks, mini_marks;
  for (int r = 0; r < kAppRounds; ++r) {
    const std::string n = std::to_string(r);
    Shell::Options probe;
    probe.binary = fs::path(PROBE_BINARY);
    probe.args = {"probe://localhost/index.html", "--serve", root.string()};
    Shell::Options browser;
    browser.binary = fs::path(kMiniBrowser);
    browser.args = {"--geometry=1024x700", "--allow-file-access-from-file-urls=true",
                    "file://" + (root / "index.html").string()};
    Shell::Options own;
    own.binary = shell_binary;
    place_like_probe(box);

    struct Contender {
      const char* name;
      Shell::Options* options;
      std::vector<double>* frames;
      std::map<std::string, std::vector<double>>* marks;
    };
    std::vector<Contender> order = {{"bare-", &probe, &bare, &bare_marks},
                                    {"mini-", &browser, &mini, &mini_marks},
                                    {"app-", &own, &shell, &shell_marks}};
    // Each goes first in turn, so that none always follows the same one while it winds down.
    std::rotate(order.begin(), order.begin() + r % 3, order.end());
    for (const Contender& c : order) {
      const std::string channel = c.name + n;
      box.write(root / "index.html", index_html(channel));
      std::this_thread::sleep_for(500ms);  // the one before has wound down
      const auto sample = measure(server, box, *c.options, channel, Memory::Skip);
      if (!sample) return false;
      c.frames->push_back(sample->first_frame_ms);
      for (const auto& [name, at] : sample->marks) (*c.marks)[name].push_back(at);
    }
  }
  std::printf("An application of real size, spawn to first frame with all of it in use\n");
  std::printf("  medians over %d rounds; spread: shell %s, bare engine %s, MiniBrowser %s\n", kAppRounds,
              spread(shell).c_str(), spread(bare).c_str(), spread(mini).c_str());
  std::printf("%-44s %13s %13s %9s\n", "", "shell", "baseline", "ratio");
  row("vs the bare engine's own custom scheme", median(shell), median(bare), "ms", 1.05);
  row("vs MiniBrowser over file://", median(shell), median(mini), "ms", 1.2);
  row("  bare engine's scheme vs MiniBrowser", median(bare), median(mini), "ms", 0);
  // Where the time goes: the page's own marks, as medians from the spawn.
  std::printf("%-44s %13s %13s %13s\n", "  ms from spawn (medians)", "shell", "bare engine", "MiniBrowser");
  const std::pair<const char*, const char*> marks[] = {{"start", "navigation start"},
                                                       {"bundle", "script bundle run"},
                                                       {"wasmFetched", "WebAssembly fetched"},
                                                       {"wasmCompiled", "WebAssembly compiled"},
                                                       {"load", "load event (all files in)"}};
  for (const auto& [name, label] : marks) {
    if (!shell_marks.count(name) || !bare_marks.count(name) || !mini_marks.count(name)) continue;
    std::printf("  %-42s %10.1f ms %10.1f ms %10.1f ms\n", label, median(shell_marks[name]), median(bare_marks[name]),
                median(mini_marks[name]));
  }
  std::printf("  %-42s %10.1f ms %10.1f ms %10.1f ms\n", "first frame", median(shell), median(bare), median(mini));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_bench PACKAGE.deb [app]\n");
    return 2;
  }
  const bool only_app = argc > 2 && std::string(argv[2]) == "app";
  // "quick": the small page only, six rounds, without the sandboxed runs and the recovery; for
  // comparing builds against each other.
  quick = argc > 2 && std::string(argv[2]) == "quick";
  Server server;
  Sandbox box;
  const fs::path unpacked = box.dir / "package";
  std::string output;
  if (run_command("dpkg -x '" + std::string(argv[1]) + "' '" + unpacked.string() + "' 2>&1", &output) != 0) {
    std::fprintf(stderr, "could not unpack %s: %s", argv[1], output.c_str());
    return 1;
  }
  // The packaged program shows the sandbox's application folder, beside the packaged shell.json.
  const fs::path resources = unpacked / "usr/lib" / SHELL_PRODUCT_NAME;
  fs::remove_all(resources / "app");
  fs::create_directory_symlink(box.root(), resources / "app");
  const fs::path shell_binary = unpacked / "usr/bin" / SHELL_EXECUTABLE_NAME;

  if (!only_app && !small_page(server, box, shell_binary)) return 1;
  if (quick) return 0;
  if (!real_size_app(server, box, shell_binary)) return 1;
  return 0;
}
