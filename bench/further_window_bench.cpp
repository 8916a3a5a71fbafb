// What a further window of a suite application costs: the memory (PSS of the shell's process and
// every process under it: web processes, the network process, the sandbox's launchers and bus
// proxies, see bench::memory_kib) and the time from the hub's windows.open() call to the window's
// first drawn frame, at 1024x768. The windows of one application share its web process; windows
// of different applications never do, so opening one window of each of several applications
// measures, in the same shell and the same run, what a window with a web process of its own
// costs. Rounds alternate between the two.
// The suite edition (or a shell.json that asks for it); run it under tests/e2e/run-under-desktop.sh.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"

using namespace e2e;
using bench::median;

namespace {

constexpr int kRounds = 4;
constexpr int kFurther = 4;  // windows opened after the first of an application, or of other applications

struct Frames {
  std::mutex mutex;
  std::map<std::string, double> at;  // channel -> the page's first frame, ms since the epoch
};

// An application page on the driver's channel `?ch=`, that reports its first frame.
std::string app_page_with_frame(const Server& server) {
  return app_page("Opened",
                  "<p>Opened</p><script>requestAnimationFrame(() => requestAnimationFrame(() => {"
                  "  const t = performance.timeOrigin + performance.now();"
                  "  const id = new URLSearchParams(location.search).get('ch');"
                  "  fetch('" +
                      server.url("/frame") +
                      "', { method: 'POST', mode: 'no-cors', body: JSON.stringify({ id, t }) });"
                      "}));</script>");
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line.substr(0, line.find(' '));
}

// `root` and every process under it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    for (pid_t c : children[out[i]]) out.push_back(c);
  }
  return out;
}

// The tree's memory once it has settled: the lowest of a few samples a while apart (the engine
// frees what a page's load took in its own time).
double settled_mib(pid_t root) {
  double low = 1e12;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1s);
    low = std::min(low, bench::memory_kib(process_tree(root)) / 1024);
  }
  return low;
}

struct Opener {
  Page& hub;
  Server& server;
  Frames& frames;
  // Opens a window of `app` on channel `ch`; the time from the call to its first frame, in ms.
  double open(const std::string& app, const std::string& ch) {
    const double t0 = hub.eval(
                             "const t = performance.timeOrigin + performance.now(); "
                             "await tessarinDesktop.windows.open({app: '" +
                             app + "', search: '?ch=" + ch + "'}); return t")
                          .get<double>();
    double frame = 0;
    if (!eventually(
            [&] {
              std::lock_guard lock(frames.mutex);
              const auto it = frames.at.find(ch);
              if (it == frames.at.end()) return false;
              frame = it->second;
              return true;
            },
            30s) ||
        !server.wait_for_channel(ch, 20s)) {
      std::fprintf(stderr, "window %s drew no frame\n", ch.c_str());
      std::exit(1);
    }
    return frame - t0;
  }
  void close_all(const std::vector<std::string>& channels, pid_t shell) {
    for (const auto& ch : channels)
      server.page(ch).eval("setTimeout(() => tessarinDesktop.windows.closeSelf(), 10); return null");
    // Until the web processes of the closed windows are gone (the hub's stays), they would count
    // for the next round.
    if (!eventually([&] { return web_processes(shell).size() <= 1; }, 20s)) {
      std::fprintf(stderr, "the closed windows' web processes stayed\n");
    }
  }
};

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-26s p50 %7.1f   p99 %7.1f   slowest %7.1f\n", what, v[v.size() / 2],
              v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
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

  Sandbox box;
  const std::string page = app_page_with_frame(server);
  write_hub(box, server, page);
  Json places = Json::object();
  const Json place = {{"x", 40}, {"y", 40}, {"w", 1024}, {"h", 768}, {"maximized", false}};
  places["glimmerstave"] = place;
  std::vector<std::string> others;
  for (int i = 0; i < kFurther; ++i) {
    others.push_back("other" + std::to_string(i));
    box.write(box.root() / ("apps/" + others.back() + "/index.html"), page);
    places[others.back()] = place;
  }
  box.write(box.data_dir() / "places.json", places.dump());
  Shell shell(box, {});
  if (!server.wait_for_channel("main")) {
    std::fprintf(stderr, "the hub did not start\n%s", shell.stderr_text().c_str());
    return 1;
  }
  Page hub = server.page("main");
  Opener opener{hub, server, frames};

  std::vector<double> shared_mib, own_mib, shared_ms, own_ms;
  std::string loads;
  size_t shared_processes = 0, own_processes = 0;  // web processes, the hub's included, with the windows open
  for (int r = 0; r < kRounds; ++r) {
    const std::string round = std::to_string(r);
    // Further windows of one application, after its first.
    {
      std::vector<std::string> channels{"g" + round + "-first"};
      opener.open("glimmerstave", channels.back());
      const double before = settled_mib(shell.pid());
      for (int i = 0; i < kFurther; ++i) {
        channels.push_back("g" + round + "-" + std::to_string(i));
        shared_ms.push_back(opener.open("glimmerstave", channels.back()));
      }
      shared_mib.push_back((settled_mib(shell.pid()) - before) / kFurther);
      shared_processes = web_processes(shell.pid()).size();
      opener.close_all(channels, shell.pid());
    }
    // One window of each of as many other applications, each with a web process of its own.
    {
      std::vector<std::string> channels;
      const double before = settled_mib(shell.pid());
      for (int i = 0; i < kFurther; ++i) {
        channels.push_back("o" + round + "-" + std::to_string(i));
        own_ms.push_back(opener.open(others[i], channels.back()));
      }
      own_mib.push_back((settled_mib(shell.pid()) - before) / kFurther);
      own_processes = web_processes(shell.pid()).size();
      opener.close_all(channels, shell.pid());
    }
    loads += (r ? ", " : "") + load_average();
  }

  std::printf("%d rounds of %d windows each way; load average (1 min) after each round: %s\n", kRounds, kFurther,
              loads.c_str());
  std::printf("web processes with the windows open, the hub's included: %zu sharing, %zu each its own\n",
              shared_processes, own_processes);
  std::printf("memory per window, MiB (one figure a round):\n");
  report("shared process", shared_mib);
  report("process of its own", own_mib);
  std::printf("first frame after windows.open(), ms:\n");
  report("shared process", shared_ms);
  report("process of its own", own_ms);
  const double mib = median(shared_mib);
  const double frame_ratio = median(shared_ms) / median(own_ms);
  std::vector<double> sorted_shared = shared_ms, sorted_own = own_ms;
  std::sort(sorted_shared.begin(), sorted_shared.end());
  std::sort(sorted_own.begin(), sorted_own.end());
  std::printf("further window of an application: %.1f MiB   target <= 70 MiB %s   (%.2fx a window of its own)\n", mib,
              mib <= 70 ? "ok" : "MISSED", mib / median(own_mib));
  std::printf(
      "its first frame against a window with a process of its own: p50 %.2fx, slowest %.2fx   target <= 0.5x %s\n",
      frame_ratio, sorted_shared.back() / sorted_own.back(), frame_ratio <= 0.5 ? "ok" : "MISSED");
  return 0;
}
