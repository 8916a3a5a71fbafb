#include "control/peer_watch.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/peer.h"

namespace shell::control {
namespace {

// The watch set's tag for the wake-up; relay ids start at 1.
constexpr std::uint64_t kWakeTag = 0;

}  // namespace

bool PeerWatch::open() {
  m_set = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  m_wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m_set || !m_wake) return false;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  return ::epoll_ctl(m_set.get(), EPOLL_CTL_ADD, m_wake.get(), &wake) == 0;
}

void PeerWatch::start() {
  m_thread = std::thread([this] { run(); });
}

void PeerWatch::stop() {
  if (!m_thread.joinable()) return;
  m_ending = true;
  wake();
  m_thread.join();
}

void PeerWatch::wake() {
  const std::uint64_t one = 1;
  (void)!::write(m_wake.get(), &one, sizeof one);
}

void PeerWatch::run() {
  epoll_event events[64];
  while (!m_ending) {
    const auto next_deadline = m_strangers.cut_overdue();
    const int timeout = next_deadline ? static_cast<int>(next_deadline->count()) : -1;
    const int n = ::epoll_wait(m_set.get(), events, 64, timeout);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        std::uint64_t count;
        (void)!::read(m_wake.get(), &count, sizeof count);
      } else if (!caller_still_listens(tag, events[i].events)) {
        m_hung_up(tag);  // the caller hung up: its relay ends now
      }
    }
  }
}

// A caller whose connection ended towards us can still be listening: HTTP/1.1 lets it shut down
// only its sending side once the request is out. Its relay goes on; only a caller that can no
// longer receive (closed, reset) loses it. Hearing of such a caller's end later takes a reset or
// the failed write of the answer.
bool PeerWatch::caller_still_listens(std::uint64_t id, std::uint32_t events) {
  if (events & (EPOLLHUP | EPOLLERR)) return false;
  std::lock_guard lock(m_mutex);
  auto it = m_watched.find(id);
  if (it == m_watched.end()) return true;  // settled meanwhile
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(it->second, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
    return false;
  }
  const auto socket = loopback_peer(peer, m_port);
  if (!socket || !socket->open) return false;
  // Half-closed: from now on only a reset or an error is news.
  epoll_event errors_only{};
  errors_only.data.u64 = id;
  (void)::epoll_ctl(m_set.get(), EPOLL_CTL_MOD, it->second, &errors_only);
  return true;
}

void PeerWatch::watch_relay(std::uint64_t id, int fd) {
  std::lock_guard lock(m_mutex);
  epoll_event hang_up{};
  hang_up.events = EPOLLRDHUP;  // hang-ups and errors are always reported
  hang_up.data.u64 = id;
  if (fd >= 0 && ::epoll_ctl(m_set.get(), EPOLL_CTL_ADD, fd, &hang_up) == 0) m_watched.emplace(id, fd);
}

void PeerWatch::unwatch_relay(std::uint64_t id) {
  std::lock_guard lock(m_mutex);
  auto it = m_watched.find(id);
  if (it == m_watched.end()) return;
  (void)::epoll_ctl(m_set.get(), EPOLL_CTL_DEL, it->second, nullptr);
  m_watched.erase(it);
}

}  // namespace shell::control
