// Benchmarks of the account's ways to the service, each as a ratio against a baseline measured
// in the same run: the cloud proxy against the curl program fetching (into memory: a file on
// tmpfs) and sending the same bytes through the same proxy, and the status command against
// info(), both timed in the page in blocks of 500 calls so that the page clock's 1 ms step is
// under 1% of a block. Each figure is the median of five interleaved rounds.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "figures.h"
#include "harness.h"
#include "services.h"

using namespace e2e;
using bench::median;

namespace {

// 64 × 1,048,576 = 67,108,864 bytes. The file curl sends, the array the page sends and the length
// check on the download all use this value, so both sides move equal amounts.
constexpr size_t kBigBytes = 64u << 20;
const std::string kHost = SHELL_SERVICE_HOST;

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and reopens it: a'b becomes
// 'a'\''b'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Wall time of the whole command, process start included. A failing command is reported on stderr
// but its time is still returned and enters the median.
double timed_ms(const std::string& command) {
  const auto t = std::chrono::steady_clock::now();
  if (run_command(command) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Both figures must be in the same unit: 120 against 100 prints 1.20x, which meets a target of
// 1.3.
void row(const char* what, double shell, double baseline, const char* unit, double target) {
  const double ratio = shell / baseline;
  std::printf("%-40s %10.3f %s %10.3f %s %8.2fx   target <= %.1fx %s\n", what, shell, unit, baseline, unit, ratio,
              target, ratio <= target ? "ok" : "MISSED");
}

}  // namespace

int main() {
  test_support::ServiceStandIn service(kHost);
  const std::string token = service.stand_in().issue_token();
  // secret-tool reads the secret from its standard input; printf %s adds no newline, which would
  // be stored as part of it.
  run_command("printf %s " + quote(token) + " | secret-tool store --label=bench service " SHELL_APP_ID " username " +
              kHost + " target default");

  Server server;
  Sandbox box;
  const fs::path big = box.files() / "big.bin";
  {
    std::vector<char> bytes(kBigBytes);
    std::mt19937 rng(7);
    // The fixed seed gives the same bytes on every run; the cast keeps the low eight bits of each
    // number.
    for (auto& b : bytes) b = static_cast<char>(rng());
    // The stream is a temporary, so it is flushed and closed by the end of this statement, before
    // curl reads the file.
    std::ofstream(big, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  box.write_app(server);
  Shell::Options options;
  for (const auto& [k, v] : service.env()) options.env[k] = v;
  options.unset_env = {"ALL_PROXY", "all_proxy", "https_proxy", "HTTP_PROXY", "http_proxy", "no_proxy"};
  // Declared after the service, server and sandbox, so it is destroyed before them.
  Shell shell(box, options);
  if (!server.wait_for_channel("main")) {
    std::fprintf(stderr, "the shell did not start\n%s", shell.stderr_text().c_str());
    return 1;
  }
  Page page = server.page("main");
  // Helpers go on window so that later evals find them. The upload body is built here, outside the
  // timing, and one status() call is made before any is measured.
  page.eval(R"JS(
    window.best = async (f) => { const t = performance.now(); await f(); return performance.now() - t; };
    window.bytes = new Uint8Array()JS" +
                std::to_string(kBigBytes) + R"JS().map((_, i) => (i * 31) & 255);
    window.perCall = async (f, n) => { const t = performance.now(); for (let i = 0; i < n; i++) await f(); return (performance.now() - t) / n; };
    await tessarinDesktop.account.status();
    return null;)JS",
            60s);

  // --fail turns an HTTP error into a non-zero exit, which timed_ms reports.
  const std::string curl = "curl -sS --fail --proxy " + service.proxy().url() + " --cacert " +
                           quote(service.certificates().ca.string()) + " -H " + quote("Authorization: Bearer " + token);
  const std::string url = "https://" + kHost + "/api/v1/sync/big.bin";
  std::vector<double> get, post, curl_get, curl_post, status, info;
  const std::string in_memory = "/dev/shm/account-bench-" + std::to_string(getpid());
  for (int round = 0; round < 5; ++round) {
    curl_post.push_back(timed_ms(curl + " -o /dev/null -H 'Content-Type: application/octet-stream' --data-binary @" +
                                 quote(big.string()) + " " + url));
    post.push_back(page.eval("return await best(() => tessarinDesktop.cloud.request({ method: 'POST', path: "
                             "'/api/v1/sync/big.bin', body: window.bytes }))",
                             120s)
                       .get<double>());
    curl_get.push_back(timed_ms(curl + " -o " + in_memory + " " + url));
    std::remove(in_memory.c_str());
    // A body of the wrong length throws, so a truncated download cannot pass as a fast one.
    get.push_back(page.eval("return await best(async () => { const r = await tessarinDesktop.cloud.request({ path: "
                            "'/api/v1/sync/big.bin' }); if (r.body.length !== " +
                                std::to_string(kBigBytes) + ") throw new Error('short'); })",
                            120s)
                      .get<double>());
    // Calls run one after another and the result is their mean: a 1 ms clock step adds at most
    // about 0.002 ms per call.
    info.push_back(page.eval("return await perCall(() => tessarinDesktop.info(), 500)", 120s).get<double>());
    status.push_back(
        page.eval("return await perCall(() => tessarinDesktop.account.status(), 500)", 120s).get<double>());
  }
  std::printf("%-40s %13s %13s %9s\n", "", "shell", "baseline", "ratio");
  row("cloud GET 64 MiB (vs curl, same proxy)", median(get), median(curl_get), "ms", 1.3);
  row("cloud POST 64 MiB (vs curl, same proxy)", median(post), median(curl_post), "ms", 1.3);
  row("account.status() signed in (vs info())", median(status), median(info), "ms", 1.2);
  // A missed target shows only in the printed rows; the exit status stays 0.
  return 0;
}
