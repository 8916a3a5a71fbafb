// The application's assets as pages fetch them, as ratios against baselines measured in the same
// run on the same engine: the bare engine (bench/probe.cpp) answering its own custom scheme from
// the same folder the simple way (a GIO file stream), and the bare engine fetching the same files
// over file://. Figures: a 64 MiB asset, a 10 MiB one, and 50 files of 16 KiB fetched at once,
// each the best of two fetches, median over the rounds. Then the memory that serving a 256 MiB
// asset costs: the growth of the resident set of the UI process (the spawned one) and of its web
// process while a page reads the asset and drops what it read, for the shell and for the bare
// engine's scheme, each in fresh processes. Run it under tests/e2e/run-under-desktop.sh (see bench/run.sh).

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"

using namespace e2e;
using bench::median;
using bench::rss_kib;

namespace {

constexpr int kRounds = 5;
constexpr int kMemoryRounds = 3;
constexpr int kSmallFiles = 50;

const char* kPageFunctions = R"JS(
window.best = async (runs, f) => {
  let m = Infinity;
  for (let i = 0; i < runs; i++) { const t = performance.now(); await f(); m = Math.min(m, performance.now() - t); }
  return m;
};
window.fetchAll = (urls) => Promise.all(urls.map(async (u) => (await fetch(u)).arrayBuffer()));
window.drain = async (url) => {
  const reader = (await fetch(url)).body.getReader();
  let total = 0;
  for (;;) { const { done, value } = await reader.read(); if (done) return total; total += value.length; }
};
)JS";

void random_file(const fs::path& path, size_t size, unsigned seed) {
  std::vector<char> bytes(size);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<char>(rng());
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The web process that `parent` spawned, found by its name among the parent's children.
pid_t web_process_of(pid_t parent) {
  pid_t found = -1;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = text.substr(open + 1, close - open - 1);
    pid_t ppid = 0;
    std::sscanf(text.c_str() + close + 1, " %*c %d", &ppid);
    if (ppid == parent && name.rfind("WebKitWebProces", 0) == 0) found = pid;
  }
  ::closedir(proc);
  return found;
}

struct Growth {
  double ui_mib = 0, web_mib = 0, seconds = 0;
};

// Reads the asset at `url` in the page and drops it, sampling both processes meanwhile; the
// growth is the peak over the resident set just before.
Growth memory_growth(Page& page, pid_t ui, const std::string& url) {
  const pid_t web = web_process_of(ui);
  const double ui_before = rss_kib(ui), web_before = web > 0 ? rss_kib(web) : 0;
  std::atomic<bool> done{false};
  double ui_peak = ui_before, web_peak = web_before;
  std::thread sampler([&] {
    while (!done) {
      ui_peak = std::max(ui_peak, rss_kib(ui));
      if (web > 0) web_peak = std::max(web_peak, rss_kib(web));
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const Json total = page.eval("return await drain(" + Json(url).dump() + ")", 300s);
  done = true;
  sampler.join();
  Growth g;
  g.ui_mib = (ui_peak - ui_before) / 1024;
  g.web_mib = (web_peak - web_before) / 1024;
  g.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!total.is_number()) g.seconds = -1;
  return g;
}

void row(const char* what, double shell, double baseline, double target) {
  const double ratio = shell / baseline;
  std::printf("%-40s %10.1f ms %10.1f ms %8.2fx", what, shell, baseline, ratio);
  if (target > 0) std::printf("   target <= %.2fx %s", target, ratio <= target ? "ok" : "MISSED");
  std::printf("\n");
}

}  // namespace

int main() {
  Server server;
  Sandbox box;
  const fs::path root = box.root();
  random_file(root / "assets/big.bin", 64u << 20, 1);
  random_file(root / "assets/bundle.bin", 10u << 20, 2);
  std::string small_list = "[";
  for (int i = 0; i < kSmallFiles; ++i) {
    const std::string name = "assets/small/f" + std::to_string(i) + ".bin";
    random_file(root / name, 16u << 10, 100u + static_cast<unsigned>(i));
    small_list += (i ? ",\"" : "\"") + name + "\"";
  }
  small_list += "]";
  // A sparse 256 MiB asset, so that it costs no disk.
  {
    std::ofstream(root / "assets/huge.bin", std::ios::binary);
    fs::resize_file(root / "assets/huge.bin", 256u << 20);
  }
  const std::string script = std::string("<script>") + kPageFunctions + "</script>";
  box.write_app(server, script);
  box.write_page(server, "bare.html", "bare", script);
  // Beside the files it fetches, with the driver named relative to it.
  box.write(root / "file.html", "<!doctype html><title>Fixture</title>" + script +
                                    "<script src=\"driver.js\" data-channel=\"file\"></script>");

  Shell::Options bare_options;
  bare_options.binary = fs::path(PROBE_BINARY);
  bare_options.args = {"probe://localhost/bare.html", "--serve", root.string()};
  Shell::Options file_options;
  file_options.binary = fs::path(PROBE_BINARY);
  file_options.args = {"file://" + (root / "file.html").string()};
  Shell bare_process(box, bare_options);
  Shell file_process(box, file_options);
  Shell shell_process(box);
  if (!server.wait_for_channel("bare") || !server.wait_for_channel("file") || !server.wait_for_channel("main")) {
    std::fprintf(stderr, "a window did not start\n%s%s%s", bare_process.stderr_text().c_str(),
                 file_process.stderr_text().c_str(), shell_process.stderr_text().c_str());
    return 1;
  }
  Page shell = server.page("main"), bare = server.page("bare"), file = server.page("file");
  const std::string file_base = "file://" + root.string() + "/";

  struct Figures {
    std::vector<double> big, bundle, small;
  };
  auto measure = [&](Page& page, const std::string& base, Figures& into) {
    const auto time = [&](const std::string& body) {
      return page.eval("const base = " + Json(base).dump() + "; return await best(2, " + body + ")", 120s)
          .get<double>();
    };
    into.big.push_back(time("async () => (await fetch(base + 'assets/big.bin')).arrayBuffer()"));
    into.bundle.push_back(time("async () => (await fetch(base + 'assets/bundle.bin')).arrayBuffer()"));
    into.small.push_back(time("() => fetchAll(" + small_list + ".map((n) => base + n))"));
  };
  Figures s, b, fl;
  for (int r = 0; r < kRounds; ++r) {
    // Rounds alternate between the contenders, so that the machine's other work weighs on all.
    measure(bare, "", b);
    measure(file, file_base, fl);
    measure(shell, "", s);
  }
  // Memory in fresh processes: the ones above keep what their allocators took for the earlier
  // fetches, which would hide the growth.
  bare_process.stop();
  file_process.stop();
  shell_process.stop();
  std::vector<double> shell_ui, shell_web, shell_seconds, bare_ui, bare_web, bare_seconds;
  for (int r = 0; r < kMemoryRounds; ++r) {
    const std::string n = std::to_string(r);
    box.write_page(server, "bare-" + n + ".html", "bare-" + n, script);
    box.write_page(server, "index.html", "shell-" + n, script);
    Shell::Options fresh_bare = bare_options;
    fresh_bare.args[0] = "probe://localhost/bare-" + n + ".html";
    for (auto [options, channel, ui, web, seconds] :
         {std::tuple{Shell::Options(fresh_bare), "bare-" + n, &bare_ui, &bare_web, &bare_seconds},
          std::tuple{Shell::Options(), "shell-" + n, &shell_ui, &shell_web, &shell_seconds}}) {
      Shell process(box, options);
      if (!server.wait_for_channel(channel)) {
        std::fprintf(stderr, "%s did not start\n%s", channel.c_str(), process.stderr_text().c_str());
        return 1;
      }
      Page page = server.page(channel);
      std::this_thread::sleep_for(1s);  // settled after the first paint
      const Growth g = memory_growth(page, process.pid(), "/assets/huge.bin");
      ui->push_back(g.ui_mib);
      web->push_back(g.web_mib);
      seconds->push_back(g.seconds);
      process.stop();
    }
  }

  std::printf("%-40s %13s %13s %9s\n", "", "shell", "baseline", "ratio");
  std::printf("against the bare engine's own custom scheme\n");
  row("  64 MiB asset", median(s.big), median(b.big), 1.05);
  row("  10 MiB asset", median(s.bundle), median(b.bundle), 1.05);
  row("  50 files of 16 KiB at once", median(s.small), median(b.small), 1.05);
  std::printf("against file:// in the bare engine\n");
  row("  64 MiB asset", median(s.big), median(fl.big), 0);
  row("  10 MiB asset", median(s.bundle), median(fl.bundle), 0);
  row("  50 files of 16 KiB at once", median(s.small), median(fl.small), 0);
  std::printf("a 256 MiB asset read and dropped by the page: growth of the resident set\n");
  std::printf("  (medians over %d fresh runs of each)\n", kMemoryRounds);
  std::printf("  shell:       UI process %6.1f MiB, web process %6.1f MiB, in %.1f s\n", median(shell_ui),
              median(shell_web), median(shell_seconds));
  std::printf("  bare engine: UI process %6.1f MiB, web process %6.1f MiB, in %.1f s\n", median(bare_ui),
              median(bare_web), median(bare_seconds));
  // The engine reads an answer's stream as fast as it can and queues what the web process has not
  // taken yet, with no way for the stream to learn how far the page is: the growth is the engine's,
  // and the shell's share is the difference.
  std::printf("  shell's UI-process growth against the bare engine's: %.2fx\n", median(shell_ui) / median(bare_ui));
  return 0;
}
