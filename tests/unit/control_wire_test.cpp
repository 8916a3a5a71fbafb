// The control endpoint over the wire, on loopback: what the HTTP server hands over (raw targets,
// bodies cut at the limit), and how it holds up under load. Every load here is bounded and stops
// by itself.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "control/control.h"
#include "control/control_commands.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

UniqueFd connect_to(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

// Everything the server sends until it closes the connection or `limit` passes.
std::string read_all(int fd, std::chrono::milliseconds limit = 20s) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int status_of(const std::string& response) {
  return response.size() > 12 && response.starts_with("HTTP/1.") ? std::atoi(response.c_str() + 9) : 0;
}
std::string body_of(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// A tool's request head with the token: `extra` header lines follow the usual ones. Without
// `close` the connection is kept for more requests.
std::string request_head(int port, const std::string& token, const std::string& method, const std::string& target,
                         const std::string& extra = "", bool close = true) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
         token + "\r\nContent-Type: application/json\r\n" + (close ? "Connection: close\r\n" : "") + extra;
}
std::string request_post(int port, const std::string& token, const std::string& target, const std::string& body,
                         const std::string& extra = "", bool close = true) {
  return request_head(port, token, "POST", target, extra, close) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
// The call every relay test makes: one message for the hub page.
const std::string kGo = R"({"id":1,"method":"go"})";

// A hub page that answers every message at once with {"result": <relay id>}.
struct AnsweringHub {
  std::unique_ptr<Control> control;
  std::atomic<int> relayed{0};
  AnsweringHub() {
    control = std::make_unique<Control>([this](HubMessage message, std::function<void()>) {
      ++relayed;
      const std::string id = std::to_string(message.id);
      std::thread([this, id] {
        Invocation call;
        call.window = "main";
        call.args = parse_json(R"({"id":)" + id + R"(,"answer":{"jsonrpc":"2.0","id":1,"result":)" + id + "}}").value();
        (void)control_reply(*control, true, call);
      }).detach();
    });
  }
};

class ControlWire : public testing::Test {
 protected:
  void SetUp() override {
    auto status = hub.control->start();
    ASSERT_TRUE(status) << status.error();
    port = (*status)["port"].get<int>();
    token = (*status)["token"].get<std::string>();
  }
  void TearDown() override { hub.control->stop(); }

  std::string head(const std::string& method, const std::string& target, const std::string& extra = "") const {
    return request_head(port, token, method, target, extra);
  }
  std::string post(const std::string& target, const std::string& body, const std::string& extra = "") const {
    return request_post(port, token, target, body, extra);
  }
  std::string send(const std::string& request) const {
    UniqueFd fd = connect_to(port);
    EXPECT_TRUE(fd);
    EXPECT_EQ(write_all(fd.get(), request.data(), request.size()), 0);
    return read_all(fd.get());
  }

  AnsweringHub hub;
  int port = 0;
  std::string token;
};

TEST_F(ControlWire, TheServerHandsOverRawTargetsAndWholeBodies) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string r = send(post("/control", ping));
  EXPECT_EQ(status_of(r), 200) << r;
  EXPECT_EQ(body_of(r), R"({"jsonrpc":"2.0","id":1,"result":1})");
  EXPECT_NE(r.find("Cache-Control: no-store\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << r;

  // Targets as they came: a bare "?" is a query, an escape is not decoded.
  EXPECT_EQ(status_of(send(post("/control?", ping))), 400);
  EXPECT_EQ(status_of(send(post("/contr%6Fl", ping))), 404);
  // No Host at all (HTTP/1.0 allows that).
  EXPECT_EQ(status_of(send("POST /control HTTP/1.0\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")),
            403);
  // A body of exactly 4 MiB is read and parsed.
  std::string big = ping;
  big.resize(control::kMaxBody, ' ');
  EXPECT_EQ(status_of(send(post("/control", big))), 200);
  EXPECT_EQ(hub.relayed, 2);
}

TEST_F(ControlWire, ABodyTooLargeIsRefusedWithoutReadingIt) {
  // Announced: answered before a byte of the body is sent.
  UniqueFd fd = connect_to(port);
  const std::string announced = head("POST", "/mcp") + "Content-Length: 4194305\r\n\r\n";
  ASSERT_EQ(write_all(fd.get(), announced.data(), announced.size()), 0);
  std::string r = read_all(fd.get(), 10s);
  EXPECT_EQ(status_of(r), 413) << r;
  EXPECT_EQ(body_of(r), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Too large"}})");
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;

  // Not announced (chunked): nothing past the limit is kept; the answer comes when it ends.
  fd = connect_to(port);
  std::string chunked = head("POST", "/mcp", "Transfer-Encoding: chunked\r\n") + "\r\n";
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 5; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  ASSERT_EQ(write_all(fd.get(), chunked.data(), chunked.size()), 0);
  r = read_all(fd.get(), 10s);
  EXPECT_EQ(status_of(r), 413) << r.substr(0, 200);
  EXPECT_EQ(hub.relayed, 0);
}

// Resident memory of this process, which runs the endpoint.
std::size_t resident_bytes() {
  std::size_t pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A caller the headers already refuse (no token, wrong host) gets the same answers, with a body
// too large still answered as such, but nothing of its body is kept while it arrives.
TEST_F(ControlWire, ARefusedCallersBodyIsCountedNotKept) {
  const std::string stranger = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  const std::string wrong_host = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:1\r\nAuthorization: Bearer " + token +
                                 "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  const std::string chunk(1 << 20, ' ');
  std::string four_mib_chunked, over_chunked;
  for (int i = 0; i < 4; ++i) four_mib_chunked += "100000\r\n" + chunk + "\r\n";
  over_chunked = four_mib_chunked + "1\r\n \r\n0\r\n\r\n";
  four_mib_chunked += "0\r\n\r\n";
  const std::string exactly(control::kMaxBody, ' ');
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"no token, 4 MiB", stranger + "Content-Length: 4194304\r\n\r\n" + exactly, 401},
      {"no token, 4 MiB chunked", stranger + "Transfer-Encoding: chunked\r\n\r\n" + four_mib_chunked, 401},
      {"no token, one byte more", stranger + "Transfer-Encoding: chunked\r\n\r\n" + over_chunked, 413},
      {"wrong host, small", wrong_host + "Content-Length: 2\r\n\r\n{}", 403},
      {"wrong host, one byte more", wrong_host + "Transfer-Encoding: chunked\r\n\r\n" + over_chunked, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = send(c.request);
    EXPECT_EQ(status_of(r), c.status) << r.substr(0, 300);
    if (c.status == 401) {
      EXPECT_NE(r.find("WWW-Authenticate: Bearer"), std::string::npos) << r;
    } else if (c.status == 413) {
      EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    }
  }

  // Thirty-two strangers each send all but the last byte of a 4 MiB body and wait.
  constexpr int kStrangers = 32;
  const std::size_t before = resident_bytes();
  std::vector<UniqueFd> open;
  const std::string body(control::kMaxBody - 1, ' ');
  for (int i = 0; i < kStrangers; ++i) {
    open.push_back(connect_to(port));
    ASSERT_TRUE(open.back());
    const std::string head_part = stranger + "Content-Length: 4194304\r\n\r\n";
    ASSERT_EQ(write_all(open.back().get(), head_part.data(), head_part.size()), 0);
    ASSERT_EQ(write_all(open.back().get(), body.data(), body.size()), 0);
  }
  std::this_thread::sleep_for(500ms);  // the server takes in what the sockets still hold
  const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, std::size_t{32} << 20) << "kept " << (grown >> 20) << " MiB for " << kStrangers << " strangers";
  EXPECT_EQ(hub.relayed, 0);
}

// 1,000 relays in flight at once: each is answered once the hub has seen them all.
TEST(ControlLoad, AThousandRelaysInFlightAreAllAnswered) {
  constexpr int kRelays = 1000;
  std::mutex mutex;
  std::vector<std::string> waiting;
  std::unique_ptr<Control> control;
  auto reply_all = [&] {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mutex);
      ids.swap(waiting);
    }
    for (const std::string& id : ids) {
      Invocation call;
      call.window = "main";
      call.args = parse_json(R"({"id":)" + id + R"(,"answer":{"result":)" + id + "}}").value();
      (void)control_reply(*control, true, call);
    }
  };
  control = std::make_unique<Control>([&](HubMessage message, std::function<void()>) {
    std::lock_guard lock(mutex);
    waiting.push_back(std::to_string(message.id));
  });
  auto status = control->start();
  ASSERT_TRUE(status);
  const int port = (*status)["port"].get<int>();
  const std::string request = request_post(port, (*status)["token"].get<std::string>(), "/control", kGo);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kRelays; ++i) {
    clients.push_back(connect_to(port));
    ASSERT_TRUE(clients.back()) << "connection " << i;
    ASSERT_EQ(write_all(clients.back().get(), request.data(), request.size()), 0);
  }
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(mutex);
      if (waiting.size() == kRelays) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(waiting.size(), static_cast<size_t>(kRelays)) << "not every relay reached the hub";
  }
  reply_all();
  int answered = 0;
  for (UniqueFd& fd : clients) answered += status_of(read_all(fd.get(), 30s)) == 200;
  EXPECT_EQ(answered, kRelays);
  control->stop();
}

// 10,000 hostile requests change nothing, and the endpoint still answers afterwards.
TEST(ControlLoad, HostileRequestsChangeNothing) {
  AnsweringHub hub;
  auto status = hub.control->start();
  ASSERT_TRUE(status);
  const int port = (*status)["port"].get<int>();
  const std::string token = (*status)["token"].get<std::string>();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::vector<std::string> hostile = {
      "POST /mcp HTTP/1.1\r\n" + host + "Authorization: Bearer " + token.substr(1) + "x\r\nContent-Length: 2\r\n\r\n{}",
      "POST /mcp HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\n\r\n{}",
      "POST /mcp HTTP/1.1\r\n" + host + "Origin: null\r\nAuthorization: Bearer " + token +
          "\r\nContent-Length: 2\r\n\r\n{}",
      "GET /mcp HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n\r\n",
      "POST /mcp HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
          "\r\nContent-Type: application/json\r\nContent-Length: 26\r\n\r\n{\"id\":1,\"method\":\"ping\"}  ",
      "DELETE /mcp HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\nMcp-Session-Id: x\r\n\r\n",
      "POST /control HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
          "\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n[1]",
  };
  constexpr int kThreads = 8, kEach = 1250;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      UniqueFd fd;
      std::string pending;
      for (int i = 0; i < kEach; ++i) {
        if (!fd) fd = connect_to(port);
        const std::string& request = hostile[static_cast<size_t>(t + i) % hostile.size()];
        if (write_all(fd.get(), request.data(), request.size()) != 0) {
          fd.reset();
          continue;
        }
        // One answer per request on a kept-alive connection; read until its head and body are in.
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos ||
               got.size() < got.find("\r\n\r\n") + 4 +
                                std::strtoul(got.c_str() + got.find("Content-Length: ") + 16, nullptr, 10)) {
          const ssize_t n = ::read(fd.get(), buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        const int status = status_of(got);
        if (status >= 400) ++refused;
        if (status == 0 || got.find("Connection: close") != std::string::npos) fd.reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, kThreads * kEach);
  EXPECT_EQ(hub.relayed, 0);
  EXPECT_EQ(hub.control->drop_session("control:control"), false) << "no session was made";
  // Still answering, with the same token.
  UniqueFd fd = connect_to(port);
  const std::string ok = request_post(port, token, "/control", R"({"id":1})");
  ASSERT_EQ(write_all(fd.get(), ok.data(), ok.size()), 0);
  EXPECT_EQ(status_of(read_all(fd.get())), 202);
  hub.control->stop();
}

// 500 connections that send half a request and wait do not keep a valid client waiting.
TEST(ControlLoad, SlowClientsDoNotHoldUpOthers) {
  AnsweringHub hub;
  auto status = hub.control->start();
  ASSERT_TRUE(status);
  const int port = (*status)["port"].get<int>();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 500; ++i) {
    slow.push_back(connect_to(port));
    ASSERT_TRUE(slow.back());
    const std::string part = "POST /mcp HTTP/1.1\r\n" + host + "Content-Le";
    ASSERT_EQ(write_all(slow.back().get(), part.data(), part.size()), 0);
  }
  std::this_thread::sleep_for(200ms);
  const auto t = std::chrono::steady_clock::now();
  UniqueFd fd = connect_to(port);
  const std::string ok = request_post(port, (*status)["token"].get<std::string>(), "/control", kGo);
  ASSERT_EQ(write_all(fd.get(), ok.data(), ok.size()), 0);
  const std::string r = read_all(fd.get(), 5s);
  EXPECT_EQ(status_of(r), 200) << r;
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);
  // Connections dropped half-way leave nothing behind: ending the endpoint waits for every
  // request it began.
  slow.clear();
  const auto ending = std::chrono::steady_clock::now();
  hub.control.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, 10s);
}

// Threads of this process, which runs the endpoint.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Local processes without the token that open connections, send part of a header line and then
// a byte every few seconds, as fast as they are shut out again, cannot keep a tool out: each of
// its calls, one a second, is answered within a second, and the server's threads stay few.
TEST(ControlLoad, TricklingStrangersCannotShutOutATool) {
  constexpr int kStrangers = 1560;
  constexpr auto kRun = 60s;
  AnsweringHub hub;
  auto status = hub.control->start();
  ASSERT_TRUE(status);
  const int port = (*status)["port"].get<int>();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const int threads_before = thread_count();

  std::atomic<bool> done{false};
  std::atomic<int> shut_out{0};  // strangers' connections the server ended
  std::atomic<int> peak_threads{0};
  std::thread strangers([&] {
    const std::string part = "POST /mcp HTTP/1.1\r\n" + host + "X-Slow: ";
    std::vector<UniqueFd> open(kStrangers);
    // Sent without SIGPIPE: the server may have closed the connection a moment ago.
    auto reconnect = [&](UniqueFd& fd) {
      fd = connect_to(port);
      if (fd) (void)!::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL);
    };
    for (UniqueFd& fd : open) reconnect(fd);
    auto next_byte = std::chrono::steady_clock::now() + 5s;
    while (!done) {
      std::vector<pollfd> polled;
      for (UniqueFd& fd : open) polled.push_back({fd.get(), POLLIN, 0});
      (void)::poll(polled.data(), polled.size(), 100);
      for (size_t i = 0; i < open.size(); ++i) {
        if (!open[i] || (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          char sink[512];
          if (open[i] && ::read(open[i].get(), sink, sizeof sink) > 0) continue;
          ++shut_out;
          reconnect(open[i]);
        }
      }
      if (std::chrono::steady_clock::now() >= next_byte) {
        for (UniqueFd& fd : open) {
          if (fd) (void)!::send(fd.get(), "a", 1, MSG_NOSIGNAL);
        }
        next_byte += 5s;
      }
      peak_threads = std::max(peak_threads.load(), thread_count());
    }
  });

  std::this_thread::sleep_for(2s);  // the strangers are in
  const std::string call = request_post(port, (*status)["token"].get<std::string>(), "/control", kGo);
  std::chrono::steady_clock::duration slowest{};
  int answered = 0, calls = 0;
  for (const auto end = std::chrono::steady_clock::now() + kRun; std::chrono::steady_clock::now() < end; ++calls) {
    const auto t = std::chrono::steady_clock::now();
    UniqueFd fd = connect_to(port);
    if (fd && write_all(fd.get(), call.data(), call.size()) == 0 && status_of(read_all(fd.get(), 5s)) == 200) {
      ++answered;
      slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
    }
    std::this_thread::sleep_until(t + 1s);
  }
  done = true;
  strangers.join();
  EXPECT_EQ(answered, calls);
  EXPECT_LT(slowest, 1s) << "slowest call: " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                         << " ms";
  // Each stranger was shut out at least once in the minute: none holds its place for long.
  EXPECT_GE(shut_out, kStrangers);
  EXPECT_LT(peak_threads - threads_before, 16) << "threads before: " << threads_before << ", at most " << peak_threads;
  std::printf("strangers shut out %d times; %d calls, slowest %lld ms; threads %d before, %d at most\n",
              shut_out.load(), calls,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
              threads_before, peak_threads.load());
  hub.control->stop();
}

// A program of another user is refused when it connects: it holds no connection, and learns
// nothing, not even an answer.
TEST(ControlWireUsers, AnotherUsersProgramIsRefusedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  AnsweringHub hub;
  auto status = hub.control->start();
  ASSERT_TRUE(status);
  const int port = (*status)["port"].get<int>();
  const std::string request = request_post(port, (*status)["token"].get<std::string>(), "/control", kGo);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    UniqueFd fd = connect_to(port);
    if (!fd) ::_exit(4);
    (void)write_all(fd.get(), request.data(), request.size());
    char buffer[64];
    ::_exit(::read(fd.get(), buffer, sizeof buffer) > 0 ? 1 : 0);  // 0: closed without a word
  }
  int child_status = 0;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  ASSERT_TRUE(WIFEXITED(child_status));
  EXPECT_EQ(WEXITSTATUS(child_status), 0) << "another user's program got an answer";
  EXPECT_EQ(hub.relayed, 0);
  // The person's own programs still get in.
  UniqueFd fd = connect_to(port);
  ASSERT_EQ(write_all(fd.get(), request.data(), request.size()), 0);
  EXPECT_EQ(status_of(read_all(fd.get())), 200);
  hub.control->stop();
}

// A tool that gives up on a relay and hangs up ends its relay then, not when the relay's wait
// runs out; the hub's late reply finds nobody waiting.
TEST(ControlWireUsers, ACallerThatHangsUpEndsItsRelay) {
  std::atomic<int> relayed{0};
  Control control([&](HubMessage, std::function<void()>) { ++relayed; });  // a hub that never answers
  auto status = control.start();
  ASSERT_TRUE(status);
  const int port = (*status)["port"].get<int>();
  const std::string request =
      request_post(port, (*status)["token"].get<std::string>(), "/control", kGo, "", /*close=*/false);
  constexpr int kCallers = 50;
  std::vector<UniqueFd> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(connect_to(port));
    ASSERT_EQ(write_all(callers.back().get(), request.data(), request.size()), 0);
  }
  for (int i = 0; i < 500 && relayed < kCallers; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relayed, kCallers);
  EXPECT_EQ(control.relays_in_flight(), static_cast<size_t>(kCallers));
  callers.clear();
  for (int i = 0; i < 500 && control.relays_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(control.relays_in_flight(), 0u) << "relays still waiting for callers that hung up";
  control.stop();
}

// A caller that shuts down only its sending side once its request is out (HTTP/1.1 allows it)
// still listens: its relay goes on and it gets the hub's answer. A caller that can no longer
// receive (it reset the connection, or closed it) loses its relay at once.
TEST(ControlWireUsers, ACallerThatOnlyStopsSendingGetsItsAnswer) {
  std::mutex mutex;
  std::vector<std::uint64_t> ids;
  std::unique_ptr<Control> control;
  control = std::make_unique<Control>([&](HubMessage message, std::function<void()>) {
    std::lock_guard lock(mutex);
    ids.push_back(message.id);
  });
  auto status = control->start();
  ASSERT_TRUE(status);
  const int port = (*status)["port"].get<int>();
  const std::string request =
      request_post(port, (*status)["token"].get<std::string>(), "/control", kGo, "", /*close=*/false);
  auto relayed = [&] {
    std::lock_guard lock(mutex);
    return ids.size();
  };
  auto call = [&] {
    const size_t before = relayed();
    UniqueFd fd = connect_to(port);
    EXPECT_EQ(write_all(fd.get(), request.data(), request.size()), 0);
    for (int i = 0; i < 500 && relayed() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(relayed(), before + 1);
    return fd;
  };

  UniqueFd half = call();
  ASSERT_EQ(::shutdown(half.get(), SHUT_WR), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(control->relays_in_flight(), 1u) << "a half-closed caller lost its relay";
  Invocation reply;
  reply.window = "main";
  reply.args =
      parse_json(R"({"id":)" + std::to_string(ids.back()) + R"(,"answer":{"jsonrpc":"2.0","id":1,"result":"done"}})")
          .value();
  ASSERT_TRUE(control_reply(*control, true, reply));
  const std::string answer = read_all(half.get(), 10s);
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(body_of(answer), R"({"jsonrpc":"2.0","id":1,"result":"done"})");

  // Half-closed first, then reset: the relay ends then.
  UniqueFd reset = call();
  ASSERT_EQ(::shutdown(reset.get(), SHUT_WR), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(control->relays_in_flight(), 1u);
  const linger abort_at_close{1, 0};
  ASSERT_EQ(::setsockopt(reset.get(), SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close), 0);
  reset = UniqueFd();
  for (int i = 0; i < 500 && control->relays_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(control->relays_in_flight(), 0u) << "a caller that reset its connection kept its relay";

  // Closed at once: the relay ends too.
  UniqueFd closed = call();
  closed = UniqueFd();
  for (int i = 0; i < 500 && control->relays_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(control->relays_in_flight(), 0u) << "a caller that closed its connection kept its relay";
  control->stop();
}

// Framing that two readers could take two ways is refused, and the connection closed.
TEST_F(ControlWire, AmbiguousFramingIsRefused) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string length = "Content-Length: " + std::to_string(ping.size()) + "\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"two hosts", post("/control", ping, "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"), 400},
      {"lengths that disagree", post("/control", ping, "Content-Length: 2\r\n"), 400},
      {"the same length twice", post("/control", ping, length), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = send(c.request);
    EXPECT_EQ(status_of(r), c.status) << r;
    if (c.status == 400) {
      EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    }
  }
  EXPECT_EQ(hub.relayed, 1);
}

// Every form of Content-Length a caller could send. The server reads the header first and
// answers every form but a plain decimal number itself; what reaches the endpoint's own checks
// (`own`: the endpoint's JSON answer) is only ever a plain number.
TEST_F(ControlWire, HostileContentLengthsAreAnsweredAsTheServerReadsThem) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string n = std::to_string(ping.size());
  const struct {
    const char* name;
    std::string length;
    int status;
    bool own;
  } cases[] = {
      {"plain", n, 200, true},
      {"leading zeros", "000" + n, 200, true},
      {"plus sign", "+" + n, 400, false},
      {"minus sign", "-" + n, 400, false},
      {"minus one", "-1", 400, false},
      {"space inside", "4 1", 400, false},
      {"trailing letters", n + "x", 400, false},
      {"hexadecimal", "0x29", 400, false},
      {"empty", "", 400, false},
      {"past 64 bits", "18446744073709551616", 413, false},
      {"largest 64-bit number", "18446744073709551615", 413, true},
      {"one byte past the limit", "4194305", 413, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = send(head("POST", "/control", "Content-Length: " + c.length + "\r\n") + "\r\n" + ping);
    EXPECT_EQ(status_of(r), c.status) << r.substr(0, 300);
    EXPECT_EQ(body_of(r).starts_with(R"({"jsonrpc":"2.0")"), c.own) << r.substr(0, 300);
  }
  EXPECT_EQ(hub.relayed, 2);
}

// A connection kept alive past the stop gets no further answer: the stopped endpoint closes it.
TEST(ControlWireUsers, AStoppedEndpointAnswersNothingMoreOnAKeptConnection) {
  AnsweringHub hub;
  auto status = hub.control->start();
  ASSERT_TRUE(status);
  const int port = (*status)["port"].get<int>();
  const std::string request =
      request_post(port, (*status)["token"].get<std::string>(), "/control", kGo, "", /*close=*/false);
  UniqueFd fd = connect_to(port);
  ASSERT_EQ(write_all(fd.get(), request.data(), request.size()), 0);
  std::string first;
  char buf[4096];
  while (first.find("\r\n\r\n") == std::string::npos || !first.ends_with("}")) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    ASSERT_GT(got, 0) << first;
    first.append(buf, static_cast<size_t>(got));
  }
  EXPECT_EQ(status_of(first), 200) << first;
  hub.control->stop();
  ASSERT_EQ(write_all(fd.get(), request.data(), request.size()), 0);
  EXPECT_EQ(read_all(fd.get(), 10s), "");
  EXPECT_EQ(hub.relayed, 1);
}

}  // namespace
}  // namespace shell
