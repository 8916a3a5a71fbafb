#include "services.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "net/http.h"

extern char** environ;

namespace test_support {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error.
std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a file that a child writes (by rename) once it listens.
std::string wait_for_file(const fs::path& file, const std::string& what) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    // The rename makes the file appear with its contents complete, so no half-written port is
    // read. A failing check counts as not there yet.
    if (fs::exists(file, ec)) return read_whole(file);
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error(what + " did not start");
}

}  // namespace

fs::path support_dir() { return TEST_SUPPORT_DIR; }

Child::Child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer into argv's own strings, which outlive the spawn call. The list must end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("could not start " + argv.front());
  }
}

Child::~Child() {
  // Without a child m_pid is -1, and kill(-1) would signal every process the user may signal.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  // 100 tries of 20 ms give the child about two seconds to end. The successful waitpid also reaps
  // it, so no zombie stays.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
}

WorkDir::WorkDir() {
  char tmpl[] = "/tmp/shell-net-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl must be a writable array.
  if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
  m_path = tmpl;
}

WorkDir::~WorkDir() {
  std::error_code ec;
  // E2E_KEEP keeps the folder whatever its value, even an empty one. The error_code overload keeps
  // a failed removal from throwing out of the destructor.
  if (!std::getenv("E2E_KEEP")) fs::remove_all(m_path, ec);
}

TestCertificates make_certificates(const fs::path& dir, const std::vector<std::string>& hosts) {
  // The quotes keep a path with spaces in one piece for the shell; the values must hold no single
  // quote.
  std::string command = "'" + (support_dir() / "make-cert.sh").string() + "' '" + dir.string() + "'";
  for (const auto& h : hosts) command += " '" + h + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-cert.sh failed");
  return TestCertificates{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

StandIn::StandIn(const TestCertificates& certificates, const fs::path& work_dir, const Options& options) {
  // Process id and object address keep the names of live objects that share a folder apart.
  const fs::path port_file = work_dir / ("standin-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".json");
  std::vector<std::string> argv = {"python3",        (support_dir() / "standin.py").string(),
                                   "--cert",         certificates.cert.string(),
                                   "--key",          certificates.key.string(),
                                   "--port-file",    port_file.string(),
                                   "--token-prefix", options.token_prefix};
  if (options.service) argv.push_back("--service");
  if (options.root) argv.insert(argv.end(), {"--root", options.root->string()});
  if (options.approve_after) argv.insert(argv.end(), {"--approve-after", std::to_string(*options.approve_after)});
  // If a later line throws, m_child is already built, so its destructor still ends the process.
  m_child.emplace(argv);
  const Json ports = Json::parse(wait_for_file(port_file, "the stand-in server"));
  m_https_port = ports["https"].get<int>();
  m_control_port = ports["control"].get<int>();
}

Json StandIn::control(const std::string& method, const std::string& path, const Json& body) const {
  shell::net::Request request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(m_control_port) + path;
  if (method != "GET") request.set_json(body);
  auto response = shell::net::send(request, shell::net::ClientEnv{});
  if (!response) throw std::runtime_error("stand-in control: " + response.error());
  if (response->status != 200) throw std::runtime_error("stand-in control " + path + ": " + response->body);
  return Json::parse(response->body);
}

ConnectProxy::ConnectProxy(const fs::path& work_dir, const std::map<std::string, int>& mapping) {
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  const fs::path port_file = work_dir / ("proxy-" + tag + ".port");
  m_log = work_dir / ("proxy-" + tag + ".log");
  std::vector<std::string> argv = {"python3",     (support_dir() / "connect_proxy.py").string(),
                                   "--port-file", port_file.string(),
                                   "--log",       m_log.string()};
  for (const auto& [target, port] : mapping)
    argv.insert(argv.end(), {"--map", target + "=127.0.0.1:" + std::to_string(port)});
  m_child.emplace(argv);
  m_port = std::stoi(wait_for_file(port_file, "the CONNECT proxy"));
}

std::vector<std::string> ConnectProxy::connects() const {
  std::istringstream in(read_whole(m_log));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

ServiceStandIn::ServiceStandIn(const std::string& host, const StandIn::Options& options)
    : m_host(host), m_certificates(make_certificates(m_dir.path() / "tls", {host})) {
  m_stand_in.emplace(m_certificates, m_dir.path(), options);
  m_proxy.emplace(m_dir.path(), std::map<std::string, int>{{host + ":443", m_stand_in->https_port()}});
}

std::map<std::string, std::string> ServiceStandIn::env() const {
  return {{"HTTPS_PROXY", m_proxy->url()},
          {"SSL_CERT_FILE", m_certificates.ca.string()},
          {"NO_PROXY", "127.0.0.1,localhost"}};
}

}  // namespace test_support
