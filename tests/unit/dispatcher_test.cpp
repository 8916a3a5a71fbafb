// The command dispatcher and the shell core's commands, over fakes of the desktop.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/blob.h"
#include "base/build_settings.h"
#include "base/command.h"
#include "base/host.h"
#include "base/json.h"
#include "fake_windows.h"
#include "replies.h"
#include "base/worker_pool.h"
#include "account/account.h"
#include "control/control.h"
#include "files/grants.h"
#include "files/launch.h"
#include "config/config.h"
#include "main/dispatcher.h"
#include "protocol/site.h"
#include "updates/updates.h"
#include "windows/suite.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeWindows;

// Posted tasks run at once on the calling thread, so whatever a command posts has finished when
// post returns and the tests need no event loop. Posting from a worker therefore runs the task on
// that worker.
class FakeMainThread : public MainThread {
 public:
  void post(std::function<void()> task) override { task(); }
  bool is_current() const override { return std::this_thread::get_id() == m_thread; }

 private:
  // The thread that builds the fake stands for the main thread, so is_current is false on a pool's
  // worker.
  std::thread::id m_thread = std::this_thread::get_id();
};

// Answers every dialog with "cancelled"; while held, a dialog waits until it is released, the way
// a person takes their time.
class FakeDialogs : public Dialogs {
 public:
  Result<std::optional<std::vector<std::string>>> choose(const FileDialogRequest& request) override {
    std::unique_lock lock(m_mutex);
    // The request is recorded and announced before the wait, so wait_for_request can see a dialog
    // that is still held open.
    m_requests.push_back(request);
    m_changed.notify_all();
    // Waiting gives up the mutex, which lets the test call requests or release meanwhile. When
    // nothing is held the predicate is true at once and there is no wait.
    m_changed.wait(lock, [this] { return !m_held; });
    // A successful result around an empty optional means cancelled; a failure would be a different
    // Result.
    return std::optional<std::vector<std::string>>{};
  }

  void hold() {
    std::lock_guard lock(m_mutex);
    m_held = true;
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_held = false;
    m_changed.notify_all();
  }
  bool wait_for_request() {
    std::unique_lock lock(m_mutex);
    // The predicate also catches a request made before this call. The five-second limit turns a
    // dialog that is not reached into false instead of a hang.
    return m_changed.wait_for(lock, 5s, [this] { return !m_requests.empty(); });
  }
  std::vector<FileDialogRequest> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false;
  std::vector<FileDialogRequest> m_requests;
};

class FakeOpener : public Opener {
 public:
  void open(std::string_view uri) override { opened.emplace_back(uri); }
  Result<> open_checked(std::string_view uri) override {
    // Checked opens land in the same list as plain ones and succeed.
    open(uri);
    return {};
  }
  std::vector<std::string> opened;
};

ShellConfig hub_config() { return ShellConfig{.app = "glimmerstave", .name = "", .version = "1.2", .suite = true}; }

// Everything a dispatcher needs: fakes of the desktop and the shell's parts, the account off and
// no update feed, so that nothing reaches a keyring or the network.
struct Rig {
  // Inside the initialisers, config is the parameter; the member keeps its own copy, so the
  // temporary made by the default argument may end with the constructor.
  explicit Rig(const ShellConfig& config = hub_config()) : config(config), flags(shell_flags(config)) {}
  // Queued and running tasks refer to the dispatcher and the parts, so the pool drains first;
  // a dialog still held would keep it from draining.
  ~Rig() {
    dialogs.release();
    // Members are destroyed in reverse order, so the dispatcher and the parts would go before the
    // pools declared above them. Ending the pools here, in the destructor's body, keeps running
    // tasks from using destroyed objects.
    workers.reset();
    network.reset();
    account_calls.reset();
  }

  FakeWindows windows;
  FakeMainThread main;
  FakeDialogs dialogs;
  FakeOpener opener;
  // Held by pointer so that a pool can be ended before the rig is, as the destructor does and as a
  // test does to be sure that all its tasks have run.
  std::unique_ptr<WorkerPool> workers = std::make_unique<WorkerPool>();
  std::unique_ptr<WorkerPool> network = std::make_unique<WorkerPool>(4);
  std::unique_ptr<WorkerPool> account_calls = std::make_unique<WorkerPool>(4);
  // Members are initialised in the order they are declared, so the fakes and pools that the host
  // is built from must stay above it.
  Host host{.main = main,
            .workers = *workers,
            .network = *network,
            .account_calls = *account_calls,
            .windows = windows,
            .dialogs = dialogs,
            .opener = opener};
  // The suite and the shell below are initialised from this member, so it must stay above them.
  const ShellConfig config;
  const ShellFlags flags;
  Site site{"/nonexistent/app", {}};
  Suite suite{"/nonexistent/app", config.suite, std::nullopt};
  Grants grants{std::nullopt};
  Launch launch;
  // Hub messages go nowhere: the callback reports each one as undeliverable straight away, on the
  // calling thread.
  Control control{[](HubMessage, std::function<void()> undeliverable) { undeliverable(); }};
  Account account{AccountSettings{.base_url = "https://service.invalid", .enabled = false}, nullptr, {}};
  Updates updates{std::nullopt, std::nullopt};
  // The shell is built from the host and the parts above, and the dispatcher from the shell, so
  // these two stay last.
  Shell shell{host, config, flags, site, suite, grants, launch, control, account, updates};
  Dispatcher dispatcher{shell, command_table()};
};

// Without args the call keeps the arguments it was constructed with, which lets a test tell a call
// that has none from one that passes JSON null. Text that does not parse fails the test, and the
// call is still returned, without those arguments.
Invocation make_call(std::string command, std::string window, std::optional<std::string> args = std::nullopt) {
  Invocation call;
  call.command = std::move(command);
  call.window = std::move(window);
  if (args) {
    auto doc = parse_json(*args);
    if (doc) call.args = std::move(*doc);
    else ADD_FAILURE() << "bad test JSON: " << *args;
  }
  return call;
}

using testing_support::error_text;
using testing_support::kNotAllowed;
using testing_support::show;

// Collects what responders answered and on which thread. The sink owns its state, so a late
// answer from a worker never reaches a finished test's stack.
class Answers {
 public:
  struct Entry {
    std::string text;
    std::thread::id thread;
  };

  Responder responder() const {
    // The lambda holds a shared pointer to the state, not to this object, so responders made by
    // one Answers write to the same list even after it has gone.
    return Responder([state = m_state](Reply reply) {
      std::lock_guard lock(state->mutex);
      // The thread id is taken inside the sink, so it names the thread that delivered the answer.
      state->entries.push_back(Entry{show(reply), std::this_thread::get_id()});
      state->changed.notify_all();
    });
  }
  bool wait_for_one() const {
    std::unique_lock lock(m_state->mutex);
    // An answer that came before the wait counts too, because the predicate is checked first.
    // False means that five seconds passed without one.
    return m_state->changed.wait_for(lock, 5s, [this] { return !m_state->entries.empty(); });
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->entries;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Dispatches a call that must be answered once, before dispatch returns, on this thread.
std::string run_sync(Rig& rig, Invocation call) {
  Answers answers;
  EXPECT_TRUE(rig.dispatcher.dispatch(std::move(call), answers.responder()));
  // The entries are read without waiting, so an answer still on its way from a worker counts as
  // missing here.
  const auto got = answers.entries();
  EXPECT_EQ(got.size(), 1u);
  // EXPECT_EQ lets the test go on after a mismatch, so this return keeps got[0] from reading an
  // empty vector.
  if (got.empty()) return "<no answer>";
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
  return got[0].text;
}

// ---- the dispatcher ----

TEST(Dispatch, NamesOutsideTheTableAreNotAnswered) {
  Rig rig;
  // The match is exact: "QS_INFO" differs only by case, "qs_info " by a trailing space and
  // "qs_inf" by one missing letter, and all are refused.
  for (const char* name : {"", "QS_INFO", "Qs_info", "qs_info ", "qs_inf", "qs_updates"}) {
    SCOPED_TRACE(name);
    Answers answers;
    // Keeping this copy alive matters: a responder whose last copy goes unanswered sends an answer
    // of its own, which would spoil the check that the list is empty.
    Responder respond = answers.responder();
    EXPECT_FALSE(rig.dispatcher.dispatch(make_call(name, "main", "{}"), respond));
    EXPECT_TRUE(answers.entries().empty());
    // The caller still holds a responder that answers, with its own text.
    respond(fail("not found"));
    ASSERT_EQ(answers.entries().size(), 1u);
    EXPECT_EQ(answers.entries()[0].text, "error: not found");
  }
}

struct AsyncCase {
  std::string command;
  std::optional<std::string> args;
  std::optional<std::string> path_header;
  std::optional<std::string> raw;
  std::string expected;
};

TEST(Dispatch, WorkerCommandsAnswerOnceFromAnotherThread) {
  // Nothing is granted in a fresh rig, so the path commands are refused, and the fake dialogs
  // answer as cancelled, which gives "null". Even a refusal or a decoding error must come from a
  // worker, not from dispatch itself.
  const std::vector<AsyncCase> cases = {
      {"qs_read_file", R"({"path":"/etc/hostname"})", {}, {}, error_text(kNotAllowed)},
      // A slow or hung network folder must not freeze the windows.
      {"qs_stat", R"({"path":"/etc"})", {}, {}, error_text(kNotAllowed)},
      {"qs_list_dir", R"({"path":"/etc"})", {}, {}, error_text(kNotAllowed)},
      {"qs_write_file", {}, "/tmp/not-granted.txt", "bytes", error_text(kNotAllowed)},
      {"qs_open_dialog", "{}", {}, {}, error_text("command qs_open_dialog missing required key opts")},
      {"qs_save_dialog", R"({"opts":{}})", {}, {}, "null"},
      {"qs_open_folder_dialog", R"({"opts":{}})", {}, {}, "null"},
  };
  for (const AsyncCase& c : cases) {
    SCOPED_TRACE(c.command);
    // Each case needs its own rig, because the worker pool is ended further down and cannot serve
    // another call.
    Rig rig;
    Invocation call = make_call(c.command, "main", c.args);
    if (c.path_header) call.headers["x-qs-path"] = *c.path_header;
    if (c.raw) {
      auto blob = Blob::from_text(*c.raw);
      ASSERT_TRUE(blob.ok());
      call.raw = std::move(*blob);
    }
    Answers answers;
    EXPECT_TRUE(rig.dispatcher.dispatch(std::move(call), answers.responder()));
    ASSERT_TRUE(answers.wait_for_one());
    rig.workers.reset();  // every task has ended: a second answer would be in by now
    const auto got = answers.entries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, c.expected);
    // A different thread shows that the command did not run inside dispatch.
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
  }
}

TEST(Dispatch, DispatchReturnsWhileAWorkerCommandWaits) {
  Rig rig;
  // The hold must come before the call, or the dialog could be answered before the check that no
  // answer is in yet.
  rig.dialogs.hold();
  Answers answers;
  EXPECT_TRUE(rig.dispatcher.dispatch(make_call("qs_open_dialog", "app-x-1", R"({"opts":{"title":"Pick"}})"),
                                      answers.responder()));
  // Once the request is seen, a worker is inside the dialog, so the empty list below shows that
  // dispatch returned while the command was still waiting.
  ASSERT_TRUE(rig.dialogs.wait_for_request());
  EXPECT_TRUE(answers.entries().empty());

  rig.dialogs.release();
  ASSERT_TRUE(answers.wait_for_one());
  const auto got = answers.entries();
  EXPECT_EQ(got[0].text, "null");
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
  const auto requests = rig.dialogs.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].parent, "app-x-1");
  EXPECT_EQ(requests[0].title, "Pick");
  // The options leave out "multiple", so a single file is asked for.
  EXPECT_EQ(requests[0].kind, FileDialogRequest::Kind::OpenFile);
}

// Two tasks handed over in one go while one worker idles: the second must not wait for the first,
// which may hold its worker for as long as a dialog stays open.
TEST(Workers, ATaskDoesNotWaitBehindOneThatBlocks) {
  std::promise<void> warmed, release, quick;  // outlive the pool, which drains as it ends
  // A shared future can be copied into the task, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  WorkerPool pool;
  pool.spawn([&] { warmed.set_value(); });
  warmed.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker is idle again

  pool.spawn([released] { released.wait(); });
  pool.spawn([&] { quick.set_value(); });
  // The status is read before the release; afterwards the freed worker could run the quick task
  // and hide that it had waited. The release must still come before the pool ends, because
  // draining would otherwise wait for ever on the blocked task.
  const auto status = quick.get_future().wait_for(std::chrono::seconds(5));
  release.set_value();
  EXPECT_EQ(status, std::future_status::ready) << "the quick task waited behind the blocked one";
}

TEST(DispatchResponder, AnswersExactlyOnce) {
  struct Case {
    int calls;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, "error: the command ended without an answer"}, {1, "1"}, {2, "1"},  // the second answer is dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    Answers answers;
    {
      // The inner scope ends both handles before the entries are read. With no calls at all, the
      // end of the last copy is what produces the answer.
      Responder respond = answers.responder();
      Responder copy = respond;
      // Odd numbers go through respond and even ones through copy. With two calls, respond sends 1
      // and copy sends 2, and only "1" arrives, so the copies share one right to answer.
      for (int i = 1; i <= c.calls; ++i) (i % 2 ? respond : copy)(Answer(Json(i)));
    }
    const auto got = answers.entries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, c.expected);
  }
}

TEST(DispatchResponder, RacingAnswersDeliverOne) {
  Answers answers;
  {
    Responder respond = answers.responder();
    std::vector<std::thread> threads;
    // Every thread has its own copy of the responder. Which of the eight wins is not fixed, so
    // only the number of answers is checked.
    for (int i = 0; i < 8; ++i) threads.emplace_back([respond, i] { respond(Answer(Json(i))); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(answers.entries().size(), 1u);
}

// ---- qs_info ----

TEST(CommandInfo, ExactTextInMemberOrder) {
  const std::string shell = std::string(build::version);
  struct Case {
    ShellConfig config;
    std::string window;
    std::string expected;
  };
  // Members come in alphabetical order, from app to windowId, and the comparison is of the exact
  // text. The second case has quotes in the name, which must come out escaped.
  const std::vector<Case> cases = {
      {hub_config(), "app-x-1",
       R"({"app":"glimmerstave","name":"","platform":"linux","shell":")" + shell +
           R"(","suite":true,"version":"1.2","windowId":"app-x-1"})"},
      {ShellConfig{.app = "notes", .name = "Plain \"Notes\"", .version = "", .suite = false}, "main",
       R"({"app":"notes","name":"Plain \"Notes\"","platform":"linux","shell":")" + shell +
           R"(","suite":false,"version":"","windowId":"main"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    Rig rig(c.config);
    EXPECT_EQ(run_sync(rig, make_call("qs_info", c.window)), c.expected);
  }
}

TEST(CommandInfo, IgnoresAnyArgument) {
  Rig rig;
  const std::string plain = run_sync(rig, make_call("qs_info", "main"));
  // Repeated members, an array, a string and null would be errors for a command that reads its
  // arguments; here they change nothing.
  for (const char* args : {"{}", R"({"app":"other","app":"again"})", "[1,2]", R"("text")", "null"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run_sync(rig, make_call("qs_info", "main", args)), plain);
  }
}

// ---- qs_set_fullscreen ----

TEST(CommandSetFullscreen, BadArgumentsLeaveTheWindowAlone) {
  const std::string bad_on = "error: invalid args `on` for command `qs_set_fullscreen`: ";
  const std::string bad_args = "error: invalid args for command `qs_set_fullscreen`: ";
  const std::string missing = "error: command qs_set_fullscreen missing required key on";
  // No arguments, null, an empty object and an object with other keys all count as a missing key.
  // An array or a string is instead rejected as the wrong type for the arguments as a whole.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, missing},
      {"{}", missing},
      {"null", missing},
      {R"({"off":true})", missing},
      {R"({"on":"yes"})", bad_on + R"(invalid type: string "yes", expected a boolean)"},
      {R"({"on":1})", bad_on + "invalid type: integer `1`, expected a boolean"},
      {R"({"on":null})", bad_on + "invalid type: null, expected a boolean"},
      {R"({"on":true,"on":false})", bad_on + "duplicate field `on`"},
      {"[true]", bad_args + "invalid type: sequence, expected a map"},
      {R"("on")", bad_args + R"(invalid type: string "on", expected a map)"},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args.value_or("<none>"));
    Rig rig;
    EXPECT_EQ(run_sync(rig, make_call("qs_set_fullscreen", "main", args)), expected);
    EXPECT_TRUE(rig.windows.fullscreen_calls.empty());
  }
}

TEST(CommandSetFullscreen, ChangesOnlyWhatDiffers) {
  struct Case {
    std::optional<bool> now;
    bool on;
    std::vector<std::pair<std::string, bool>> calls;
  };
  // An unknown state is treated as not fullscreen: turning it on makes a call, turning it off
  // makes none.
  const std::vector<Case> cases = {
      {true, true, {}},   {true, false, {{"app-x-1", false}}},       {false, true, {{"app-x-1", true}}},
      {false, false, {}}, {std::nullopt, true, {{"app-x-1", true}}}, {std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "now " << (c.now ? (*c.now ? "on" : "off") : "unknown") << ", on " << c.on);
    Rig rig;
    // Only "main" exists in a new FakeWindows, so indexing the map here also creates the
    // application window.
    rig.windows.windows["app-x-1"].fullscreen = c.now;
    const std::string args = std::string(R"({"on":)") + (c.on ? "true" : "false") + "}";
    EXPECT_EQ(run_sync(rig, make_call("qs_set_fullscreen", "app-x-1", args)), "null");
    EXPECT_EQ(rig.windows.fullscreen_calls, c.calls);
  }
}

// ---- qs_close_window ----

TEST(CommandCloseWindow, OnlyTheSignInAndApplicationWindowsClose) {
  // A bare "app" is not enough: of these labels only "account" and the one that starts with "app-"
  // close.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"main", false}, {"popup-0", false}, {"app", false}, {"", false}, {"account", true}, {"app-glimmerstave-3", true},
  };
  for (const auto& [window, closes] : cases) {
    SCOPED_TRACE(window);
    Rig rig;
    // The argument names "main", yet the window that made the call is the one considered. A window
    // that may not close still gets "null", not an error.
    EXPECT_EQ(run_sync(rig, make_call("qs_close_window", window, R"({"label":"main"})")), "null");
    EXPECT_EQ(rig.windows.closed, closes ? std::vector<std::string>{window} : std::vector<std::string>{});
  }
}

// ---- qs_launch_files ----

TEST(CommandLaunchFiles, MainGetsTheLaunchFilesOnce) {
  Rig rig;
  // Nothing has asked for the main page's files yet, so these are kept for it instead of being
  // pushed as a script.
  rig.launch.deliver({"/home/p/a.qssheets", "/home/p/b.txt"}, rig.grants, rig.windows);

  // An application window asks for its own paths and leaves the main page's alone.
  EXPECT_EQ(run_sync(rig, make_call("qs_launch_files", "app-glimmerstave-1")), "[]");
  EXPECT_EQ(run_sync(rig, make_call("qs_launch_files", "main")), R"(["/home/p/a.qssheets","/home/p/b.txt"])");
  // The first request from main took the list, so the second finds it empty.
  EXPECT_EQ(run_sync(rig, make_call("qs_launch_files", "main")), "[]");
}

// ---- caller rules ----

TEST(Gate, Texts) {
  // No expected text means that the gate lets the call through. The hub gate needs both
  // conditions: a suite, and a call from main. Outside the suite even main gets "off", while an
  // application window in the suite gets "not_allowed".
  const std::vector<std::tuple<std::string, std::function<Result<>()>, std::optional<std::string>>> cases = {
      {"account off", [] { return account_gate(false); }, "off: this build has no sign-in"},
      {"account on", [] { return account_gate(true); }, std::nullopt},
      {"suite off", [] { return suite_gate(false); }, "off: not the suite"},
      {"suite on", [] { return suite_gate(true); }, std::nullopt},
      {"hub from an app", [] { return hub_gate(true, "app-x-1"); }, "not_allowed: only the hub"},
      {"hub, not the suite", [] { return hub_gate(false, "main"); }, "off: not the suite"},
      {"hub from main", [] { return hub_gate(true, "main"); }, std::nullopt},
  };
  for (const auto& [name, gate, expected] : cases) {
    SCOPED_TRACE(name);
    const Result<> result = gate();
    EXPECT_EQ(result.ok() ? std::nullopt : std::optional(page_text(result.failure())), expected);
  }
}

}  // namespace
}  // namespace shell
