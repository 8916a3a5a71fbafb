// Benchmarks of the way between pages and the shell, each as a ratio against a baseline measured
// in the same run on the same engine:
//   - info() round trip (p50, p99 of the per-call time over 40 blocks of sequential calls)
//     against a bare post-with-reply round trip of WebKit's own script message handler (a probe
//     window without the shell, its web process in the engine's sandbox as the shell's is);
//   - info() throughput with 64 calls in flight (p50, and p99 as the slowest of the blocks of
//     2,000 calls) against the same post with 64 in flight;
//   - 64 MiB read through readFile() and written through writeFile() against fetch() of the
//     same bytes from a file:// URL, and against the floor: what the kernel needs to put the
//     bytes where the page can use them (sendfile from the page cache into a memory file, then a
//     touch of every page of a private mapping of it), and the other way for a write (the bytes
//     into a memory file, sendfile from it into a file in /dev/shm, fsync);
//   - listDir() of a folder with 10,000 entries against `ls -f` of it;
//   - a command argument of 1,000,000 members, answered, against the bare engine's post of the
//     same object; and how slow info() gets while the shell decodes it.
// The engine rounds performance.now() to 1 ms for these pages, so round trips are timed in
// blocks of sequential calls: a block goes on until it has lasted 150 ms, so that one clock step
// is under 1% of it, and the percentiles are of the per-call time within a block. With 40 blocks
// a round, the p99 is the slowest block. The two sides take turns every four blocks (and every
// block of calls in flight), and the percentiles over all blocks of all rounds are printed too. The spread of p50 and
// p99 over the rounds is printed beside the medians. (Cross-origin isolation, which gives pages a finer clock in other
// engines, does not come to a custom-scheme page here.) Run it under tests/e2e/run-under-desktop.sh. With
// TRANSPORT_BENCH_SHELL set, that binary is measured in place of the built shell (an earlier build, say, against the
// same baseline).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "figures.h"
#include "harness.h"

using namespace e2e;
using bench::median;

namespace {

constexpr int kBlocks = 40;
constexpr double kBlockMs = 150;
constexpr size_t kBigBytes = 64u << 20;
constexpr int kInFlight = 64;
constexpr int kPerRateBlock = 2000;

// A page function: `roundTrips(call, blocks)` gives [p50, p99] in ms per call, the mean number
// of calls in a block, and every block's time per call.
const char* kRoundTrips = R"JS(
window.roundTrips = async (call, blocks) => {
  for (let i = 0; i < 200; i++) await call();
  const samples = [];
  let calls = 0;
  for (let b = 0; b < blocks; b++) {)JS";

std::string round_trip_script() {
  return std::string(kRoundTrips) + R"JS(
    const t = performance.now();
    let n = 0, spent = 0;
    do {
      await call();
      n++;
      spent = performance.now() - t;
    } while (spent < )JS" +
         std::to_string(kBlockMs) + R"JS();
    samples.push(spent / n);
    calls += n;
  }
  const sorted = samples.slice().sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return [at(0.5), at(0.99), Math.round(calls / samples.length), samples];
};
// A 1,000,000-member argument sent with `send`, timed to its answer; with `probe`, how long
// info() takes while the shell decodes it (the slowest call).
window.bigArgument = async (send, probe) => {
  const many = {};
  for (let i = 0; i < 1000000; i++) many["k" + i] = i;
  const t = performance.now();
  let done = false;
  const answered = send(many).then(() => { done = true; });
  let slowest = 0;
  while (probe && !done) {
    const s = performance.now();
    await probe();
    slowest = Math.max(slowest, performance.now() - s);
  }
  await answered;
  return [performance.now() - t, slowest];
};
// Calls per second with `inFlight` calls under way at once, over blocks of `perBlock` calls:
// [p50, p99] of the blocks' rates (the p99 is the slowest block's), and every block's rate.
window.throughput = async (call, inFlight, perBlock, blocks) => {
  for (let i = 0; i < 200; i++) await call();
  const rates = [];
  for (let b = 0; b < blocks; b++) {
    let left = perBlock;
    const lane = async () => { while (left > 0) { left--; await call(); } };
    const t = performance.now();
    await Promise.all(Array.from({ length: inFlight }, lane));
    rates.push(perBlock / ((performance.now() - t) / 1000));
  }
  const sorted = rates.slice().sort((a, b) => b - a);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return [at(0.5), at(0.99), rates];
};
window.best = async (runs, f) => { let m = Infinity; for (let i = 0; i < runs; i++) { const t = performance.now(); await f(); m = Math.min(m, performance.now() - t); } return m; };
)JS";
}

void write_big(const fs::path& path) {
  std::vector<char> bytes(kBigBytes);
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// sendfile of all of `in` into a new memory file.
int fill_memory_file(int in, size_t size) {
  const int out = memfd_create("floor", MFD_CLOEXEC);
  off_t offset = 0;
  while (static_cast<size_t>(offset) < size) {
    if (sendfile(out, in, &offset, size - static_cast<size_t>(offset)) <= 0) std::abort();
  }
  return out;
}

// The read floor: the file (in the page cache) into a memory file, mapped privately, every page
// touched.
double read_floor_ms(const fs::path& file) {
  const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const auto t = Clock::now();
  const int memory = fill_memory_file(in, kBigBytes);
  void* map = mmap(nullptr, kBigBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, memory, 0);
  close(memory);
  volatile unsigned sum = 0;
  for (size_t i = 0; i < kBigBytes; i += 4096) sum = sum + static_cast<const unsigned char*>(map)[i];
  const double spent = ms_since(t);
  munmap(map, kBigBytes);
  close(in);
  return spent;
}

// The write floor: bytes already in memory into a memory file, then sendfile from it into
// `target` and fsync.
double write_floor_ms(const std::vector<char>& bytes, const fs::path& target) {
  const auto t = Clock::now();
  const int memory = memfd_create("floor", MFD_CLOEXEC);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(memory, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  off_t offset = 0;
  while (static_cast<size_t>(offset) < bytes.size()) {
    if (sendfile(out, memory, &offset, bytes.size() - static_cast<size_t>(offset)) <= 0) std::abort();
  }
  fsync(out);
  const double spent = ms_since(t);
  close(out);
  close(memory);
  return spent;
}

double ls_f_ms(const fs::path& dir) {
  double best = 1e9;
  for (int i = 0; i < 10; ++i) {
    const auto t = std::chrono::steady_clock::now();
    run_command("ls -f '" + dir.string() + "' > /dev/null");
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

// The lowest and the highest of a figure over the rounds.
std::string spread(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.4f-%.4f ms", *lo, *hi);
  return text;
}

// The q-quantile of the samples (taken by value): the value at floor(q * n) of the sorted ones.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line + "\n";
}

// A target of 0 means the ratio is reported without one.
void row(const char* what, double shell, double baseline, const char* unit, double target) {
  const double ratio = shell / baseline;
  std::printf("%-36s %10.3f %s %10.3f %s %8.2fx", what, shell, unit, baseline, unit, ratio);
  if (target > 0) std::printf("   target <= %.2fx %s", target, ratio <= target ? "ok" : "MISSED");
  std::printf("\n");
}

}  // namespace

int main() {
  Server server;
  Sandbox box;
  const fs::path big = box.files() / "big.bin";
  write_big(big);
  // The write target lies in memory, so that the figure is the shell's and not the disk's.
  const fs::path shm = fs::path("/dev/shm") / ("transport-bench-" + std::to_string(getpid()) + ".bin");
  const fs::path shm_floor = fs::path("/dev/shm") / ("transport-bench-floor-" + std::to_string(getpid()) + ".bin");
  fs::copy_file(big, shm, fs::copy_options::overwrite_existing);
  const fs::path many = box.files() / "many";
  fs::create_directories(many);
  // A sheet set in the folder: launching with it grants the whole folder.
  for (int i = 0; i < 9999; ++i) std::ofstream(many / ("entry-" + std::to_string(i) + ".txt"));
  std::ofstream(many / "index.qssheets");

  // Baseline: the bare engine.
  const fs::path probe_dir = box.dir / "probe";
  box.write_app(server, "<script>" + round_trip_script() + "</script>");
  fs::create_directories(probe_dir);
  fs::copy_file(box.root() / "driver.js", probe_dir / "driver.js", fs::copy_options::overwrite_existing);
  box.write(probe_dir / "probe.html", "<!doctype html><title>Probe</title><script>" + round_trip_script() +
                                          "</script><script src=\"driver.js\" data-channel=\"probe\"></script>");
  Shell::Options probe_options;
  probe_options.binary = fs::path(PROBE_BINARY);
  probe_options.args = {"file://" + (probe_dir / "probe.html").string(), "--sandbox"};
  Shell probe(box, probe_options);
  Shell::Options shell_options;
  shell_options.args = {big.string(), shm.string(), (many / "index.qssheets").string()};
  if (const char* other = std::getenv("TRANSPORT_BENCH_SHELL")) shell_options.binary = fs::path(other);
  Shell shell(box, shell_options);
  if (!server.wait_for_channel("probe") || !server.wait_for_channel("main")) {
    std::fprintf(stderr, "a window did not start\n%s%s", probe.stderr_text().c_str(), shell.stderr_text().c_str());
    return 1;
  }
  Page base = server.page("probe");
  Page page = server.page("main");
  page.eval("await tessarinDesktop.launchFiles(); return null");
  const std::string path = Json(big.string()).dump();
  const std::string shm_path = Json(shm.string()).dump();
  std::vector<char> touched(kBigBytes);
  std::ifstream(big, std::ios::binary).read(touched.data(), static_cast<std::streamsize>(touched.size()));

  // Rounds alternate between the baseline and the shell, so that whatever else the machine does
  // weighs on both alike; each figure is the median over the rounds.
  // TRANSPORT_BENCH_CALLS_ONLY=1 measures the small calls alone, in more rounds.
  const bool calls_only = std::getenv("TRANSPORT_BENCH_CALLS_ONLY") != nullptr;
  const int kRounds = calls_only ? 9 : 5;
  std::vector<double> base_p50, base_p99, p50, p99, base_read, read, read_touched, write, write_shm, list;
  std::vector<double> read_floor, write_floor, base_rate50, base_rate99, rate50, rate99;
  int base_block = 0, block = 0;
  // Within a round the two sides take turns every few blocks, so that a change of the machine's
  // load meets both: ten turns of four round-trip blocks and one block of calls in flight each.
  constexpr int kTurns = 10;
  const std::string lanes = ", " + std::to_string(kInFlight) + ", " + std::to_string(kPerRateBlock) + ", 1)";
  std::vector<double> all_base_blocks, all_blocks, all_base_rates, all_rates;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<double> base_blocks, blocks, base_rates, rates;
    double base_calls = 0, calls = 0;
    auto add = [](std::vector<double>& to, const Json& from) {
      for (const auto& v : from) to.push_back(v.get<double>());
    };
    for (int turn = 0; turn < kTurns; ++turn) {
      const std::string per_turn = ", " + std::to_string(kBlocks / kTurns) + ")";
      const Json bt =
          base.eval("return await roundTrips(() => webkit.messageHandlers.probe.postMessage('{}')" + per_turn, 120s);
      const Json st = page.eval("return await roundTrips(() => tessarinDesktop.info()" + per_turn, 120s);
      add(base_blocks, bt[3]);
      add(blocks, st[3]);
      base_calls += bt[2].get<double>() / kTurns;
      calls += st[2].get<double>() / kTurns;
      const Json br =
          base.eval("return await throughput(() => webkit.messageHandlers.probe.postMessage('{}')" + lanes, 120s);
      const Json sr = page.eval("return await throughput(() => tessarinDesktop.info()" + lanes, 120s);
      add(base_rates, br[2]);
      add(rates, sr[2]);
    }
    all_base_blocks.insert(all_base_blocks.end(), base_blocks.begin(), base_blocks.end());
    all_blocks.insert(all_blocks.end(), blocks.begin(), blocks.end());
    all_base_rates.insert(all_base_rates.end(), base_rates.begin(), base_rates.end());
    all_rates.insert(all_rates.end(), rates.begin(), rates.end());
    base_p50.push_back(quantile(base_blocks, 0.5));
    base_p99.push_back(quantile(base_blocks, 0.99));
    p50.push_back(quantile(blocks, 0.5));
    p99.push_back(quantile(blocks, 0.99));
    base_block = static_cast<int>(base_calls);
    block = static_cast<int>(calls);
    // Rates: the p99 is the slow end, the 1st percentile of the rates.
    base_rate50.push_back(quantile(base_rates, 0.5));
    base_rate99.push_back(quantile(base_rates, 0.01));
    rate50.push_back(quantile(rates, 0.5));
    rate99.push_back(quantile(rates, 0.01));
    if (calls_only) continue;
    base_read.push_back(
        base.eval("return await best(1, async () => (await fetch('file://" + big.string() + "')).arrayBuffer())", 120s)
            .get<double>());
    read.push_back(page.eval("return await best(1, () => tessarinDesktop.readFile(" + path + "))", 120s).get<double>());
    read_floor.push_back(read_floor_ms(big));
    read_touched.push_back(page.eval("return await best(1, async () => { const b = await tessarinDesktop.readFile(" +
                                         path + "); let s = 0; for (let i = 0; i < b.length; i += 4096) s += b[i]; })",
                                     120s)
                               .get<double>());
    write_floor.push_back(write_floor_ms(touched, shm_floor));
    write_shm.push_back(page.eval("const bytes = await tessarinDesktop.readFile(" + path +
                                      "); bytes.fill(1, 0, bytes.length); return await best(1, () => "
                                      "tessarinDesktop.writeFile(" +
                                      shm_path + ", bytes))",
                                  120s)
                            .get<double>());
    write.push_back(page.eval("const bytes = await tessarinDesktop.readFile(" + path +
                                  "); return await best(1, () => tessarinDesktop.writeFile(" + path + ", bytes))",
                              120s)
                        .get<double>());
    list.push_back(
        page.eval("return await best(3, () => tessarinDesktop.listDir(" + Json(many.string()).dump() + "))", 120s)
            .get<double>());
  }
  // A hostile argument: a million members, decoded off the main thread.
  std::vector<double> base_big, big_arg, info_during;
  for (int r = 0; r < (calls_only ? 0 : 3); ++r) {
    base_big.push_back(
        base.eval("return (await bigArgument((o) => webkit.messageHandlers.probe.postMessage(JSON.stringify(o))))[0]",
                  120s)
            .get<double>());
    const Json got = page.eval(
        "return await bigArgument((o) => __tessarinIpc.invoke('qs_info', o), () => tessarinDesktop.info())", 120s);
    big_arg.push_back(got[0].get<double>());
    info_during.push_back(got[1].get<double>());
  }
  const double ls = calls_only ? 0 : ls_f_ms(many);

  std::printf("load average at the end: %s", load_average().c_str());
  std::printf("%-36s %13s %13s %9s\n", "", "shell", "baseline", "ratio");
  row("info() round trip, p50", median(p50), median(base_p50), "ms", 1.05);
  row("info() round trip, p99", median(p99), median(base_p99), "ms", 1.05);
  std::printf(
      "  over %d rounds, blocks of about %d (shell) and %d (baseline) calls:\n"
      "  p50 shell %s, baseline %s; p99 shell %s, baseline %s\n",
      kRounds, block, base_block, spread(p50).c_str(), spread(base_p50).c_str(), spread(p99).c_str(),
      spread(base_p99).c_str());
  std::printf(
      "  over all %zu blocks of each side: p50 %.4f ms against %.4f ms (%.2fx), p99 %.4f ms against %.4f ms "
      "(%.2fx)\n",
      all_blocks.size(), quantile(all_blocks, 0.5), quantile(all_base_blocks, 0.5),
      quantile(all_blocks, 0.5) / quantile(all_base_blocks, 0.5), quantile(all_blocks, 0.99),
      quantile(all_base_blocks, 0.99), quantile(all_blocks, 0.99) / quantile(all_base_blocks, 0.99));
  // The two sides of one round run turn by turn, so their ratio is the least touched by the
  // machine's other work.
  std::vector<double> p50_ratios, p99_ratios;
  for (size_t r = 0; r < p50.size(); ++r) {
    p50_ratios.push_back(p50[r] / base_p50[r]);
    p99_ratios.push_back(p99[r] / base_p99[r]);
  }
  const auto [p50_lo, p50_hi] = std::minmax_element(p50_ratios.begin(), p50_ratios.end());
  const auto [p99_lo, p99_hi] = std::minmax_element(p99_ratios.begin(), p99_ratios.end());
  std::printf("  ratios within a round: p50 median %.2fx (%.2f-%.2f), p99 median %.2fx (%.2f-%.2f)\n",
              median(p50_ratios), *p50_lo, *p50_hi, median(p99_ratios), *p99_lo, *p99_hi);
  // Rates: higher is better, so the ratio is the shell's over the baseline's.
  auto rate_row = [](const char* what, double shell, double baseline) {
    const double ratio = shell / baseline;
    std::printf("%-36s %10.0f /s %10.0f /s %8.2fx   target >= 1.0x %s\n", what, shell, baseline, ratio,
                ratio >= 1.0 ? "ok" : "MISSED");
  };
  rate_row("info() 64 in flight, p50", median(rate50), median(base_rate50));
  rate_row("info() 64 in flight, p99", median(rate99), median(base_rate99));
  std::vector<double> rate_ratios;
  for (size_t r = 0; r < rate50.size(); ++r) rate_ratios.push_back(rate50[r] / base_rate50[r]);
  const auto [rate_lo, rate_hi] = std::minmax_element(rate_ratios.begin(), rate_ratios.end());
  std::printf("  over %d rounds of %d blocks of %d calls; ratios within a round: p50 median %.2fx (%.2f-%.2f)\n",
              kRounds, kTurns, kPerRateBlock, median(rate_ratios), *rate_lo, *rate_hi);
  std::printf(
      "  over all %zu blocks of each side: p50 %.0f/s against %.0f/s (%.2fx), p99 %.0f/s against %.0f/s "
      "(%.2fx)\n",
      all_rates.size(), quantile(all_rates, 0.5), quantile(all_base_rates, 0.5),
      quantile(all_rates, 0.5) / quantile(all_base_rates, 0.5), quantile(all_rates, 0.01),
      quantile(all_base_rates, 0.01), quantile(all_rates, 0.01) / quantile(all_base_rates, 0.01));
  if (calls_only) {
    fs::remove(shm);
    return 0;
  }
  row("readFile 64 MiB (vs file:// fetch)", median(read), median(base_read), "ms", 1.0);
  row("writeFile 64 MiB (vs file:// fetch)", median(write), median(base_read), "ms", 1.0);
  row("readFile 64 MiB (vs floor)", median(read), median(read_floor), "ms", 1.3);
  row("  the same, every page touched", median(read_touched), median(read_floor), "ms", 1.3);
  row("writeFile 64 MiB to /dev/shm (vs floor)", median(write_shm), median(write_floor), "ms", 1.3);
  row("listDir 10,000 entries (vs ls -f)", median(list), ls, "ms", 0);
  row("1,000,000-member argument answered", median(big_arg), median(base_big), "ms", 0);
  std::printf("%-36s %10.3f ms   target < 1000 ms %s\n", "  the same, absolute", median(big_arg),
              median(big_arg) < 1000 ? "ok" : "MISSED");
  std::printf("%-36s %10.3f ms   target <= 50 ms %s\n", "  slowest info() meanwhile", median(info_during),
              median(info_during) <= 50 ? "ok" : "MISSED");
  fs::remove(shm);
  fs::remove(shm_floor);
  return 0;
}
