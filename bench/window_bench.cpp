// How long a suite application's window takes to open: from the hub's windows.open() call to the
// new window's first drawn frame, 200 opens one after the other (each window closes itself once
// it has drawn), against a bare WebKitGTK program that opens a window of the same size with the
// same page on the same engine, its sandbox on. Both times are taken in the pages, on the same
// clock (performance.timeOrigin + performance.now()). What counts is the slowest open, and how
// many took longer than 100 ms more than the median: a stall on the main thread (a save, a lock, a
// synchronous call) shows there, not in the median.
// The suite edition only; run it under tests/e2e/run-under-desktop.sh. With WINDOW_BENCH_SHELL
// set, that binary (of another suite build) is measured in place of the built shell.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"

using namespace e2e;
using bench::median;

namespace {

constexpr int kRounds = 10;
constexpr int kOpensPerRound = 20;

// The opened page: after its first frame it says when, and closes its window with `close`.
std::string opened_page(const Server& server, const std::string& close) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Opened</title></head><body><p>Opened</p>"
         "<script>requestAnimationFrame(() => requestAnimationFrame(async () => {"
         "  const t = performance.timeOrigin + performance.now();"
         "  const id = new URLSearchParams(location.search).get('id');"
         "  await fetch('" +
         server.url("/frame") +
         "', { method: 'POST', mode: 'no-cors', body: JSON.stringify({ id, t }) });"
         "  " +
         close + ";}));</script></body></html>";
}

struct Frames {
  std::mutex mutex;
  std::map<std::string, double> at;  // id -> the page's first frame, ms since the epoch
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// Opens `count` windows one after the other from `page` with `open(id)`, each waited for until it
// drew; the times from the call to the frame, in ms.
std::vector<double> open_windows(Page& page, Frames& frames, const std::string& open, const std::string& prefix,
                                 int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const std::string id = prefix + std::to_string(i);
    const double t0 = page.eval("const t = performance.timeOrigin + performance.now(); await (" + open + ")(" +
                                Json(id).dump() + "); return t")
                          .get<double>();
    double frame = 0;
    if (!eventually(
            [&] {
              std::lock_guard lock(frames.mutex);
              const auto it = frames.at.find(id);
              if (it == frames.at.end()) return false;
              frame = it->second;
              return true;
            },
            30s)) {
      std::fprintf(stderr, "window %s drew no frame\n", id.c_str());
      std::exit(1);
    }
    out.push_back(frame - t0);
    // The window closes itself; the next opens once it has had time to go.
    std::this_thread::sleep_for(100ms);
  }
  return out;
}

void report(const char* what, std::vector<double> v, double bare_median) {
  std::sort(v.begin(), v.end());
  const double p50 = v[v.size() / 2];
  const double p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  const auto slow = std::count_if(v.begin(), v.end(), [&](double t) { return t > bare_median + 100; });
  std::printf("%-10s p50 %7.1f ms   p99 %7.1f ms   slowest %7.1f ms   %3ld of %zu over the bare median + 100 ms\n",
              what, p50, p99, v.back(), static_cast<long>(slow), v.size());
}

}  // namespace

int main() {
  Server server;
  Frames frames;
  server.handle("/frame", [&](const Server::Request& r) {
    try {
      const Json j = Json::parse(r.body);
      std::lock_guard lock(frames.mutex);
      frames.at[j["id"].get<std::string>()] = j["t"].get<double>();
    } catch (...) {
    }
    return Server::Response{};
  });

  // The bare program: a page that opens the same page in windows of its own.
  Sandbox bare_box;
  const fs::path probe_dir = bare_box.dir / "probe";
  fs::create_directories(probe_dir);
  bare_box.write_app(server);  // for driver.js
  fs::copy_file(bare_box.root() / "driver.js", probe_dir / "driver.js", fs::copy_options::overwrite_existing);
  bare_box.write(probe_dir / "probe.html",
                 "<!doctype html><title>Probe</title><script src=\"driver.js\" data-channel=\"probe\"></script>");
  bare_box.write(probe_dir / "opened.html", opened_page(server, "webkit.messageHandlers.probe.postMessage('close')"));
  Shell::Options probe_options;
  probe_options.binary = fs::path(PROBE_BINARY);
  probe_options.args = {"file://" + (probe_dir / "probe.html").string(), "--sandbox", "--windows"};
  Shell probe(bare_box, probe_options);

  // The suite: the hub opens the application's window.
  Sandbox box;
  write_hub(box, server, opened_page(server, "tessarinDesktop.windows.closeSelf()"));
  Shell::Options shell_options;
  if (const char* other = std::getenv("WINDOW_BENCH_SHELL")) shell_options.binary = fs::path(other);
  Shell shell(box, shell_options);
  if (!server.wait_for_channel("probe") || !server.wait_for_channel("main")) {
    std::fprintf(stderr, "a window did not start\n%s%s", probe.stderr_text().c_str(), shell.stderr_text().c_str());
    return 1;
  }
  Page bare_page = server.page("probe");
  Page hub = server.page("main");
  const std::string bare_open = "(id) => webkit.messageHandlers.probe.postMessage('open:file://" +
                                (probe_dir / "opened.html").string() + "?id=' + id)";
  const std::string suite_open = "(id) => tessarinDesktop.windows.open({ app: 'glimmerstave', search: '?id=' + id })";

  // Rounds alternate between the two programs, so that whatever else the machine does weighs on
  // both alike.
  std::vector<double> bare, suite;
  std::string loads;
  for (int r = 0; r < kRounds; ++r) {
    const auto b = open_windows(bare_page, frames, bare_open, "b" + std::to_string(r) + "-", kOpensPerRound);
    const auto s = open_windows(hub, frames, suite_open, "s" + std::to_string(r) + "-", kOpensPerRound);
    bare.insert(bare.end(), b.begin(), b.end());
    suite.insert(suite.end(), s.begin(), s.end());
    loads += (r ? ", " : "") + load_average().substr(0, load_average().find(' '));
  }
  const double bare_median = median(bare);
  std::printf("%d opens each, in %d rounds; load average (1 min) after each round: %s\n", kRounds * kOpensPerRound,
              kRounds, loads.c_str());
  report("bare", bare, bare_median);
  report("suite", suite, bare_median);
  const double ratio = *std::max_element(suite.begin(), suite.end()) / *std::max_element(bare.begin(), bare.end());
  std::printf("slowest open against the bare program's slowest: %.2fx   target <= 1.2x %s\n", ratio,
              ratio <= 1.2 ? "ok" : "MISSED");
  std::printf("median open against the bare program's median: %.2fx\n", median(suite) / bare_median);
  return 0;
}
