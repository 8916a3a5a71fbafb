#pragma once
// Real network peers for tests: a test certificate authority, the HTTPS stand-in server
// (standin.py: the web service's API, static files, misbehaviour on demand) and a CONNECT proxy
// (connect_proxy.py) that maps the service's host name to the stand-in. A shell started with
// ServiceStandIn::env() reaches the stand-in exactly as a person behind a proxy reaches the real
// service: HTTPS_PROXY, a CONNECT tunnel, a certificate trusted through SSL_CERT_FILE.
//
//   test_support::ServiceStandIn service("sync.tessarin.example", {.approve_after = 2});
//   options.env = service.env();               // for the shell under test
//   service.stand_in().settings({{"interval", 1}});
//   service.stand_in().override_next({{"method", "GET"}, {"path", "/api/v1/me"}, {"status", 500}});

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A child process, ended with SIGTERM (then SIGKILL) when this goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

struct TestCertificates {
  fs::path ca;    // the authority's certificate (SSL_CERT_FILE)
  fs::path cert;  // the server's certificate and key
  fs::path key;
};
// Makes a fresh authority and a server certificate for `hosts` (and localhost) in `dir`.
TestCertificates make_certificates(const fs::path& dir, const std::vector<std::string>& hosts);

// A temporary folder, removed with everything in it when this goes.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

class StandIn {
 public:
  struct Options {
    bool service = true;                  // answer the service's API
    std::optional<fs::path> root;         // serve these files
    std::optional<double> approve_after;  // seconds until a new code is approved by itself
    std::string token_prefix = "tsu_";
  };
  StandIn(const TestCertificates& certificates, const fs::path& work_dir, const Options& options);

  int https_port() const { return m_https_port; }
  int control_port() const { return m_control_port; }

  // The control port's calls (see standin.py). Each fails the test on an error.
  Json control(const std::string& method, const std::string& path, const Json& body = Json::object()) const;
  Json state() const { return control("GET", "/state"); }
  // Every request the stand-in saw: {method, path, headers (lower-case names), size, body}.
  Json requests() const { return state()["requests"]; }
  void reset() const { control("POST", "/reset"); }
  void settings(const Json& values) const { control("POST", "/settings", values); }
  void override_next(const Json& answer) const { control("POST", "/override", answer); }
  std::string issue_token() const { return control("POST", "/token")["token"].get<std::string>(); }

 private:
  std::optional<Child> m_child;
  int m_https_port = 0;
  int m_control_port = 0;
};

class ConnectProxy {
 public:
  // `mapping`: "host:port" as a client asks for it, to a port on 127.0.0.1.
  ConnectProxy(const fs::path& work_dir, const std::map<std::string, int>& mapping);
  int port() const { return m_port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // The CONNECT targets asked for so far, in order.
  std::vector<std::string> connects() const;

 private:
  fs::path m_log;
  std::optional<Child> m_child;
  int m_port = 0;
};

// The whole set: certificates for `host`, the stand-in, and a proxy that sends `host`:443 to it.
class ServiceStandIn {
 public:
  explicit ServiceStandIn(const std::string& host, const StandIn::Options& options = {});
  const std::string& host() const { return m_host; }
  const TestCertificates& certificates() const { return m_certificates; }
  StandIn& stand_in() { return *m_stand_in; }
  ConnectProxy& proxy() { return *m_proxy; }
  // HTTPS_PROXY, SSL_CERT_FILE, and NO_PROXY for loopback (so a page's own loopback traffic
  // stays direct).
  std::map<std::string, std::string> env() const;

 private:
  WorkDir m_dir;
  std::string m_host;
  TestCertificates m_certificates;
  std::optional<StandIn> m_stand_in;
  std::optional<ConnectProxy> m_proxy;
};

fs::path support_dir();

}  // namespace test_support
