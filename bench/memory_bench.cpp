// Peak memory while a page reads a 1 GiB file and holds it: the shell's process and its web
// processes together (see bench::memory_kib), sampled every few milliseconds, less what they held
// just before, as a ratio to the file's size. The file lies in the page cache before the read, so
// the figure is what the read itself costs.
// Run it under tests/e2e/run-under-desktop.sh.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"

using namespace e2e;

namespace {

constexpr size_t kFileBytes = 1u << 30;

void write_file(const fs::path& path) {
  std::vector<char> block(1u << 20);
  std::mt19937 rng(11);
  for (auto& b : block) b = static_cast<char>(rng());
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < kFileBytes / block.size(); ++i)
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

std::vector<pid_t> group(pid_t shell) {
  std::vector<pid_t> pids = web_processes(shell);
  pids.push_back(shell);
  return pids;
}

}  // namespace

int main() {
  Server server;
  Sandbox box;
  const fs::path big = box.files() / "big.bin";
  write_file(big);
  run_command("cat '" + big.string() + "' > /dev/null");  // into the page cache
  box.write_app(server);
  Shell::Options options;
  options.args = {big.string()};
  Shell shell(box, options);
  if (!server.wait_for_channel("main")) {
    std::fprintf(stderr, "the window did not start\n%s", shell.stderr_text().c_str());
    return 1;
  }
  Page page = server.page("main");
  page.eval("await tessarinDesktop.launchFiles(); return null");
  const std::string path = Json(big.string()).dump();
  const std::vector<pid_t> pids = group(shell.pid());

  std::printf("%-44s %12s %12s %9s\n", "", "peak MiB", "file MiB", "ratio");
  constexpr int kRounds = 3;
  std::vector<double> ratios;
  for (int r = 0; r < kRounds; ++r) {
    page.eval("window.held = null; for (let i = 0; i < 64; i++) new ArrayBuffer(16 << 20); return null", 60s);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the engine collects what was dropped
    const double before = bench::memory_kib(pids);
    std::atomic<bool> done{false};
    double peak = before;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, bench::memory_kib(pids));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    // The page holds the bytes and looks at every page of them, as a page that uses a file does.
    page.eval("window.held = await tessarinDesktop.readFile(" + path +
                  "); let s = 0; for (let i = 0; i < held.length; i += 4096) s += held[i]; return s",
              300s);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    done = true;
    sampler.join();
    const double grown_mib = (peak - before) / 1024;
    ratios.push_back(grown_mib * 1024 * 1024 / static_cast<double>(kFileBytes));
    std::printf("%-44s %12.1f %12.1f %8.2fx\n", ("readFile 1 GiB, held, round " + std::to_string(r + 1)).c_str(),
                grown_mib, static_cast<double>(kFileBytes >> 20), ratios.back());
  }
  const double ratio = bench::median(ratios);
  std::printf("%-44s %36.2fx   target <= 1.15x %s\n", "median", ratio, ratio <= 1.15 ? "ok" : "MISSED");
  return 0;
}
