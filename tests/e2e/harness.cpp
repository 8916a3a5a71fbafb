/*
 * Runs the real shell program in a throwaway directory and lets tests steer its pages over a local
 * HTTP server. A page's driver script fetches queued JavaScript by long poll, runs it, and sends
 * the result as the body of its next poll, where the waiting test finds it by job id. One mutex
 * and one condition variable guard this exchange between the test thread and the connection
 * threads. The driver carries the server's port, so the server must exist before pages are
 * written, and pages before the shell starts. Windows are found, clicked and captured through
 * command-line X11 tools.
 */
#include "harness.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {

// Waits that take long are reported, so that a slow run shows where its time went even when
// every test passes.
class SlowWaitReport {
 public:
  explicit SlowWaitReport(std::string what) : m_what(std::move(what)) {}
  ~SlowWaitReport() {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
    if (spent > 3s)
      std::fprintf(stderr, "[slow wait] %s took %lld ms\n", m_what.c_str(), static_cast<long long>(spent.count()));
  }

 private:
  std::string m_what;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// ---------------------------------------------------------------------------------------------
// Server

struct Server::State {
  // Guards the channels, results, ids, handlers and the stop flag, which the test thread and the
  // connection threads both use.
  std::mutex mutex;
  // Shared by polls waiting for jobs and tests waiting for results or channels. Signal it with
  // notify_all, because notify_one could wake a waiter whose condition has not changed.
  std::condition_variable changed;
  struct Channel {
    std::deque<std::pair<int, std::string>> jobs;
    // Set by the first poll and not cleared again, so waiting for a relaunched page needs a fresh
    // channel name, such as "run-0" and then "run-1".
    bool seen = false;
    // Jobs go to the newest poll only: a page that died (or was replaced) while its poll waited
    // must not take a job with it.
    int newest_poll = 0;
  };
  std::map<std::string, Channel> channels;
  std::map<int, Outcome> results;
  // Ids are shared by all channels and start at 1, because an answer with id 0 tells the driver
  // that there is no job.
  int next_id = 1;
  std::map<std::string, std::function<Response(const Request&)>> handlers;
  MHD_Daemon* daemon = nullptr;
  bool stopping = false;
};

namespace {

// Collects the request body between the library's calls. It is created on the first call for a
// request and freed in on_completed.
struct Connection {
  std::string body;
};

std::string query_value(MHD_Connection* c, const char* key) {
  const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, key);
  return v ? v : "";
}

MHD_Result send(MHD_Connection* c, int status, const std::string& type, const std::string& body) {
  // The library copies the bytes, so the caller's string may be a temporary that ends with this
  // call.
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, "Content-Type", type.c_str());
  // Pages of another origin poll this server, and the browser would keep the answer from their
  // scripts without this header.
  MHD_add_response_header(r, "Access-Control-Allow-Origin", "*");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  const MHD_Result ret = MHD_queue_response(c, static_cast<unsigned>(status), r);
  // Queuing took its own reference to the response, so this only gives up ours.
  MHD_destroy_response(r);
  return ret;
}

Outcome outcome_of(const Json& j) {
  Outcome o;
  // A reply without "ok" counts as a failure.
  o.ok = j.value("ok", false);
  if (o.ok) {
    o.value = j.contains("value") ? j["value"] : Json();
  } else {
    o.error = j.value("error", "");
    // The driver leaves the code out when the thrown value has none as a string, so the field
    // keeps its default then.
    if (j.contains("code") && j["code"].is_string()) o.code = j["code"].get<std::string>();
    if (j.contains("name") && j["name"].is_string()) o.name = j["name"].get<std::string>();
  }
  return o;
}

// The library calls this several times for one request: first with an empty con_cls, then once for
// each piece of the body, and last with an upload size of zero. Only that last call answers.
MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char* upload, size_t* upload_size, void** con_cls) {
  auto* state = static_cast<Server::State*>(cls);
  if (!*con_cls) {
    *con_cls = new Connection;
    return MHD_YES;
  }
  auto* conn = static_cast<Connection*>(*con_cls);
  if (*upload_size) {
    // The size is set to zero afterwards to tell the library that the whole piece was taken; what
    // is left over would be offered again.
    conn->body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  const std::string path = url;
  if (std::string(method) == "OPTIONS") return send(c, 204, "text/plain", "");
  // A poll first delivers the result of the previous job, if it carries one, and then waits for
  // the next job.
  if (path == "/poll") {
    const std::string channel = query_value(c, "ch");
    std::unique_lock lock(state->mutex);
    // The reference stays valid while the lock is released in the wait below, because inserting
    // into a std::map does not move its other entries.
    auto& ch = state->channels[channel];
    ch.seen = true;
    // The driver sends "null" when it has no result to deliver, as on its first poll.
    if (!conn->body.empty() && conn->body != "null") {
      // A body that cannot be parsed is dropped, and the request goes on as a plain poll.
      try {
        Json j = Json::parse(conn->body);
        if (j.is_object() && j.contains("id")) state->results[j["id"].get<int>()] = outcome_of(j);
      } catch (...) {
      }
    }
    // Taking a new number retires the older poll. If poll 4 is waiting when poll 5 arrives, the
    // notification wakes 4, which sees 5 and answers without a job. The same notification wakes
    // the test waiting for the result just stored.
    const int mine = ++ch.newest_poll;
    state->changed.notify_all();
    // The 15 seconds stay well under the connection timeout of 60, so an idle poll ends with an
    // empty answer and not with a dropped connection.
    state->changed.wait_for(lock, std::chrono::seconds(15),
                            [&] { return !ch.jobs.empty() || state->stopping || ch.newest_poll != mine; });
    Json job = Json::object();
    // Checked again because the wait also ends on timeout, on shutdown and when a newer poll took
    // over; a retired poll must leave the job in the queue.
    if (!ch.jobs.empty() && ch.newest_poll == mine) {
      job["id"] = ch.jobs.front().first;
      job["code"] = ch.jobs.front().second;
      ch.jobs.pop_front();
    } else {
      job["id"] = 0;
    }
    lock.unlock();
    return send(c, 200, "application/json", job.dump());
  }
  // The handler is copied under the lock and called without it. A handler that used the server
  // while the lock was held would block on itself, since the mutex is not recursive.
  std::function<Server::Response(const Server::Request&)> handler;
  {
    std::lock_guard lock(state->mutex);
    if (auto it = state->handlers.find(path); it != state->handlers.end()) handler = it->second;
  }
  if (!handler) return send(c, 404, "text/plain", "no handler");
  Server::Response r = handler(Server::Request{method, path, conn->body});
  return send(c, r.status, r.content_type, r.body);
}

void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  // Runs when the request ends, whether it was answered or broken off; deleting a null pointer
  // does nothing.
  delete static_cast<Connection*>(*con_cls);
  *con_cls = nullptr;
}

}  // namespace

Server::Server() : m_state(std::make_unique<State>()) {
  // A thread for each connection lets a poll block without holding up other requests. Port 0 makes
  // the system choose a free port, so servers running side by side do not collide.
  m_state->daemon =
      MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr,
                       nullptr, &on_request, m_state.get(), MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr,
                       MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_END);
  if (!m_state->daemon) throw std::runtime_error("could not start the test server");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(m_state->daemon, MHD_DAEMON_INFO_BIND_PORT);
  m_port = info->port;
}

Server::~Server() {
  {
    // The flag is set under the lock so that a poll between checking its condition and going to
    // sleep cannot miss it. Stopping the daemon waits for the connection threads, which could
    // otherwise take as long as the polls still waiting.
    std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
  }
  m_state->changed.notify_all();
  MHD_stop_daemon(m_state->daemon);
}

std::string Server::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

bool Server::wait_for_channel(const std::string& channel, std::chrono::milliseconds timeout) {
  SlowWaitReport report("waiting for channel " + channel);
  std::unique_lock lock(m_state->mutex);
  return m_state->changed.wait_for(lock, timeout, [&] { return m_state->channels[channel].seen; });
}

int Server::polls(const std::string& channel) {
  std::lock_guard lock(m_state->mutex);
  // Idle polls count too, so a growing number shows that the page is still running. A channel
  // nobody has polled gives 0.
  return m_state->channels[channel].newest_poll;
}

void Server::handle(const std::string& path, std::function<Response(const Request&)> handler) {
  std::lock_guard lock(m_state->mutex);
  // A second handler for the same path replaces the first.
  m_state->handlers[path] = std::move(handler);
}

Outcome Page::run(const std::string& code, std::chrono::milliseconds timeout) {
  SlowWaitReport report("running on " + m_channel + ": " + code.substr(0, 60));
  Server::State& s = *m_server->m_state;
  std::unique_lock lock(s.mutex);
  const int id = s.next_id++;
  // The job may be queued before the page has made its first poll; it waits in the channel until
  // one comes.
  s.channels[m_channel].jobs.emplace_back(id, code);
  s.changed.notify_all();
  // Looks only for its own id, so results for other jobs may arrive in between without ending the
  // wait. A timeout comes back as a failed outcome with the code "timeout", not as an exception.
  if (!s.changed.wait_for(lock, timeout, [&] { return s.results.count(id) != 0; })) {
    Outcome o;
    o.error = "timed out waiting for the page (channel " + m_channel + ")";
    o.code = "timeout";
    return o;
  }
  Outcome o = std::move(s.results[id]);
  s.results.erase(id);
  return o;
}

Json Page::eval(const std::string& code, std::chrono::milliseconds timeout) {
  Outcome o = run(code, timeout);
  // The failure is recorded but does not end the test, which goes on with a null value.
  EXPECT_TRUE(o.ok) << "page script failed: " << o.error << " (code " << o.code << ")\n" << code;
  return o.value;
}

void Page::open_popup(const std::string& url, const std::string& features) {
  // Dumping a string as JSON gives a quoted and escaped JavaScript literal. The script returns
  // null because a window object cannot be sent back as JSON.
  eval("window.open(" + Json(url).dump() + ", '_blank', " + Json(features).dump() + "); return null");
}

void Page::start_download(const std::string& text, const std::string& file_name) {
  // Clicking a link to a blob starts the download without any server. The call returns once the
  // click is made, so the caller can deal with the save dialog.
  eval(R"J(
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([)J" +
       Json(text).dump() + R"J(], {type: "text/plain"}));
    a.download = )J" +
       Json(file_name).dump() + R"J(;
    document.body.append(a);
    a.click();
    return null;)J");
}

// ---------------------------------------------------------------------------------------------
// Sandbox

namespace {

// Each job is wrapped in an async function, so its code may use await and return, and the indirect
// eval runs it in the global scope. Stringifying the result inside the try turns a value that JSON
// cannot hold, such as a cyclic object, into a failed result; outside it, the error would end the
// loop. The last result is cleared only after a poll was answered, so a failed fetch sends it
// again after 200 ms.
std::string driver_js(int port) {
  return R"JS((function () {
  const base = "http://127.0.0.1:)JS" +
         std::to_string(port) + R"JS(";
  const channel = (document.currentScript && document.currentScript.dataset.channel) || location.pathname;
  let last = null;
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  async function loop() {
    for (;;) {
      let job;
      try {
        const r = await fetch(base + "/poll?ch=" + encodeURIComponent(channel), { method: "POST", body: JSON.stringify(last) });
        job = await r.json();
      } catch (e) {
        await pause(200);
        continue;
      }
      last = null;
      if (!job.id) continue;
      try {
        const value = await (0, eval)("(async () => {\n" + job.code + "\n})()");
        last = { id: job.id, ok: true, value: value === undefined ? null : value };
        JSON.stringify(last);
      } catch (e) {
        last = { id: job.id, ok: false, error: String(e && e.message !== undefined ? e.message : e),
                 code: e && typeof e.code === "string" ? e.code : undefined, name: e && e.name };
      }
    }
  }
  loop();
})();
)JS";
}

}  // namespace

Sandbox::Sandbox() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/shell-e2e-XXXXXX";
  dir = mkdtemp(tmpl);
  fs::create_directories(home());
  fs::create_directories(root());
  fs::create_directories(files());
  // The desktop's default handler for web addresses records what it was asked to open.
  write("bin/record-url", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_urls().string() + "'\n");
  // The file is created without execute permission, and the desktop entry below has to start it.
  fs::permissions(dir / "bin/record-url", fs::perms::owner_all);
  write("home/.local/share/applications/record-url.desktop",
        "[Desktop Entry]\nType=Application\nName=Record URL\nExec=" + (dir / "bin/record-url").string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
            "x-scheme-handler/smb;x-scheme-handler/steam;text/plain;\nNoDisplay=true\n");
  // It also stands ready for addresses the shell must never hand over (a network share, another
  // program's scheme, a local file), so that handing one over would show.
  write("home/.config/mimeapps.list",
        "[Default Applications]\nx-scheme-handler/http=record-url.desktop\nx-scheme-handler/https=record-url.desktop\n"
        "x-scheme-handler/mailto=record-url.desktop\nx-scheme-handler/smb=record-url.desktop\n"
        "x-scheme-handler/steam=record-url.desktop\ntext/plain=record-url.desktop\n");
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // E2E_KEEP, with whatever value, leaves the directory for inspection. The error code overload
  // reports failures without throwing out of the destructor.
  if (!getenv("E2E_KEEP")) fs::remove_all(dir, ec);
}

fs::path Sandbox::data_dir() const { return data_home() / SHELL_APP_ID; }
fs::path Sandbox::config_dir() const { return config_home() / SHELL_APP_ID; }

void Sandbox::write(const fs::path& path, const std::string& content) const {
  // A relative path lies under the sandbox directory: "files/a.pdf" becomes dir/files/a.pdf.
  const fs::path full = path.is_absolute() ? path : dir / path;
  fs::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
}

void Sandbox::write_app(const Server& server, const std::string& body_html,
                        const std::map<std::string, std::string>& extra, const std::string& title) const {
  // "main" is the channel that ShellTest::launch waits for.
  write_page(server, "index.html", "main", body_html, title);
  // Written last, so an extra entry named "index.html" replaces the page written above.
  for (const auto& [name, content] : extra) write(root() / name, content);
}

void Sandbox::write_page(const Server& server, const std::string& name, const std::string& channel,
                         const std::string& body_html, const std::string& title) const {
  // Written with every page, because the script contains the port of the server passed in.
  write(root() / "driver.js", driver_js(server.port()));
  const std::string head = title.empty() ? "" : "<title>" + title + "</title>";
  write(root() / name, "<!doctype html><html><head><meta charset=\"utf-8\">" + head + "</head><body>" + body_html +
                           "<script src=\"/driver.js\" data-channel=\"" + channel + "\"></script></body></html>");
}

void Sandbox::write_shell_json(const std::string& json) const { write(root().parent_path() / "shell.json", json); }

void Sandbox::place_main_window() const {
  write(window_state_file(),
        R"({"main":{"width":1000,"height":700,"x":120,"y":90,"maximized":false,"visible":true,"decorated":true,)"
        R"("fullscreen":false}})");
}

std::string app_page(const std::string& title, const std::string& body_html) {
  // The channel comes from the address, so one file can serve several windows: "?ch=two" polls as
  // "two", and without "ch" the path is the channel.
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>" + body_html +
         "<script>const s = document.createElement('script'); s.src = '/driver.js';"
         "s.dataset.channel = new URLSearchParams(location.search).get('ch') || location.pathname;"
         "document.body.append(s);</script></body></html>";
}

void write_hub(const Sandbox& box, const Server& server, const std::string& glimmerstave) {
  box.write_shell_json(R"({"app":"orrery","name":"Orrery","suite":true})");
  box.write_app(server, "", {}, "Hub");
  if (!glimmerstave.empty()) box.write(box.root() / "apps/glimmerstave/index.html", glimmerstave);
}

// A file that is missing or cannot be opened reads as empty text, so callers can poll for content
// before the file exists.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path Sandbox::shots() const {
  const char* env = std::getenv("E2E_SHOTS");
  const fs::path folder = env ? fs::path(env) : dir / "shots";
  fs::create_directories(folder);
  return folder;
}

std::vector<std::string> Sandbox::read_opened_urls() const {
  std::ifstream in(opened_urls());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Shell

fs::path shell_binary() { return SHELL_BINARY; }
fs::path source_dir() { return SHELL_SOURCE_DIR; }

Shell::Shell(const Sandbox& sandbox, Options options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const size_t eq = kv.find('=');
    // Split at the first equals sign, so a value that contains more of them stays whole.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Values from the tester's own session must not reach the shell. The sandbox sets its own below
  // for all but APPDIR, which stays unset unless the options supply it.
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TESSARIN_DESKTOP_ROOT", "APPDIR"}) {
    env.erase(var);
  }
  env["HOME"] = sandbox.home().string();
  env["XDG_DATA_HOME"] = sandbox.data_home().string();
  env["XDG_CONFIG_HOME"] = sandbox.config_home().string();
  env["XDG_CACHE_HOME"] = (sandbox.home() / ".cache").string();
  env["TESSARIN_DESKTOP_ROOT"] = sandbox.root().string();
  env["NO_AT_BRIDGE"] = "1";
  // Options come after the sandbox's values and may replace them; a name also listed in unset_env
  // ends up unset.
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& k : options.unset_env) env.erase(k);

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // The pointers refer into env_strings, so that vector must be complete first: growing it could
  // move the strings. The argument list below follows the same order.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const fs::path binary = options.binary.value_or(shell_binary());
  std::vector<std::string> argv_strings{binary.string()};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Numbers the output files across the whole test process, so a second shell in the same sandbox
  // does not truncate the first one's. Only the second use increments, which gives both files of
  // one shell the same number.
  static int counter = 0;
  m_stdout = sandbox.dir / ("shell-stdout-" + std::to_string(counter) + ".txt");
  m_stderr = sandbox.dir / ("shell-stderr-" + std::to_string(counter++) + ".txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, m_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Changes the directory of the child only, so a relative argument such as "work/b.pdf" is
  // resolved there while the test process stays where it is.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  // posix_spawn returns the error number itself and does not report through errno.
  const int rc = posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start the shell");
}

Shell::~Shell() { stop(); }

std::optional<int> Shell::wait(std::chrono::milliseconds timeout) {
  // An ended child can be collected only once, so its status is kept for later calls.
  if (m_status) return m_status;
  SlowWaitReport report("waiting for the shell to end");
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_status = status;
      return m_status;
    }
    // The deadline is tested after waitpid, so a timeout of zero still looks once; running()
    // relies on that.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool Shell::running() { return !wait(0ms); }

void Shell::stop() {
  // Once the child has been collected, its process id may belong to another process, so no signal
  // is sent then.
  if (m_pid <= 0 || m_status) return;
  ::kill(m_pid, SIGTERM);
  if (!wait(5s)) kill_now();
}

// SIGKILL gives the shell no chance to tidy up. Waiting for its end lets a test read files right
// afterwards without the shell still writing to them.
void Shell::kill_now() {
  if (m_pid <= 0 || m_status) return;
  ::kill(m_pid, SIGKILL);
  wait(5s);
}

std::string Shell::stderr_text() const { return read_text(m_stderr); }
std::string Shell::stdout_text() const { return read_text(m_stdout); }

testing::AssertionResult ShellTest::launch(Shell::Options options) {
  // The page must already be in the sandbox, because success means that its driver has polled.
  shell = std::make_unique<Shell>(box, std::move(options));
  if (server.wait_for_channel("main")) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the main page never reported; the shell said:\n" << shell->stderr_text();
}

std::string ShellTest::serve_foreign_page(const std::string& path, const std::string& channel) {
  server.handle(path, [channel](const Server::Request&) {
    return Server::Response{200, "text/html",
                            "<!doctype html><title>Foreign</title><script src=\"/foreign-driver.js\" data-channel=\"" +
                                channel + "\"></script>"};
  });
  // The driver is read when requested, so a page must have been written to the sandbox by then.
  server.handle("/foreign-driver.js", [this](const Server::Request&) {
    return Server::Response{200, "text/javascript", read_text(box.root() / "driver.js")};
  });
  // The host name differs from the address that url() gives, so the browser sees another origin
  // although the same server answers.
  return "http://tessarin.localhost:" + std::to_string(server.port()) + path;
}

bool ShellTest::navigate(const std::string& from, const std::string& url, const std::string& channel) {
  // The delay lets the job's result go back with the next poll before the page is replaced;
  // leaving at once could take the result with it and let eval time out.
  server.page(from).eval("setTimeout(() => { location.href = " + Json(url).dump() + "; }, 100); return null");
  return server.wait_for_channel(channel, 20s);
}

// The web processes that the shell `pid` started, directly or through the sandbox's launcher.
std::string mount_namespace(pid_t pid) {
  // The link's text names the namespace, so equal texts mean a shared one. It is empty if the
  // process is gone or may not be inspected.
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec).string();
}

// Records the parent of each process first and climbs afterwards, because a child can be listed
// before its ancestors.
std::vector<pid_t> web_processes(pid_t shell) {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> candidates;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end during the scan; its text is then empty, has no parentheses and is
    // skipped.
    const std::string stat = read_text(entry.path() / "stat");
    // A process name may itself contain spaces and parentheses, hence the first opening and the
    // last closing one. In "42 (a) b) S 7" the name is "a) b", and reading resumes at "S 7", which
    // gives parent 7.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
    // The kernel cuts process names to 15 characters, which drops the last "s".
    if (stat.substr(open + 1, close - open - 1) == "WebKitWebProces") candidates.push_back(pid);
  }
  std::vector<pid_t> out;
  for (pid_t p : candidates) {
    // An ancestor missing from the map yields 0, which ends the climb just as process 1 does.
    for (pid_t up = parent[p]; up > 1; up = parent[up]) {
      if (up == shell) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// X11 helpers

int run_command(const std::string& command, std::string* output) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  if (output) *output = out;
  // The command's own exit code, or -1 if it was ended by a signal; -1 is also the answer when it
  // could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> find_windows(const std::string& title_regex) {
  std::string out;
  // The exit code is ignored, since no match simply leaves the output empty and gives an empty
  // list.
  run_command("xdotool search --onlyvisible --name " + shell_quote(title_regex) + " 2>/dev/null", &out);
  std::vector<std::string> ids;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::optional<WindowInfo> window_info(const std::string& id) {
  std::string out;
  // The window may have closed since it was found, which makes the command fail.
  if (run_command("xdotool getwindowgeometry --shell " + id + " 2>/dev/null", &out) != 0) return std::nullopt;
  WindowInfo info;
  info.id = id;
  std::smatch m;
  auto grab = [&](const char* key, int& v) {
    // The sign is optional because a window partly beyond the left or top edge has negative
    // coordinates. A key that is not found leaves the field as it was.
    if (std::regex_search(out, m, std::regex(std::string(key) + "=(-?\\d+)"))) v = std::stoi(m[1]);
  };
  grab("X", info.x);
  grab("Y", info.y);
  grab("WIDTH", info.width);
  grab("HEIGHT", info.height);
  run_command("xdotool getwindowname " + id + " 2>/dev/null", &info.title);
  while (!info.title.empty() && info.title.back() == '\n') info.title.pop_back();
  std::string state;
  run_command("xprop -id " + id + " _NET_WM_STATE 2>/dev/null", &state);
  // The window manager keeps the two directions as separate states, and only both together make a
  // maximized window.
  info.maximized = state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
                   state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  info.fullscreen = state.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
  return info;
}

std::optional<WindowInfo> wait_for_window(const std::string& title_regex, std::chrono::milliseconds timeout) {
  std::optional<WindowInfo> found;
  eventually(
      [&] {
        auto ids = find_windows(title_regex);
        if (ids.empty()) return false;
        // If the window vanishes between the search and this query, the result is empty and the
        // next round searches again.
        found = window_info(ids.front());
        return found.has_value();
      },
      timeout);
  return found;
}

std::string active_window() {
  std::string out;
  run_command("xdotool getactivewindow 2>/dev/null", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {
void click_at(const std::string& window, const Json& at, int button) {
  // The window is activated first, and --sync waits for that, so that the click does not land on
  // one covering it. Page coordinates are used as window coordinates, which requires the page to
  // begin at the window's top left corner.
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + window + " mousemove --window " + window + " " +
                        std::to_string(at[0].get<int>()) + " " + std::to_string(at[1].get<int>()) + " click " +
                        std::to_string(button)),
            0);
}
}  // namespace

void click(Page page, const std::string& window, const std::string& selector, int button) {
  click_at(window,
           page.eval("const r = document.querySelector(" + Json(selector).dump() +
                     ").getBoundingClientRect(); return [Math.round(r.left + 12), Math.round(r.top + r.height / 2)]"),
           button);
}

// Takes the position as fractions of the frame, measured from the outer page, so it needs no
// script inside the frame. With left 200, width 400 and fx 0.25, the click lands at x 300.
void click_in_frame(Page page, const std::string& window, const std::string& frame, double fx, double fy) {
  click_at(window,
           page.eval("const r = document.querySelector(" + Json(frame).dump() +
                     ").getBoundingClientRect(); return [Math.round(r.left + r.width * " + std::to_string(fx) +
                     "), Math.round(r.top + r.height * " + std::to_string(fy) + ")]"),
           1);
}

void screenshot(const fs::path& file) {
  fs::create_directories(file.parent_path());
  // Captures the whole screen. The exit code is ignored, so a missing tool does not fail the test.
  run_command("import -window root " + shell_quote(file.string()) + " 2>/dev/null");
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  SlowWaitReport report("waiting for a condition");
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition runs at least once even with a timeout of zero.
    // It is repeated about every 50 ms and must tolerate that.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace e2e
