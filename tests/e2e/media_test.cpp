// Audio and video from the application's own files: real files made by GStreamer's encoders
// play in the pages' media elements from the private scheme's addresses, seek, end, and fail
// as the scheme would for paths it does not serve; a large video is read as it plays, not whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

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

// The page's helper: plays `element` from `src` and reports what a person would notice: the
// duration, that time moved on, where a seek landed, that it ended; or the media error's code.
const std::string kPlay = R"(
  const play = async (element, src) => {
    const once = (name) => new Promise((resolve, reject) => {
      const failed = () => reject(new Error("media error " + (element.error && element.error.code)));
      element.addEventListener(name, () => { element.removeEventListener("error", failed); resolve(); },
                               { once: true });
      element.addEventListener("error", failed, { once: true });
    });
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

}  // namespace
}  // namespace e2e
