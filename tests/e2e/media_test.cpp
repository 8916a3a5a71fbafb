// Audio and video from the application's own files: real files made by GStreamer's encoders
// play in the pages' media elements from the private scheme's addresses, seek, end, and fail
// as the scheme would for paths it does not serve; a large video is read as it plays, not whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

class Media : public ShellTest {};

// Encodes a fixture with gst-launch-1.0: `pipeline` ends in a filesink to `out`.
void encode(const fs::path& out, const std::string& pipeline) {
  fs::create_directories(out.parent_path());
  std::string log;
  const int rc = run_command("gst-launch-1.0 -q " + pipeline + " 2>&1", &log);
  ASSERT_EQ(rc, 0) << log;
  ASSERT_GT(fs::file_size(out), 0u) << out;
}

// Three seconds of sound (48 kHz) and of a moving ball (320 x 240, 30 frames a second).
const std::string kAudio = "audiotestsrc num-buffers=150 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2";
const std::string kVideo = "videotestsrc num-buffers=90 pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1";

void encode_fixtures(const fs::path& media) {
  encode(media / "clip.webm", "webmmux name=m ! filesink location=" + (media / "clip.webm").string() + " " + kVideo +
                                  " ! vp8enc deadline=1 ! m. " + kAudio + " ! opusenc ! m.");
  encode(media / "tone.ogg", kAudio + " ! opusenc ! oggmux ! filesink location=" + (media / "tone.ogg").string());
  encode(media / "tone.wav", kAudio + " ! wavenc ! filesink location=" + (media / "tone.wav").string());
  encode(media / "tone.mp3", kAudio + " ! lamemp3enc ! xingmux ! filesink location=" + (media / "tone.mp3").string());
}

// The page's helpers. once(element, name): the element's next `name` event, or its media error.
// play(element, src): plays `element` from `src` and reports what a person would notice: the
// duration, that time moved on, where a seek landed, that it ended; or the media error's code.
const std::string kPlay = R"(
  const onceOf = (element, name) => new Promise((resolve, reject) => {
    const failed = () => reject(new Error("media error " + (element.error && element.error.code)));
    element.addEventListener(name, () => { element.removeEventListener("error", failed); resolve(); },
                             { once: true });
    element.addEventListener("error", failed, { once: true });
  });
  const play = async (element, src) => {
    const once = (name) => onceOf(element, name);
    const out = {};
    try {
      const loaded = once("loadedmetadata");
      element.src = src;
      await loaded;
      out.duration = element.duration;
      await element.play();
      const start = element.currentTime;
      await new Promise((resolve) => {
        const tick = () => element.currentTime > start + 0.3 ? resolve() : setTimeout(tick, 20);
        tick();
      });
      out.advanced = element.currentTime > start;
      const seeked = once("seeked");
      element.currentTime = out.duration - 0.6;
      await seeked;
      out.seekedTo = element.currentTime;
      await once("ended");
      out.ended = element.ended;
    } catch (e) {
      out.error = element.error ? element.error.code : String(e);
    }
    return out;
  };
)";

TEST_F(Media, EncodedFilesPlaySeekAndEndFromTheAppsOwnAddresses) {
  encode_fixtures(box.root() / "media");
  box.write_app(server, "<video id=v width=320 height=240></video>");
  ASSERT_TRUE(launch());
  // Relative and absolute addresses, <video>, <audio> and new Audio(url) with nothing else set:
  // the page plays without a gesture, as an installed application may.
  Json got = main().eval(kPlay + R"(
    const results = {};
    results.webm = await play(document.getElementById("v"), "media/clip.webm");
    results.ogg = await play(document.createElement("audio"), "tessarin://localhost/media/tone.ogg");
    results.wav = await play(new Audio(), "./media/tone.wav");
    results.mp3 = await play(new Audio(), "/media/tone.mp3");
    return results;)",
                         90s);
  for (const char* format : {"webm", "ogg", "wav", "mp3"}) {
    SCOPED_TRACE(format);
    const Json& r = got[format];
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_NEAR(r["duration"].get<double>(), 3.0, 0.15);
    EXPECT_TRUE(r["advanced"].get<bool>());
    EXPECT_NEAR(r["seekedTo"].get<double>(), r["duration"].get<double>() - 0.6, 0.1);
    EXPECT_TRUE(r["ended"].get<bool>());
  }
}

// The share of a 320 x 240 area at the window's top left that is near black: the ball clip's
// background, where the page's own is white.
double dark_share(const fs::path& shot, const WindowInfo& window) {
  std::string share;
  run_command("convert '" + shot.string() + "' -crop 320x240+" + std::to_string(window.x) + "+" +
                  std::to_string(window.y) +
                  " -colorspace gray -threshold 20% -negate -format '%[fx:mean]' info: 2>/dev/null",
              &share);
  return std::atof(share.c_str());
}

// A person sees the video play in the main window: its frames are drawn, and they move.
TEST_F(Media, AVideoShowsItsFramesInTheMainWindow) {
  encode_fixtures(box.root() / "media");
  box.write_app(server, "<style>body{margin:0;background:#fff}</style><video id=v width=320 height=240 loop></video>");
  ASSERT_TRUE(launch());
  const auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  main().eval(R"(
    const v = document.getElementById("v");
    v.src = "media/clip.webm";
    await v.play();
    while (v.currentTime < 0.5) await new Promise((r) => setTimeout(r, 20));
    return null;)");
  const fs::path first = box.shots() / "video-playing.png", second = box.shots() / "video-later.png";
  // The compositor may show the first frame a moment after the clock moved.
  EXPECT_TRUE(eventually([&] {
    screenshot(first);
    return dark_share(first, *window) > 0.5;
  })) << "no frame drawn: "
      << first;
  // The ball moves on: a later picture differs from it.
  EXPECT_TRUE(eventually([&] {
    std::this_thread::sleep_for(200ms);
    screenshot(second);
    std::string differing;
    run_command("compare -metric AE -crop 320x240+" + std::to_string(window->x) + "+" + std::to_string(window->y) +
                    " '" + first.string() + "' '" + second.string() + "' null: 2>&1",
                &differing);
    return std::atol(differing.c_str()) > 100;
  })) << "the frames did not move: "
      << first << " " << second;
}

// What the scheme refuses, the media player cannot play either: the page sees a media error where
// fetch() sees the scheme's 404, also for a file outside the root that a path tries to reach.
TEST_F(Media, PathsTheSchemeRefusesGiveAMediaError) {
  encode_fixtures(box.root() / "media");
  fs::copy_file(box.root() / "media/clip.webm", box.root().parent_path() / "secret.webm");
  box.write_app(server);
  ASSERT_TRUE(launch());
  Json got = main().eval(kPlay + R"(
    const results = {};
    for (const src of ["media/missing.webm", "media/%2e%2e/%2e%2e/secret.webm", "/..%2fsecret.webm",
                       "media/clip.webm%00", "media/"]) {
      const played = await play(document.createElement("video"), src);
      results[src] = { error: played.error === undefined ? null : played.error,
                       fetched: (await fetch(src)).status };
    }
    results.query = await play(new Audio(), "media/tone.ogg?v=2#t=1");
    return results;)",
                         60s);
  for (const char* src :
       {"media/missing.webm", "media/%2e%2e/%2e%2e/secret.webm", "/..%2fsecret.webm", "media/clip.webm%00"}) {
    SCOPED_TRACE(src);
    EXPECT_EQ(got[src]["fetched"], 404);
    EXPECT_EQ(got[src]["error"], 4) << got[src].dump();  // MEDIA_ERR_SRC_NOT_SUPPORTED
  }
  // A folder's page is served, and is no media.
  EXPECT_EQ(got["media/"]["fetched"], 404);
  EXPECT_EQ(got["media/"]["error"], 4);
  // The query is no part of the path, as for every answer of the scheme.
  EXPECT_TRUE(got["query"]["ended"].get<bool>()) << got["query"].dump();
}

// A page's own pop-up plays the application's media as its opener does.
TEST_F(Media, APopUpPlaysTheAppsMedia) {
  encode_fixtures(box.root() / "media");
  box.write_app(server);
  box.write_page(server, "popup.html", "popup");
  ASSERT_TRUE(launch());
  main().open_popup("popup.html", "width=400,height=300");
  ASSERT_TRUE(server.wait_for_channel("popup"));
  Json got = server.page("popup").eval(kPlay + "return await play(new Audio(), 'media/tone.ogg');", 30s);
  EXPECT_TRUE(got["advanced"].get<bool>()) << got.dump();
  EXPECT_TRUE(got["ended"].get<bool>()) << got.dump();
}

// A document of another origin in a shell window (here a loopback page under the application's
// host name) neither plays the application's media nor reads its frames through a canvas: the
// engine keeps the scheme's files to the scheme's own documents.
TEST_F(Media, ADocumentOfAnotherOriginGetsNoneOfTheAppsMedia) {
  encode_fixtures(box.root() / "media");
  box.write_app(server);
  const std::string loopback = serve_foreign_page("/probe.html", "loopback");
  ASSERT_TRUE(launch());
  ASSERT_TRUE(navigate("main", loopback, "loopback"));
  Json got = server.page("loopback")
                 .eval(kPlay + R"(
    const v = document.createElement("video");
    v.muted = true;
    let pixels = "not loaded";
    try {
      const loaded = onceOf(v, "loadeddata");
      v.src = "tessarin://localhost/media/clip.webm";
      await loaded;
      const c = document.createElement("canvas");
      const g = c.getContext("2d");
      g.drawImage(v, 0, 0);
      pixels = Array.from(g.getImageData(0, 0, 1, 1).data);
    } catch (e) {
      pixels = String(e);
    }
    return { audio: await play(new Audio(), "tessarin://localhost/media/tone.ogg"), pixels };)",
                       30s);
  EXPECT_EQ(got["audio"]["error"], 4) << got.dump();
  EXPECT_FALSE(got["pixels"].is_array()) << got.dump();
}

// Which document asks is not known to the media player's source: while a frame of another origin
// is in the page, the application's own media waits, and plays once the frame is gone.
TEST_F(Media, AFrameOfAnotherOriginHoldsTheAppsMediaBackWhileItIsThere) {
  encode_fixtures(box.root() / "media");
  box.write_app(server);
  const std::string loopback = serve_foreign_page("/probe.html", "loopback");
  ASSERT_TRUE(launch());
  Json got = main().eval(kPlay + R"(
    const frame = document.createElement("iframe");
    const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
    frame.src = )" + Json(loopback).dump() +
                             R"(;
    document.body.append(frame);
    await loaded;
    const held = await play(new Audio(), "media/tone.ogg");
    frame.remove();
    await new Promise((resolve) => setTimeout(resolve, 200));
    return { held, after: await play(new Audio(), "media/tone.ogg") };)",
                         30s);
  EXPECT_EQ(got["held"]["error"], 4) << got.dump();
  EXPECT_TRUE(got["after"]["ended"].is_boolean() && got["after"]["ended"].get<bool>()) << got.dump();
}

// The suite's application windows play the application's media as the hub does.
TEST_F(Media, AnApplicationWindowPlaysTheAppsMedia) {
  encode_fixtures(box.root() / "media");
  write_hub(box, server);
  box.write(box.root() / "apps/inkwell/index.html", app_page("Inkwell"));
  ASSERT_TRUE(launch());
  main().eval("return await tessarinDesktop.windows.open({app: 'inkwell', search: '?ch=inkwell'})");
  ASSERT_TRUE(server.wait_for_channel("inkwell"));
  Json got = server.page("inkwell").eval(kPlay + "return await play(new Audio(), '../../media/tone.ogg');", 30s);
  EXPECT_TRUE(got["advanced"].get<bool>()) << got.dump();
  EXPECT_TRUE(got["ended"].get<bool>()) << got.dump();
}

// kB of a process's /proc status line `field` (VmRSS, VmHWM).
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A video of about 500 MiB plays, seeks to its middle and its end, and the web process's memory
// at its peak stays far below the file's size: the player reads what it plays, never the file
// whole. Uncompressed video in Matroska, so that the encoder writes it at disk speed.
TEST_F(Media, ALargeVideoPlaysWithoutTheWebProcessHoldingIt) {
  const fs::path large = box.root() / "media/large.webm";
  encode(large,
         "videotestsrc num-buffers=4600 pattern=ball ! "
         "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! matroskamux ! filesink location=" +
             large.string());
  const auto size = static_cast<long>(fs::file_size(large));
  ASSERT_GT(size, 500l << 20);
  box.write_app(server, "<video id=v width=320 height=240></video>");
  ASSERT_TRUE(launch());
  const auto processes = web_processes(shell->pid());
  ASSERT_EQ(processes.size(), 1u);
  const long before_kb = status_kb(processes[0], "VmRSS");
  Json got = main().eval(kPlay + R"(
    const v = document.getElementById("v");
    const once = (name) => onceOf(v, name);
    const loaded = once("loadedmetadata");
    v.src = "media/large.webm";
    await loaded;
    await v.play();
    const landed = [];
    for (const at of [75, 150]) {
      const seeked = once("seeked");
      v.currentTime = at;
      await seeked;
      landed.push(v.currentTime);
    }
    await once("ended");
    return { duration: v.duration, landed, ended: v.ended };)",
                         60s);
  const long peak_kb = status_kb(processes[0], "VmHWM");
  EXPECT_NEAR(got["duration"].get<double>(), 4600 / 30.0, 0.5);
  EXPECT_NEAR(got["landed"][0].get<double>(), 75.0, 0.5);
  EXPECT_NEAR(got["landed"][1].get<double>(), 150.0, 0.5);
  EXPECT_TRUE(got["ended"].get<bool>());
  const long growth = (peak_kb - before_kb) * 1024;
  std::printf("web process: %ld MiB before, %ld MiB at its peak; file %ld MiB\n", before_kb >> 10, peak_kb >> 10,
              size >> 20);
  EXPECT_LT(growth, size / 3);
}

}  // namespace
}  // namespace e2e
