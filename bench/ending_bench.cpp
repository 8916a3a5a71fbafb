// The end of the shell on a signal (a session logging out), as a ratio against a baseline
// measured in the same run: SIGTERM to exit while a page's leave question is open in its modal
// dialog, against SIGTERM to exit with the same page asked nothing yet (target: at most 2x; the
// question must not make the end wait). Run it under tests/e2e/run-under-desktop.sh.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "figures.h"
#include "harness.h"

using namespace e2e;

namespace {

constexpr const char* kAsksBeforeLeaving =
    "<div style='height: 400px'></div><script>addEventListener('beforeunload', (e) => { "
    "e.preventDefault(); e.returnValue = ''; });</script>";

// Milliseconds from SIGTERM to the end of a shell whose page the person used, with the leave
// question open or not; negative when the run failed.
double end_after_signal(bool question_open) {
  Server server;
  Sandbox box;
  box.place_main_window();
  box.write_app(server, kAsksBeforeLeaving);
  Shell shell(box);
  if (!server.wait_for_channel("main")) return -1;
  const auto window = wait_for_window("^Fixture$");
  if (!window) return -1;
  // The engine asks only for a page the person has used.
  run_command("xdotool windowactivate --sync " + window->id + " mousemove --window " + window->id +
              " 100 100 click 1 sleep 0.3");
  server.page("main").eval("return null");
  if (question_open) {
    run_command("xdotool windowactivate --sync " + window->id + " key --clearmodifiers ctrl+w");
    if (!eventually([] { return find_windows("^Fixture$").size() == 2; }, 20s)) return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  ::kill(shell.pid(), SIGTERM);
  const auto status = shell.wait(20s);
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return -1;
  return took;
}

}  // namespace

int main() {
  constexpr int kRounds = 5;
  std::vector<double> asked_nothing, question_open;
  for (int r = 0; r < kRounds; ++r) {
    const double plain = end_after_signal(false);
    const double open = end_after_signal(true);
    if (plain < 0 || open < 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    asked_nothing.push_back(plain);
    question_open.push_back(open);
  }
  const double base = bench::median(asked_nothing), with_question = bench::median(question_open);
  const double ratio = with_question / base;
  std::printf("%-44s %10s %9s\n", "", "ms (p50)", "ratio");
  std::printf("%-44s %10.0f %9s\n", "SIGTERM to exit, nothing asked (baseline)", base, "");
  std::printf("%-44s %10.0f %8.2fx  (target: at most 2x)\n", "SIGTERM to exit, leave question open", with_question,
              ratio);
  return ratio <= 2.0 ? 0 : 1;
}
