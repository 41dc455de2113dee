// dvclient: logs in to a role of video.qvs and reports what the server said.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/dvclient/client_options.h"
#include "tools/dvclient/live_client.h"
#include "tools/dvclient/login_answer.h"

namespace {

const char* g_prog = "dvclient";

// Polls one descriptor for the given events and restarts with the full timeout after EINTR.
// Seconds become milliseconds, so 2.5 gives 2500. Returns above 0 when ready and 0 on timeout.
int wait_for(int fd, short events, double seconds) {
  struct pollfd p = {fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(seconds * 1000));
  } while (r < 0 && errno == EINTR);
  return r;
}

// A connected socket, or -1 after a message.
int connect_to(const ClientOptions& o) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // IPv4 addresses only; the port is passed to getaddrinfo as text.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  const std::string port = std::to_string(o.port);
  int e = ::getaddrinfo(o.host.c_str(), port.c_str(), &hints, &found);
  if (e != 0) {
    std::fprintf(stderr, "%s: cannot reach %s:%d: %s\n", g_prog, o.host.c_str(), o.port,
                 gai_strerror(e));
    return -1;
  }
  int fd = -1;
  int err = 0;
  for (struct addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    // Non-blocking, so the connect below can be bounded by o.timeout; the loop ends at the first
    // address that connects.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        socklen_t len = sizeof err;
        // An in-progress connect is settled by waiting until the socket is writable and then
        // reading SO_ERROR; a timeout or a failed poll or getsockopt counts as ETIMEDOUT.
        err = wait_for(fd, POLLOUT, o.timeout) > 0 &&
                      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0
                  ? err
                  : ETIMEDOUT;
      }
      if (err != 0) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  ::freeaddrinfo(found);
  // err holds the failure from the last address tried.
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot reach %s:%d: %s\n", g_prog, o.host.c_str(), o.port,
                 std::strerror(err));
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The socket is back in blocking mode here; later reads wait through poll first.
  return fd;
}

bool send_text(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL makes a closed peer give an error return instead of SIGPIPE; a partial send
    // resumes from off.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads the login answer. Returns kExitOk, kExitRefused or kExitProtocol.
int read_answer(int fd, const ClientOptions& o, const std::string& where) {
  LoginAnswerReader answer;
  // wanted() is 1 or the number of missing body bytes, at most kMaxBody, so each receive fits this
  // buffer.
  char buf[LoginAnswerReader::kMaxBody];
  while (answer.state() == LoginAnswerReader::kMore) {
    if (wait_for(fd, POLLIN, o.timeout) <= 0) {
      std::fprintf(stderr, "%s: %s did not answer the login within %g s (received '%s')\n", g_prog,
                   where.c_str(), o.timeout, answer.seen().c_str());
      return kExitProtocol;
    }
    // Only wanted() bytes are taken, so the live stream that follows a granted login stays in the
    // socket for dvclient_live.
    ssize_t n = ::recv(fd, buf, answer.wanted(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr,
                   "%s: %s closed the connection before answering the login (received '%s')%s\n",
                   g_prog, where.c_str(), answer.seen().c_str(),
                   o.role_byte >= 0 ? "; is the role byte one it knows?" : "");
      return kExitProtocol;
    }
    answer.feed(buf, static_cast<size_t>(n));
  }
  if (answer.state() == LoginAnswerReader::kBad) {
    std::fprintf(stderr, "%s: unexpected bytes from %s: %s (received '%s')\n", g_prog,
                 where.c_str(), answer.problem().c_str(), answer.seen().c_str());
    return kExitProtocol;
  }
  return answer.state() == LoginAnswerReader::kGranted ? kExitOk : kExitRefused;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) {
    // Messages name the program by the basename of argv[0].
    const char* slash = std::strrchr(argv[0], '/');
    g_prog = slash != nullptr ? slash + 1 : argv[0];
  }
  ClientOptions o;
  std::string error;
  if (!parse_client_options(argc, argv, &o, &error)) {
    std::fprintf(stderr, "%s: %s\n", g_prog, error.c_str());
    print_client_usage(g_prog, false);
    return kExitUsage;
  }
  if (o.help) {
    print_client_usage(g_prog, true);
    return kExitOk;
  }
  const std::string where = o.role + " at " + o.host + ":" + std::to_string(o.port);
  const std::string who = o.user.empty() ? "no user name" : "user '" + o.user + "'";

  int fd = connect_to(o);
  if (fd < 0) return kExitUnreachable;
  std::string hello;
  // The optional role byte goes before the login lines; without one, user u and password p give
  // "LOGIN=u\r\nPASS=p\r\n".
  if (o.role_byte >= 0) hello += static_cast<char>(o.role_byte);
  hello += "LOGIN=" + o.user + "\r\nPASS=" + o.password + "\r\n";
  if (!send_text(fd, hello)) {
    std::fprintf(stderr, "%s: %s closed the connection: %s\n", g_prog, where.c_str(),
                 std::strerror(errno));
    ::close(fd);
    return kExitProtocol;
  }
  int result = read_answer(fd, o, where);
  if (result == kExitRefused) {
    std::fprintf(stderr, "%s: %s refused the login of %s\n", g_prog, where.c_str(), who.c_str());
  } else if (result == kExitOk) {
    std::printf("%s: %s granted the login of %s\n", g_prog, where.c_str(), who.c_str());
    std::fflush(stdout);
    // Only the video.online role reads the live stream; a busy answer becomes kExitBusy and any
    // other nonzero result becomes kExitProtocol.
    if (o.role == "video.online" && !o.login_only) {
      int live = dvclient_live(fd, o.live);
      if (live == kDvclientLiveBusy)
        result = kExitBusy;
      else if (live != 0)
        result = kExitProtocol;
    }
    // Archive and setup run on the same connection afterwards and overwrite result; login_only
    // skips the live stream, the archive and the setup.
    if (o.archive.action != DvclientArchiveOptions::kNone && !o.login_only)
      result = dvclient_archive(fd, o.archive);
    if (!o.setup.steps.empty() && !o.login_only) result = dvclient_setup(fd, o.setup);
  }
  ::close(fd);
  return result;
}
