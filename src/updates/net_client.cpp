/*
 * Carries out the updater's two HTTP requests, the feed query and the package download, and turns
 * status codes into readable text. Both requests follow redirects and build their client
 * environment at the time of the call; the client object itself keeps no state between them. They
 * treat statuses differently: the feed query hands the status to its caller, while the download
 * accepts only 200 to 299 and puts the code and its reason phrase in the error.
 */
#include "updates/net_client.h"

#include <chrono>

#include "net/http.h"

namespace shell {
namespace {

// An update package may be large and the line slow; the feed is small and quick.
constexpr std::chrono::minutes download_time_limit{30};
// 2 * 2^30 = 2147483648 bytes, or 2 GiB. The operand is made a size_t before the shift because the
// result does not fit a 32-bit int.
constexpr std::size_t package_size_cap = std::size_t{2} << 30;

class NetClient final : public UpdateNet {
 public:
  // An error here means that the exchange itself failed; a 404 or 500 still comes back as an
  // Answer. The caller needs the number: check_for_update reads 204 as no update and reports a
  // status outside 200-299 as a network error. No time limit or body cap is set here, so the
  // defaults of net::Request apply.
  Result<Answer> get_feed(const std::string& url) override {
    net::Request request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.follow_redirects = true;
    net::Response response = SHELL_TRY(net::send(request, net::ClientEnv::from(net::process_environment())));
    return Answer{response.status, std::move(response.body)};
  }

  // Passes the caller's descriptor on to net::download. Success means only that the transfer
  // worked, not that the package is genuine: download_verified checks the signature afterwards
  // through the same descriptor, and the content must not be used before that.
  Result<> download(const std::string& url, int fd) override {
    net::Request request;
    request.url = url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.follow_redirects = true;
    request.time_limit = download_time_limit;
    request.body_cap = package_size_cap;
    // The callback judges the response by its head. For a 404 it fails with "Download request
    // failed with status: 404 Not Found", so an error page is not taken for a package. The value
    // of a successful net::download is dropped, since the caller needs only success or failure.
    SHELL_TRY(net::download(
        request, fd,
        [](const net::ResponseHead& head) -> Result<> {
          if (head.status < 200 || head.status > 299)
            return fail("Download request failed with status: " + http_status_text(head.status));
          return {};
        },
        {}, net::ClientEnv::from(net::process_environment())));
    return {};
  }
};

}  // namespace

// Callers see only the interface, as the class is local to this file. check_for_update takes its
// client through UpdaterDeps, so another UpdateNet can be used there without touching the update
// logic.
std::unique_ptr<UpdateNet> make_update_net() { return std::make_unique<NetClient>(); }

std::string http_status_text(int status) {
  // Searched from the top until a code matches, so the order would matter only if a code were
  // listed twice, when the first entry would win. Being static constexpr, the table is not built
  // again at each call.
  static constexpr std::pair<int, std::string_view> reasons[] = {{100, "Continue"},
                                                                 {101, "Switching Protocols"},
                                                                 {200, "OK"},
                                                                 {201, "Created"},
                                                                 {202, "Accepted"},
                                                                 {203, "Non Authoritative Information"},
                                                                 {204, "No Content"},
                                                                 {205, "Reset Content"},
                                                                 {206, "Partial Content"},
                                                                 {300, "Multiple Choices"},
                                                                 {301, "Moved Permanently"},
                                                                 {302, "Found"},
                                                                 {303, "See Other"},
                                                                 {304, "Not Modified"},
                                                                 {307, "Temporary Redirect"},
                                                                 {308, "Permanent Redirect"},
                                                                 {400, "Bad Request"},
                                                                 {401, "Unauthorized"},
                                                                 {402, "Payment Required"},
                                                                 {403, "Forbidden"},
                                                                 {404, "Not Found"},
                                                                 {405, "Method Not Allowed"},
                                                                 {406, "Not Acceptable"},
                                                                 {407, "Proxy Authentication Required"},
                                                                 {408, "Request Timeout"},
                                                                 {409, "Conflict"},
                                                                 {410, "Gone"},
                                                                 {411, "Length Required"},
                                                                 {412, "Precondition Failed"},
                                                                 {413, "Payload Too Large"},
                                                                 {414, "URI Too Long"},
                                                                 {415, "Unsupported Media Type"},
                                                                 {416, "Range Not Satisfiable"},
                                                                 {417, "Expectation Failed"},
                                                                 {418, "I'm a teapot"},
                                                                 {421, "Misdirected Request"},
                                                                 {422, "Unprocessable Entity"},
                                                                 {423, "Locked"},
                                                                 {424, "Failed Dependency"},
                                                                 {426, "Upgrade Required"},
                                                                 {428, "Precondition Required"},
                                                                 {429, "Too Many Requests"},
                                                                 {431, "Request Header Fields Too Large"},
                                                                 {451, "Unavailable For Legal Reasons"},
                                                                 {500, "Internal Server Error"},
                                                                 {501, "Not Implemented"},
                                                                 {502, "Bad Gateway"},
                                                                 {503, "Service Unavailable"},
                                                                 {504, "Gateway Timeout"},
                                                                 {505, "HTTP Version Not Supported"},
                                                                 {507, "Insufficient Storage"},
                                                                 {511, "Network Authentication Required"}};
  std::string text = std::to_string(status);
  for (const auto& [code, reason] : reasons) {
    if (code == status) return text + " " + std::string(reason);
  }
  // A code without an entry gives its number alone, with no trailing space: 599 gives "599", while
  // 503 gives "503 Service Unavailable".
  return text;
}

}  // namespace shell
