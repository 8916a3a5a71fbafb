// Benchmarks of the control endpoint, each as a ratio against baselines measured in the same run:
//   - relay round trip (a POST to the endpoint, through the hub page, the answer back), p50 and
//     p99 with 1 and with 64 concurrent clients, against the sum of a bare libmicrohttpd echo
//     server's round trip and the shell's own info() round trip (target: p50 at most 1.5x);
//   - refusals per second (401 for a wrong token) at 64 concurrent clients, against the same bare
//     server answering 401 (target: at least 0.9x).
// Clients keep their connections alive. Run it under tests/e2e/run-under-desktop.sh.

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

// Opens a loopback TCP connection and returns its descriptor, which the caller must close, or -1
// when the connection is refused or fails.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Nagle's algorithm would hold back small writes while earlier data is unacknowledged, and that
  // wait would show up as latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a kept-alive connection; the status, or 0 when the connection failed.
int exchange(int fd, const std::string& request) {
  // The request must go out in one write; a short write counts as a failed connection, like an
  // error.
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
  std::string got;
  char buf[8192];
  // Reads until one whole response is in. The connection stays open afterwards, so end of file
  // cannot mark the end of a body: the header block gives the start and Content-Length the size. A
  // response without that header, or with the text only in its body, is taken to end at the blank
  // line.
  for (;;) {
    const size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      const size_t length = at == std::string::npos || at > head ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
      // The 4 is the blank line's "\r\n\r\n". With the header block ending at byte 120 and a
      // length of 40, the response is whole at 164 bytes.
      if (got.size() >= head + 4 + length) break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  // Skips the nine characters of "HTTP/1.1 ", so "HTTP/1.1 401 Unauthorized" gives 401.
  return std::atoi(got.c_str() + 9);
}

// Latencies are in milliseconds and cover only requests that got the expected status. All stay
// zero when no request succeeded, with `failed` telling why.
struct Figures {
  double p50 = 0, p99 = 0, per_second = 0;
  int failed = 0;
};

// `clients` threads, each sending `each` requests over its own connection.
Figures load(int port, const std::string& request, int clients, int each, int expected_status) {
  // One vector per thread, all created before the threads start, so each thread appends to its own
  // without a lock; only the failure count is shared.
  std::vector<std::vector<double>> samples(static_cast<size_t>(clients));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(port);
      for (int i = 0; i < each; ++i) {
        // The clock starts after the connection is made, so connecting never counts in a latency,
        // though it does count in the run's total time and so in per_second.
        const auto t = Clock::now();
        const int status = fd < 0 ? 0 : exchange(fd, request);
        // An unexpected status is treated like a broken connection: the request is counted, not
        // retried or timed, and the next one starts on a fresh connection. If reconnecting fails,
        // fd is -1 and the next turn fails at once and tries again.
        if (status != expected_status) {
          ++failed;
          if (fd >= 0) ::close(fd);
          fd = connect_to(port);
          continue;
        }
        samples[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failed = failed;
  if (all.empty()) return f;
  f.p50 = all[all.size() / 2];
  // With 500 samples p50 is the one at index 250 and p99 the one at index 495; with 64 clients
  // sending 20 each, 1280 samples, they are at 640 and 1267.
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.per_second = static_cast<double>(all.size()) / seconds;
  return f;
}

// The bare server: libmicrohttpd with the endpoint's threading, echoing the body or refusing.
struct BareServer {
  bool refuse;
  MHD_Daemon* daemon = nullptr;
  int port = 0;

  // `refuse` is set before the daemon starts, since its threads read it through `this`; the object
  // must therefore stay where it is while the daemon runs. Port 0 lets the system pick a free
  // port, which is then read back from the daemon.
  explicit BareServer(bool refuse_all) : refuse(refuse_all) {
    daemon =
        MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr,
                         nullptr, &on_request, this, MHD_OPTION_CONNECTION_LIMIT, 1536u, MHD_OPTION_CONNECTION_TIMEOUT,
                         30u, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr, MHD_OPTION_END);
    port = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
  }
  ~BareServer() { MHD_stop_daemon(daemon); }

  // libmicrohttpd calls this several times per request: first with the headers only, when the
  // body's string is created, then for each piece of the body, and last with an upload size of 0,
  // when the answer is queued. on_completed frees the string, also for a request cut short.
  static MHD_Result on_request(void* cls, MHD_Connection* c, const char*, const char*, const char*, const char* upload,
                               size_t* upload_size, void** context) {
    auto* self = static_cast<BareServer*>(cls);
    if (!*context) {
      *context = new std::string;
      return MHD_YES;
    }
    auto* body = static_cast<std::string*>(*context);
    if (*upload_size) {
      body->append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    const std::string out =
        self->refuse ? R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"no"}})" : *body;
    // `out` dies with this call, so the library has to copy it.
    MHD_Response* r = MHD_create_response_from_buffer(out.size(), const_cast<char*>(out.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, "Content-Type", "application/json");
    const MHD_Result ret = MHD_queue_response(c, self->refuse ? 401 : 200, r);
    // Gives up this function's own reference; the queued response keeps the library's.
    MHD_destroy_response(r);
    return ret;
  }
  static void on_completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<std::string*>(*context);
    *context = nullptr;
  }
};

// Sends no Connection header, since HTTP/1.1 keeps connections open by default, which load()
// relies on.
std::string post(int port, const std::string& token, const std::string& body) {
  return "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main() {
  Server server;
  Sandbox box;
  box.write_shell_json(R"({"suite":true})");
  // The hub page answers every message at once with an empty result, so the time measured is the
  // relay's and not the work of a handler.
  box.write_app(server, R"(<script>
    window.tessarinDesktop.control.onRequest((msg, session, reply) => reply({ jsonrpc: "2.0", id: msg.id, result: {} }));
  </script>)");
  // Started only after its files are written, and declared after the server and sandbox so that it
  // is destroyed before them.
  Shell shell(box);
  if (!server.wait_for_channel("main")) {
    std::fprintf(stderr, "the shell did not start:\n%s\n", shell.stderr_text().c_str());
    return 1;
  }
  Page page = server.page("main");
  const Json status = page.eval("return await tessarinDesktop.control.start()");
  const int port = status["port"].get<int>();
  const std::string token = status["token"].get<std::string>();
  const std::string message = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

  // Rounds interleave every measurement, so a passing disturbance of the machine touches the
  // shell and its baseline alike; each figure is the median over rounds, with its spread.
  // info() is timed in the page in blocks of 500 calls (about 100 ms, so the page clock's 1 ms
  // step is under 1% of a block).
  auto info_blocks = [&page] {
    const Json r = page.eval(R"(
      const blocks = [];
      for (let b = 0; b < 5; b++) {
        const t = performance.now();
        for (let i = 0; i < 500; i++) await tessarinDesktop.info();
        blocks.push((performance.now() - t) / 500);
      }
      blocks.sort((a, b) => a - b);
      return [blocks[2], blocks[4]];)",
                             120s);
    // The median and the highest of the five block averages, in milliseconds per call; the second
    // stands in for a tail figure beside the p99.
    return std::pair{r[0].get<double>(), r[1].get<double>()};
  };
  (void)info_blocks();  // warm-up

  BareServer echo(false);
  load(echo.port, post(echo.port, token, message), 1, 200, 200);  // warm-up
  load(port, post(port, token, message), 1, 200, 200);
  constexpr int kRounds = 5;
  struct Series {
    std::vector<double> p50, p99;
    double relays_per_second = 0, bare_per_second = 0;
  };
  std::map<int, Series> ratios;
  double info_p50_sum = 0;
  BareServer refusing(true);
  // Drops the first character and adds one, so the wrong token has the right one's length: "abcd"
  // becomes "bcdx".
  const std::string wrong = post(port, token.substr(1) + "x", message);
  load(refusing.port, post(refusing.port, "x", message), 64, 50, 401);  // warm-up
  std::vector<double> refusal_ratios;
  double refusals_shell = 0, refusals_bare = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto [info_p50, info_high] = info_blocks();
    info_p50_sum += info_p50;
    for (int clients : {1, 64}) {
      const int each = clients == 1 ? 500 : 20;
      const Figures bare = load(echo.port, post(echo.port, token, message), clients, each, 200);
      const Figures relay = load(port, post(port, token, message), clients, each, 200);
      if (relay.failed || bare.failed)
        std::printf("  (failed requests: relay %d, bare %d)\n", relay.failed, bare.failed);
      // A relay p50 of 0.45 ms against 0.10 ms for the echo and 0.20 ms for info() gives 1.5, just
      // within the target.
      ratios[clients].p50.push_back(relay.p50 / (bare.p50 + info_p50));
      ratios[clients].p99.push_back(relay.p99 / (bare.p99 + info_high));
      ratios[clients].relays_per_second += relay.per_second / kRounds;
      ratios[clients].bare_per_second += bare.per_second / kRounds;
    }
    const Figures bare401 = load(refusing.port, post(refusing.port, "x", message), 64, 100, 401);
    const Figures shell401 = load(port, wrong, 64, 100, 401);
    // A rate, unlike the latencies above: here higher is better, so the target is a lower bound.
    refusal_ratios.push_back(shell401.per_second / bare401.per_second);
    refusals_shell += shell401.per_second / kRounds;
    refusals_bare += bare401.per_second / kRounds;
  }
  // The 5 is written out here and must follow kRounds.
  std::printf("%-44s %9s   %s\n", "", "ratio", "(median of 5 rounds; lowest-highest)");
  for (const auto& [clients, series] : ratios) {
    for (const bool p50 : {true, false}) {
      std::vector<double> v = p50 ? series.p50 : series.p99;
      std::sort(v.begin(), v.end());
      char what[64];
      std::snprintf(what, sizeof what, "relay round trip %s, %d client%s", p50 ? "p50" : "p99", clients,
                    clients == 1 ? "" : "s");
      std::printf("%-44s %8.2fx   (%.2f-%.2f)", what, v[v.size() / 2], v.front(), v.back());
      if (p50) std::printf("   target <= 1.5x %s", v[v.size() / 2] <= 1.5 ? "ok" : "MISSED");
      std::printf("\n");
    }
    std::printf("  (%d client%s: %.0f relays/s, against %.0f echoes/s from the bare server)\n", clients,
                clients == 1 ? "" : "s", series.relays_per_second, series.bare_per_second);
  }
  std::printf("  (baseline: bare libmicrohttpd echo + info() round trip, %.3f ms on average)\n",
              info_p50_sum / kRounds);
  std::sort(refusal_ratios.begin(), refusal_ratios.end());
  // The middle of the sorted ratios; an odd kRounds makes it a true median, index 2 of 5.
  const double refusals = refusal_ratios[refusal_ratios.size() / 2];
  std::printf("%-44s %8.2fx   (%.2f-%.2f; %.0f/s against %.0f/s)   target >= 0.9x %s\n",
              "refusals (401) per second, 64 clients", refusals, refusal_ratios.front(), refusal_ratios.back(),
              refusals_shell, refusals_bare, refusals >= 0.9 ? "ok" : "MISSED");

  // A missed target is only printed; the exit status stays 0.
  return 0;
}
