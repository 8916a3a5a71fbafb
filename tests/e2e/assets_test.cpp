// The application's larger assets: streamed from disk, answered in ranges, and never a hang or a
// mix of versions when the file changes under the stream.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cstdint>
#include <string>

#include "harness.h"

namespace e2e {
namespace {

class Assets : public ShellTest {};

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A mono 16-bit PCM WAV of `seconds` of a square wave at 8 kHz.
std::string wav(int seconds) {
  const std::uint32_t rate = 8000, samples = rate * static_cast<std::uint32_t>(seconds), data = samples * 2;
  std::string out = "RIFF";
  put_le(out, 36 + data, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, rate, 4);
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, data, 4);
  for (std::uint32_t i = 0; i < samples; ++i) put_le(out, (i / 20) % 2 ? 0x2000 : 0xE000, 2);
  return out;
}

// A sparse file of `size` bytes with a marker at its end, so large assets cost no disk.
void sparse_file(const fs::path& path, std::uint64_t size, const std::string& marker) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(size - marker.size())),
            static_cast<ssize_t>(marker.size()));
  // Dated an hour back, so that any later write shows in the modification time.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ::futimens(fd, times);
  ::close(fd);
}

TEST_F(Assets, FetchWithRangeHeadersGetsPartsAsHttpSays) {
  const std::string tone = wav(20);
  box.write_app(server, "", {{"media/tone.wav", tone}});
  ASSERT_TRUE(launch());
  const std::string size = std::to_string(tone.size());
  Json got = main().eval(R"(
    const probe = async (range) => {
      const r = await fetch("/media/tone.wav", range === null ? {} : { headers: { Range: range } });
      const body = new Uint8Array(await r.arrayBuffer());
      return { status: r.status, range: r.headers.get("content-range"), accept: r.headers.get("accept-ranges"),
               type: r.headers.get("content-type"), length: body.length,
               head: String.fromCharCode(...body.slice(0, 4)) };
    };
    return {
      whole: await probe(null),
      first: await probe("bytes=0-3"),
      tail: await probe("bytes=-4"),
      open: await probe("bytes=100000-"),
      past: await probe("bytes=999999999-"),
      reversed: await probe("bytes=9-3"),
      several: await probe("bytes=0-3,8-11"),
      malformed: await probe("bytes=zero-three"),
    };)");
  EXPECT_EQ(got["whole"]["status"], 200);
  EXPECT_EQ(got["whole"]["accept"], "bytes");
  EXPECT_EQ(got["whole"]["type"], "audio/wav");
  EXPECT_EQ(got["whole"]["length"], tone.size());
  EXPECT_EQ(got["first"]["status"], 206);
  EXPECT_EQ(got["first"]["range"], "bytes 0-3/" + size);
  EXPECT_EQ(got["first"]["head"], "RIFF");
  EXPECT_EQ(got["tail"]["status"], 206);
  EXPECT_EQ(got["tail"]["length"], 4);
  EXPECT_EQ(got["open"]["status"], 206);
  EXPECT_EQ(got["open"]["range"], "bytes 100000-" + std::to_string(tone.size() - 1) + "/" + size);
  EXPECT_EQ(got["open"]["length"], tone.size() - 100000);
  EXPECT_EQ(got["past"]["status"], 416);
  EXPECT_EQ(got["past"]["range"], "bytes */" + size);
  EXPECT_EQ(got["past"]["length"], 0);
  for (const char* whole : {"reversed", "several", "malformed"}) {
    SCOPED_TRACE(whole);
    EXPECT_EQ(got[whole]["status"], 200);
    EXPECT_EQ(got[whole]["length"], tone.size());
  }
}

// A page may also play its media through a blob of the fetched asset (media_test.cpp plays the
// scheme's addresses themselves): the asset's content type makes that blob playable.
TEST_F(Assets, AnAudioElementPlaysAndSeeksAnAssetThroughABlob) {
  box.write_app(server, "", {{"media/tone.wav", wav(20)}});
  ASSERT_TRUE(launch());
  Json got = main().eval(R"(
    const audio = new Audio();
    audio.preload = "auto";
    const once = (name) => new Promise((resolve, reject) => {
      audio.addEventListener(name, resolve, { once: true });
      audio.addEventListener("error", () => reject(new Error("media error " + (audio.error && audio.error.code))),
                             { once: true });
    });
    const loaded = once("loadedmetadata");
    audio.src = URL.createObjectURL(await (await fetch("/media/tone.wav")).blob());
    await loaded;
    const seeked = once("seeked");
    audio.currentTime = 15;
    await seeked;
    return { duration: audio.duration, seekableEnd: audio.seekable.length ? audio.seekable.end(0) : -1,
             time: audio.currentTime, error: audio.error && audio.error.code };)",
                         60s);
  EXPECT_NEAR(got["duration"].get<double>(), 20.0, 0.1);
  EXPECT_NEAR(got["seekableEnd"].get<double>(), 20.0, 0.1);
  EXPECT_NEAR(got["time"].get<double>(), 15.0, 0.1);
  EXPECT_TRUE(got["error"].is_null());
}

TEST_F(Assets, AnAssetChangedWhileStreamedGivesAnErrorOrOneVersion) {
  constexpr std::uint64_t kSize = 64ull << 20;
  const fs::path asset = box.root() / "big/asset.bin";
  box.write_app(server);
  std::string mode;
  server.handle("/change", [&](const Server::Request&) {
    if (mode == "truncate") {
      fs::resize_file(asset, 1 << 20);
    } else if (mode == "overwrite") {
      const int fd = ::open(asset.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        // Far ahead of the reader, and with a new modification time.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        EXPECT_EQ(::pwrite(fd, "NEWBYTES", 8, static_cast<off_t>(kSize / 2)), 8);
        ::futimens(fd, times);
        ::close(fd);
      }
    } else if (mode == "replace") {
      sparse_file(box.root() / "big/next.bin", 1 << 20, "NEWONE");
      fs::rename(box.root() / "big/next.bin", asset);
    } else if (mode == "remove") {
      fs::remove(asset);
    }
    return Server::Response{};
  });
  ASSERT_TRUE(launch());
  const std::string change_url = server.url("/change");
  for (const std::string m : {"truncate", "overwrite", "replace", "remove"}) {
    SCOPED_TRACE(m);
    sparse_file(asset, kSize, "MARKER");
    mode = m;
    // The change lands after the first bytes have arrived.
    Outcome o = main().run(R"(
      const reader = (await fetch("/big/asset.bin")).body.getReader();
      let total = 0, last = new Uint8Array(0), changed = false;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        total += value.length;
        last = value;
        if (!changed) {
          changed = true;
          await fetch()" + Json(change_url).dump() +
                               R"(, { method: "POST" });
        }
      }
      return { total, tail: String.fromCharCode(...last.slice(-6)) };)",
                           60s);
    if (o.ok) {
      // All of the version that was opened.
      EXPECT_EQ(o.value["total"], kSize);
      EXPECT_EQ(o.value["tail"], "MARKER");
      EXPECT_TRUE(m == "replace" || m == "remove") << "the stream went on past a change in place";
    } else {
      EXPECT_TRUE(m == "truncate" || m == "overwrite") << "the page got an error: " << o.error;
    }
  }
  // The shell is still serving.
  EXPECT_EQ(main().eval("return (await fetch('/index.html')).status"), 200);
}

}  // namespace
}  // namespace e2e
