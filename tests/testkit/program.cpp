#include "testkit/program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvane::testkit {

namespace {

constexpr auto POLL_STEP = 10ms;

}  // namespace

namespace {

// Binds a socket to a free loopback port; the port, or 0.
std::uint16_t bind_loopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// The ports the kernel hands out for port 0 and for outgoing connections:
// [first, last].
std::pair<std::uint32_t, std::uint32_t> ephemeral_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  if (in >> first >> last && first >= 1 && first <= last && last <= 65535) return {first, last};
  return {32768, 60999};
}

// Whether nothing at all is bound to `port`: a wildcard socket bound
// without SO_REUSEADDR conflicts with a listener on any address and with
// connections still in TIME_WAIT. The IPv6 one also takes IPv4; a machine
// without IPv6 has only the IPv4 one.
bool port_unused(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Claims `port` for every test process on this machine until this process
// ends: an abstract Unix socket named after it can be bound by one process
// only, and the kernel lets go of it when the process dies, however it dies.
// The descriptor is deliberately never closed.
bool claim_loopback_port(std::uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "corvane-test-port-" + std::to_string(port);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return false;
  }
  if (!port_unused(port)) {
    ::close(fd);
    return false;
  }
  return true;
}

std::uint16_t free_loopback_port() {
  const auto [first, last] = ephemeral_range();
  return free_loopback_port(first, last);
}

std::uint16_t free_loopback_port(std::uint32_t eph_first, std::uint32_t eph_last) {
  // Below the ephemeral range, where neither a port-0 bind nor an outgoing
  // connection of any process lands, so the port stays free between this
  // pick and the program's own bind; or above it when the gap below is too
  // small. The start is random so that ports freshly let go of by an
  // earlier test process, whose connections may linger, are rarely met.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  constexpr std::uint32_t lowest = 10000;
  const std::uint32_t below = eph_first > lowest ? eph_first - lowest : 0;
  const std::uint32_t above = eph_last < 65535 ? 65535 - eph_last : 0;
  const std::uint32_t first = below >= above ? lowest : eph_last + 1;
  const std::uint32_t count = std::max(below, above);
  if (count >= 256) {
    static std::mt19937 pick(std::random_device{}());
    const std::uint32_t start = std::uniform_int_distribution<std::uint32_t>(0, count - 1)(pick);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto port = static_cast<std::uint16_t>(first + (start + i) % count);
      if (claim_loopback_port(port)) return port;
    }
  }
  // No room outside the ephemeral range: a port free a moment ago, which
  // another process may still take before the program binds it, but which
  // no other test is handed while this process lives.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const std::uint16_t port = bind_loopback(fd);
    ::close(fd);
    if (port != 0 && claim_loopback_port(port)) return port;
  }
  return 0;
}

HeldLoopbackPort::HeldLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (fd_ < 0) return;
  const std::uint16_t port = bind_loopback(fd_);
  if (port != 0 && ::listen(fd_, 1) == 0) port_ = port;
}

HeldLoopbackPort::~HeldLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ExitStatus::describe() const {
  if (exited) return "exit status " + std::to_string(code);
  return "killed by signal " + std::to_string(signal);
}

Program::Program(ProgramOptions options) : options_(std::move(options)) {
  const auto dir = options_.log_dir.value_or(options_.cwd);
  stdout_path_ = dir / "stdout.log";
  stderr_path_ = dir / "stderr.log";

  // Everything the child needs is prepared before the fork: after it, the
  // child of a threaded process may only make async-signal-safe calls.
  std::vector<std::string> argv_s;
  argv_s.push_back(options_.binary.string());
  argv_s.insert(argv_s.end(), options_.args.begin(), options_.args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    bool drop = false;
    for (const auto& p : options_.drop_env_prefixes) drop |= name.starts_with(p);
    for (const auto& [k, v] : options_.env) drop |= name == k;
    if (!drop) env_s.emplace_back(var);
  }
  for (const auto& [k, v] : options_.env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int out_fd = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) {
    start_error_ = "cannot create log files in " + dir.string() + ": " + std::strerror(errno);
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    status_ = ExitStatus{true, 127, 0};
    return;
  }
  const std::string cwd = options_.cwd.string();
  const bool own_group = options_.own_process_group;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group && ::setpgid(0, 0) != 0) _exit(126);
    // The child starts with default signal handling, whatever the test
    // runner had set, so SIGINT reaches the program as it would from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) _exit(126);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid < 0) {
    start_error_ = std::string("fork failed: ") + std::strerror(errno);
    status_ = ExitStatus{true, 127, 0};
    return;
  }
  // Set from both sides, so the group exists before the first signal to it.
  if (own_group) ::setpgid(pid, pid);
  pid_ = pid;
}

Program::~Program() {
  if (pid_ > 0 && options_.own_process_group) ::kill(-pid_, SIGKILL);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

bool Program::poll_exit() {
  if (status_) return true;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r != pid_) return false;
  if (WIFEXITED(st)) {
    status_ = ExitStatus{true, WEXITSTATUS(st), 0};
  } else {
    status_ = ExitStatus{false, 0, WIFSIGNALED(st) ? WTERMSIG(st) : 0};
  }
  return true;
}

bool Program::running() { return !poll_exit(); }

std::string Program::read_log(const std::filesystem::path& p) const {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Program::stdout_text() const { return read_log(stdout_path_); }
std::string Program::stderr_text() const { return read_log(stderr_path_); }

std::vector<std::string> Program::stdout_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(stdout_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Program::logs() const {
  std::string s = "--- " + options_.binary.filename().string() + " stdout (" + stdout_path_.string() + ")\n";
  s += stdout_text();
  s += "--- stderr\n";
  s += stderr_text();
  if (!start_error_.empty()) s += "--- start error: " + start_error_ + "\n";
  return s;
}

std::optional<std::string> Program::wait_for_line(std::string_view needle, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Look once more after the program ended: its last lines may be new.
    const bool ended = poll_exit();
    for (const auto& line : stdout_lines()) {
      if (line.find(needle) != std::string::npos) return line;
    }
    if (ended || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(POLL_STEP);
  }
}

void Program::send_signal(int sig) {
  if (pid_ > 0 && !poll_exit()) ::kill(pid_, sig);
}

void Program::interrupt() { send_signal(SIGINT); }

void Program::signal_group(int sig) {
  if (pid_ > 0 && options_.own_process_group) ::kill(-pid_, sig);
}

std::optional<ExitStatus> Program::wait_exit(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!poll_exit()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(POLL_STEP);
  }
  return status_;
}

ProgramRun run_program(ProgramOptions options, std::chrono::milliseconds deadline) {
  Program p(std::move(options));
  ProgramRun run;
  run.status = p.wait_exit(deadline);
  if (!run.status) {
    p.send_signal(SIGKILL);
    (void)p.wait_exit(5s);
  }
  run.out = p.stdout_text();
  run.err = p.stderr_text();
  return run;
}

std::optional<std::vector<std::size_t>> find_in_order(const std::vector<std::string>& lines,
                                                      const std::vector<std::string_view>& needles) {
  std::vector<std::size_t> at;
  std::size_t from = 0;
  for (const auto needle : needles) {
    std::size_t i = from;
    while (i < lines.size() && lines[i].find(needle) == std::string::npos) ++i;
    if (i == lines.size()) return std::nullopt;
    at.push_back(i);
    from = i + 1;
  }
  return at;
}

std::string log_field(const std::string& line, std::string_view key) {
  std::string needle(" ");
  needle.append(key).append("=");
  const auto at = line.find(needle);
  if (at == std::string::npos) return {};
  const auto start = at + needle.size();
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace corvane::testkit
