#include "control/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/fd.h"

namespace shell::control {
namespace {

struct Query {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// Sends one socket-diagnostics query and hands every socket in the answer to `each` (which
// returns false to stop). False when the kernel could not be asked or answered with an error.
bool ask_kernel(Query query, const std::function<bool(const inet_diag_msg&)>& each) {
  UniqueFd link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!link) return false;
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(link.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof query)) return false;

  const bool dump = (query.header.nlmsg_flags & NLM_F_DUMP) != 0;
  alignas(nlmsghdr) char answer[16384];
  for (;;) {
    ssize_t got;
    do {
      got = ::recv(link.get(), answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(got));
         h = NLMSG_NEXT(h, got)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // An exact look-up of a socket that is not there answers ENOENT: asked, and nothing found.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
        return static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
      if (!each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)))) return true;
    }
    if (!dump) return true;
  }
}

}  // namespace

std::optional<PeerSocket> loopback_peer(const sockaddr_in& peer, std::uint16_t local_port) {
  // One socket looked up by its exact address pair: the peer's own end, whose local address is
  // the peer's and whose remote address is ours.
  Query query{};
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = htons(local_port);
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<PeerSocket> found;
  ask_kernel(query, [&](const inet_diag_msg& socket) {
    if (socket.id.idiag_sport == peer.sin_port && socket.id.idiag_src[0] == peer.sin_addr.s_addr) {
      found = PeerSocket{static_cast<uid_t>(socket.idiag_uid), socket.idiag_inode != 0};
    }
    return false;
  });
  return found;
}

std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, std::uint16_t local_port) {
  const auto found = loopback_peer(peer, local_port);
  if (!found) return std::nullopt;
  return found->uid;
}

PortHolder port_holder(std::uint16_t port) {
  PortHolder holder{PortHolder::Kind::Nobody, 0};
  for (const int family : {AF_INET, AF_INET6}) {
    Query query{};
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = static_cast<std::uint8_t>(family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1u << TCP_LISTEN;
    const bool asked = ask_kernel(query, [&](const inet_diag_msg& socket) {
      if (ntohs(socket.id.idiag_sport) != port) return true;
      // Listening on 127.0.0.1, on every address, or (IPv6) on ::, ::1 or the mapped 127.0.0.1.
      const std::uint32_t* a = socket.id.idiag_src;
      const bool loopback = family == AF_INET ? (a[0] == htonl(INADDR_LOOPBACK) || a[0] == htonl(INADDR_ANY))
                                              : (a[0] == 0 && a[1] == 0 &&
                                                 ((a[2] == 0 && (a[3] == 0 || a[3] == htonl(1))) ||
                                                  (a[2] == htonl(0xffff) && a[3] == htonl(INADDR_LOOPBACK))));
      if (!loopback) return true;
      holder = PortHolder{PortHolder::Kind::Found, static_cast<uid_t>(socket.idiag_uid)};
      return false;
    });
    if (holder.kind == PortHolder::Kind::Found) return holder;
    if (!asked) holder.kind = PortHolder::Kind::Unknown;
  }
  return holder;
}

}  // namespace shell::control
