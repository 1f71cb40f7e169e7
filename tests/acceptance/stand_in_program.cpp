// Takes the place of a program the run scripts start, for tests of how the
// scripts live with their programs: it can answer the node's status
// request, stop on SIGINT at once or slowly, ignore SIGINT, or end on its
// own. The test writes a small wrapper per program that execs this one with
// the behaviour wanted, before the script's own arguments:
//
//   corvane-stand-in [--height N] [--on-sigint stop|ignore|slow:SECONDS]
//                    [--end-when FILE] [--say LINE] [--user owner]
//                    -- SCRIPT ARGS...
//
// --height N      answers every HTTP request on the --rpc-bind address found
//                 among the script's arguments (HOST:PORT or [IPv6]:PORT)
//                 with {"height":N}
// --on-sigint     what SIGINT does (stop: exit 0 at once, the default)
// --end-when FILE exits with status 3 once FILE exists
// --say LINE      prints LINE once up
// --user owner    started setuid (a copy owned by another user), takes that
//                 user for good (real, effective and saved), so that the
//                 user who started it may no longer signal it: a program
//                 the script's SIGKILL does not end
//
// Everything it does is said on standard output, which the script sends to
// the program's log: "stand-in up", "SIGINT received", "stopped cleanly".

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t sigints = 0;

void on_sigint(int) { sigints = sigints + 1; }

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "corvane-stand-in: %s\n", why.c_str());
  std::exit(2);
}

struct Options {
  std::optional<std::string> height;
  std::string on_sigint = "stop";
  std::string end_when;
  std::vector<std::string> say;
  bool become_owner = false;
  std::string rpc_bind = "127.0.0.1:8080";
};

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) fail("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--height") {
      o.height = value;
    } else if (arg == "--on-sigint") {
      o.on_sigint = value;
    } else if (arg == "--end-when") {
      o.end_when = value;
    } else if (arg == "--say") {
      o.say.push_back(value);
    } else if (arg == "--user" && value == "owner") {
      o.become_owner = true;
    } else {
      fail("unknown option " + std::string(arg));
    }
  }
  for (++i; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rpc-bind" && i + 1 < argc) {
      o.rpc_bind = argv[++i];
    } else if (arg.starts_with("--rpc-bind=")) {
      o.rpc_bind = std::string(arg.substr(11));
    }
  }
  return o;
}

// A listening socket on HOST:PORT or [IPv6]:PORT.
int listen_on(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) fail("no port in " + address);
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    fail("cannot read address " + address);
  }
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
    fail("cannot listen on " + address + ": " + std::strerror(errno));
  }
  ::freeaddrinfo(found);
  return fd;
}

// Reads the request head (bounded in time) and answers it.
void answer(int listener, const std::string& height) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::string body = "{\"height\":" + height + "}";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(fd);
}

bool exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::optional<std::chrono::seconds> slow;
  if (o.on_sigint.starts_with("slow:")) {
    slow = std::chrono::seconds(std::stoi(o.on_sigint.substr(5)));
  } else if (o.on_sigint != "stop" && o.on_sigint != "ignore") {
    fail("--on-sigint: stop, ignore or slow:SECONDS");
  }
  struct sigaction sa{};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);

  if (o.become_owner && ::geteuid() != ::getuid()) {
    const uid_t owner = ::geteuid();
    if (::setresuid(owner, owner, owner) != 0) fail(std::string("setresuid: ") + std::strerror(errno));
    say("took uid " + std::to_string(owner) + " for good");
  }

  const int listener = o.height ? listen_on(o.rpc_bind) : -1;
  say("stand-in up (pid " + std::to_string(::getpid()) + ")");
  for (const auto& line : o.say) say(line);

  int seen = 0;
  std::optional<std::chrono::steady_clock::time_point> stop_at;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, listener >= 0 ? 1 : 0, 50) > 0 && (p.revents & POLLIN) != 0) answer(listener, *o.height);
    while (seen < sigints) {
      ++seen;
      say(o.on_sigint == "ignore" ? "SIGINT received, ignored" : "SIGINT received");
      if (o.on_sigint == "stop") {
        say("stopped cleanly");
        return 0;
      }
      if (slow && !stop_at) stop_at = std::chrono::steady_clock::now() + *slow;
    }
    if (stop_at && std::chrono::steady_clock::now() >= *stop_at) {
      say("stopped cleanly");
      return 0;
    }
    if (exists(o.end_when)) {
      say("ending on its own (exit status 3)");
      return 3;
    }
  }
}
