// Update benchmarks, each a ratio against a reference tool measured in the same run on the same
// file: verifying a 100 MiB package (pre-hashed Minisign) against `minisign -V`, and downloading
// it from an HTTPS server on loopback against `curl`. Each figure is the best of three runs.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "base/fd.h"
#include "services.h"
#include "updates/minisign.h"
#include "updates/net_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the shortest wall time in seconds: runs of 0.21, 0.19 and 0.20 give 0.19. A step that
// returns false ends the whole program with status 1, so a failed run never yields a figure.
double best_of_three(const std::function<bool()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    if (!run()) {
      std::fprintf(stderr, "a benchmark step failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// True only when the command exits with status 0. The paths are put between single quotes by the
// callers, so they must not contain one themselves.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main() {
  test_support::WorkDir work;
  const auto dir = work.path();
  const std::string file = (dir / "www/package.AppImage").string();
  std::filesystem::create_directories(dir / "www");
  {
    // The fixed seed gives the same package bytes on every run. The enclosing block closes the
    // stream, which flushes the last bytes before minisign reads the file.
    std::mt19937_64 random(7);
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int mib = 0; mib < 100; ++mib) {
      // 8 divides the chunk size, so the last copy ends exactly at 1,048,576 bytes.
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const auto v = random();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  const std::string pub = (dir / "key.pub").string(), sec = (dir / "key.sec").string(), sig = file + ".minisig";
  // -W makes a key without a password, so neither command stops to ask for one. Signing runs only
  // if the key pair was made.
  if (!sh("minisign -G -W -p '" + pub + "' -s '" + sec + "' >/dev/null") ||
      !sh("minisign -S -s '" + sec + "' -m '" + file + "' -x '" + sig + "' >/dev/null")) {
    return 1;
  }

  const auto key_text = shell::read_file(pub), sig_text = shell::read_file(sig);
  // Parsing is timed too, as minisign -V also has to parse the key and signature in each run.
  const double ours = best_of_three([&] {
    auto key = shell::parse_minisign_key(*key_text);
    auto signature = shell::parse_minisign_signature(*sig_text);
    // Opened anew for each run, so that reading starts at offset 0.
    const shell::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return key && signature && shell::verify_minisign(*key, *signature, fd.get()).ok();
  });
  const double reference = best_of_three(
      [&] { return sh("minisign -V -q -m '" + file + "' -p '" + pub + "' -x '" + sig + "' >/dev/null"); });
  // A missed target shows only in the printed ratio; the exit status stays 0.
  std::printf("verify 100 MiB (pre-hashed): %.3f s, minisign -V %.3f s, ratio %.2f (target <= 1.1)\n", ours, reference,
              ours / reference);

  const auto certificates = test_support::make_certificates(dir, {"localhost"});
  test_support::StandIn server(certificates, dir, {.service = false, .root = dir / "www"});
  const std::string url = "https://127.0.0.1:" + std::to_string(server.https_port()) + "/package.AppImage";
  ::setenv("SSL_CERT_FILE", certificates.ca.c_str(), 1);
  const std::string target = (dir / "downloaded").string();
  const auto net = shell::make_update_net();
  const double download = best_of_three([&] {
    // O_TRUNC empties what the run before left, so each download starts with an empty file.
    const shell::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return net->download(url, fd.get()).ok();
  });
  const double curl = best_of_three([&] {
    // -f turns an HTTP error into a failed step instead of a quickly timed error page, and
    // --noproxy keeps a proxy from the environment out of the loopback path.
    return sh("curl -sf --noproxy '*' --cacert '" + certificates.ca.string() + "' -o '" + target + "' '" + url + "'");
  });
  std::printf("download 100 MiB over HTTPS on loopback: %.3f s, curl %.3f s, ratio %.2f (target <= 1.1)\n", download,
              curl, download / curl);
  return 0;
}
