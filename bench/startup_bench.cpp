// Start-up of the packaged program, as ratios against the bare engine (bench/probe.cpp) measured
// in the same run, each showing the same page at the same window size:
//   - spawn to first frame: from spawning the process to the page's first drawn frame (the
//     second animation frame of the document, in the page's own clock, which counts from the
//     epoch like the system clock);
//   - UI-process memory: the resident set of the spawned process (not the web process) 2 s
//     after that frame.
// The program is the one in the .deb given as the argument, unpacked with dpkg -x. Runs alternate
// between the two, so that whatever else the machine does weighs on both alike; each figure is
// the median over the rounds. Run it under tests/e2e/run-under-desktop.sh (see bench/run.sh).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace {

constexpr int kRounds = 7;

std::string page_html(const std::string& channel) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Start</title><script>"
         "requestAnimationFrame(() => requestAnimationFrame(() => {"
         " window.firstFrame = performance.timeOrigin + performance.now(); }));"
         "</script></head><body><h1>Sheets</h1><p>A page to start with.</p>"
         "<script src=\"driver.js\" data-channel=\"" +
         channel + "\"></script></body></html>";
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Resident set of a process in KiB, or 0.
double rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

struct Sample {
  double first_frame_ms = 0;
  double rss_kib = 0;
};

// Spawns, waits for the page's first frame, then 2 s more, and ends the process.
std::optional<Sample> measure(Server& server, const Sandbox& box, Shell::Options options, const std::string& channel) {
  const double spawned = epoch_ms();
  Shell process(box, std::move(options));
  if (!server.wait_for_channel(channel, 60s)) {
    std::fprintf(stderr, "%s did not start:\n%s", channel.c_str(), process.stderr_text().c_str());
    return std::nullopt;
  }
  Page page = server.page(channel);
  Json frame;
  eventually([&] { return (frame = page.eval("return window.firstFrame ?? null")).is_number(); }, 20s);
  if (!frame.is_number()) return std::nullopt;
  Sample s;
  s.first_frame_ms = frame.get<double>() - spawned;
  std::this_thread::sleep_for(2s);
  s.rss_kib = rss_kib(process.pid());
  process.stop();
  return s;
}

void row(const char* what, double shell, double baseline, const char* unit, double target) {
  const double ratio = shell / baseline;
  std::printf("%-36s %10.1f %s %10.1f %s %8.2fx   target <= %.2fx %s\n", what, shell, unit, baseline, unit, ratio,
              target, ratio <= target ? "ok" : "MISSED");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_bench PACKAGE.deb\n");
    return 2;
  }
  Server server;
  Sandbox box;
  const fs::path root = box.dir / "root";
  std::string output;
  if (run_command("dpkg -x '" + std::string(argv[1]) + "' '" + root.string() + "' 2>&1", &output) != 0) {
    std::fprintf(stderr, "could not unpack %s: %s", argv[1], output.c_str());
    return 1;
  }
  // The packaged program shows the same page as the probe: its application folder is the
  // sandbox's, beside the packaged shell.json.
  const fs::path resources = root / "usr/lib" / SHELL_PRODUCT_NAME;
  fs::remove_all(resources / "app");
  fs::create_directory_symlink(box.root(), resources / "app");
  box.write_page(server, "index.html", "unused");  // writes driver.js
  const fs::path probe_dir = box.dir / "probe";
  fs::create_directories(probe_dir);
  fs::copy_file(box.root() / "driver.js", probe_dir / "driver.js");

  std::vector<double> frame, base_frame, rss, base_rss;
  for (int r = 0; r < kRounds; ++r) {
    const std::string probe_channel = "probe-" + std::to_string(r), shell_channel = "shell-" + std::to_string(r);
    box.write(probe_dir / "index.html", page_html(probe_channel));
    box.write(box.root() / "index.html", page_html(shell_channel));
    // The probe's window size, not maximized.
    box.write(box.window_state_file(),
              R"({"main":{"width":1024,"height":700,"x":100,"y":100,"maximized":false,"visible":true,)"
              R"("decorated":true,"fullscreen":false}})");

    Shell::Options probe;
    probe.binary = fs::path(PROBE_BINARY);
    probe.args = {"file://" + (probe_dir / "index.html").string()};
    Shell::Options shell;
    shell.binary = root / "usr/bin" / SHELL_EXECUTABLE_NAME;
    const auto b = measure(server, box, probe, probe_channel);
    const auto s = measure(server, box, shell, shell_channel);
    if (!b || !s) return 1;
    base_frame.push_back(b->first_frame_ms);
    base_rss.push_back(b->rss_kib);
    frame.push_back(s->first_frame_ms);
    rss.push_back(s->rss_kib);
  }

  std::printf("%-36s %13s %13s %9s\n", "", "shell", "baseline", "ratio");
  row("spawn to first frame", median(frame), median(base_frame), "ms", 1.05);
  row("UI-process memory 2 s after", median(rss) / 1024, median(base_rss) / 1024, "MiB", 1.1);
  return 0;
}
