// The media channel as a web process meets it, a compromised one included: whatever it sends,
// it gets the files the private scheme would serve and nothing else, a byte range at a time.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "platform/engine/media_channel.h"
#include "platform/transport/media_wire.h"
#include "protocol/site.h"
#include "temp_dir.h"

namespace shell {
namespace {

using media_wire::OpenAnswer;
using media_wire::ReadAnswer;
using media_wire::ReadRequest;

class MediaChannel : public testing_support::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    write("root/media/clip.webm", "0123456789abcdef");
    write("secret.webm", "outside the root");
    m_site = std::make_unique<Site>(path("root"), HeaderList{});
    m_channel = platform::new_media_channel([site = m_site.get()](std::string_view p) { return site->open(p); });
    ASSERT_TRUE(m_channel);
  }

  // Sends one request path; the answer and the stream beside it.
  OpenAnswer open(const std::string& request_path, UniqueFd& stream) const {
    EXPECT_TRUE(media_wire::send_with_fd(m_channel.get(), request_path.data(), request_path.size(), -1));
    OpenAnswer answer;
    int fd = -1;
    EXPECT_TRUE(media_wire::receive_with_fd(m_channel.get(), &answer, sizeof answer, fd));
    stream.reset(fd);
    return answer;
  }

  // One read: the answer's length, and the bytes that came with it.
  static std::int64_t read(int stream, std::uint64_t offset, std::uint64_t length, std::string& bytes) {
    const ReadRequest request{offset, length};
    EXPECT_EQ(write_all(stream, &request, sizeof request), 0);
    ReadAnswer answer;
    if (::recv(stream, &answer, sizeof answer, MSG_WAITALL) != sizeof answer) return -2;
    bytes.assign(answer.length > 0 ? static_cast<std::size_t>(answer.length) : 0, '\0');
    if (!bytes.empty() && ::recv(stream, bytes.data(), bytes.size(), MSG_WAITALL) != static_cast<ssize_t>(bytes.size()))
      return -2;
    return answer.length;
  }

  std::unique_ptr<Site> m_site;
  UniqueFd m_channel;
};

TEST_F(MediaChannel, OpensOnlyWhatTheSchemeServes) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"/media/clip.webm", 200},
      {"/media/%63lip.webm", 200},
      {"//media//clip.webm", 200},
      {"/media/missing.webm", 404},
      {"/../secret.webm", 404},
      {"/media/%2e%2e/%2e%2e/secret.webm", 404},
      {"/media\\clip.webm", 404},
      {"/media/clip.webm%00", 404},
      {"/%zz", 404},
      {std::string(media_wire::kMaxPath + 1, '/'), 404},
  };
  for (const auto& [request_path, status] : cases) {
    SCOPED_TRACE(request_path.substr(0, 60));
    UniqueFd stream;
    const OpenAnswer answer = open(request_path, stream);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(m_site->respond({"GET", request_path}).status, status);  // as the scheme answers it
    EXPECT_EQ(static_cast<bool>(stream), status == 200);
    if (status == 200) {
      EXPECT_EQ(answer.size, 16u);
    }
  }
  // The built-in sign-in page is the scheme's own, no file of the root, and no media.
  UniqueFd stream;
  EXPECT_EQ(open("/.shell/account.html", stream).status, 404);
}

TEST_F(MediaChannel, StreamsAnswerRangesWithinTheFile) {
  UniqueFd stream;
  ASSERT_EQ(open("/media/clip.webm", stream).status, 200);
  std::string bytes;
  EXPECT_EQ(read(stream.get(), 4, 6, bytes), 6);
  EXPECT_EQ(bytes, "456789");
  EXPECT_EQ(read(stream.get(), 10, 100, bytes), 6);  // up to the end only
  EXPECT_EQ(bytes, "abcdef");
  EXPECT_EQ(read(stream.get(), 16, 1, bytes), 0);
  EXPECT_EQ(read(stream.get(), UINT64_MAX, UINT64_MAX, bytes), 0);
  EXPECT_EQ(read(stream.get(), 0, 2, bytes), 2);  // and back
  EXPECT_EQ(bytes, "01");
}

TEST_F(MediaChannel, ALongReadIsAnsweredInPieces) {
  write("root/media/big.bin", std::string(media_wire::kMaxRead + 10, 'x'));
  UniqueFd stream;
  ASSERT_EQ(open("/media/big.bin", stream).status, 200);
  std::string bytes;
  EXPECT_EQ(read(stream.get(), 0, UINT64_MAX, bytes), static_cast<std::int64_t>(media_wire::kMaxRead));
  EXPECT_EQ(read(stream.get(), media_wire::kMaxRead, UINT64_MAX, bytes), 10);
}

TEST_F(MediaChannel, AFileChangedWhileOpenEndsItsStream) {
  UniqueFd stream;
  ASSERT_EQ(open("/media/clip.webm", stream).status, 200);
  write("root/media/clip.webm", "a new and longer version");  // rewritten in place
  std::string bytes;
  EXPECT_EQ(read(stream.get(), 0, 4, bytes), media_wire::kChanged);
  char c;
  EXPECT_EQ(::recv(stream.get(), &c, 1, 0), 0);  // and nothing more
}

TEST_F(MediaChannel, AProcessHoldsABoundedNumberOfStreams) {
  raise_open_file_limit();  // as the shell does as it starts, so that the shell's own bound is higher
  std::vector<UniqueFd> held(media_wire::kMaxStreams);
  for (UniqueFd& stream : held) ASSERT_EQ(open("/media/clip.webm", stream).status, 200);
  UniqueFd more;
  EXPECT_EQ(open("/media/clip.webm", more).status, media_wire::kBusy);
  EXPECT_FALSE(more);
  // A closed stream gives its place back once its thread has seen it end.
  held.pop_back();
  for (int i = 0; i < 200 && !more; ++i) {
    if (open("/media/clip.webm", more).status != 200) ::usleep(10'000);
  }
  EXPECT_TRUE(more);
}

}  // namespace
}  // namespace shell
