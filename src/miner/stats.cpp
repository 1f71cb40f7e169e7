/*
 * Renders the miner's counters as a boxed text panel and prints it on a timer. run_status_task
 * wakes on a fixed 10-second schedule and hands print_status the nonce count and instant of its
 * previous wake. print_status measures uptime, decides colour for standard output and writes the
 * panel that status_panel builds. status_panel reads each atomic counter once, derives the hash
 * rate from the nonce difference, and lays out rows through Panel, which appends everything to one
 * string; the format helpers turn numbers into row texts.
 */
#include "miner/stats.hpp"

#include <unistd.h>

#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support_io/log.hpp"

namespace corvane::miner {

namespace {

constexpr std::string_view CYAN = "\x1b[36m";
constexpr std::string_view RESET = "\x1b[0m";
// Count of "─" glyphs between a border's two corner glyphs, all emitted as a single coloured run.
constexpr std::size_t BORDER_WIDTH = 45;
// Rows pad the value with spaces up to this many bytes, counted by value.size(); a longer value is
// neither padded nor cut, so that row runs wider than the others.
constexpr std::size_t VALUE_WIDTH = 33;
constexpr auto STATUS_INTERVAL = std::chrono::seconds(10);

// The panel being written, and whether its box-drawing runs are coloured.
struct Panel {
  std::string out;
  bool colour;

  // Wraps the glyphs in the colour and reset sequences only when colour is on, so plain output
  // carries no escape bytes.
  void box(std::string_view glyphs) {
    if (colour) out.append(CYAN);
    out.append(glyphs);
    if (colour) out.append(RESET);
  }

  void border(std::string_view left, std::string_view right) {
    std::string glyphs(left);
    for (std::size_t i = 0; i < BORDER_WIDTH; ++i) glyphs.append("─");
    glyphs.append(right);
    box(glyphs);
    out.push_back('\n');
  }

  void row(std::string_view label, const std::string& value) {
    box("│");
    out.append("  ");
    out.append(label);
    out.append(": ");
    out.append(value);
    if (value.size() < VALUE_WIDTH) out.append(VALUE_WIDTH - value.size(), ' ');
    box("│");
    out.push_back('\n');
  }
};

// Formats through printf's "%.*f": 1234.5 with 2 decimals gives "1234.50", with 1 gives "1234.5".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::string_view mode_name(MinerMode mode) { return mode == MinerMode::Pool ? "pool" : "solo"; }
std::string_view mode_debug_name(MinerMode mode) { return mode == MinerMode::Pool ? "Pool" : "Solo"; }

std::string short_hash(const core_types::Hash& hash) { return hash.to_hex().substr(0, 16) + "…"; }

// Worked cases: 3725 gives "1h 2m 5s", 125 gives "2m 5s", 45 gives "45s"; fields are not
// zero-padded. Below 3600, s % 3600 equals s, so the middle case covers 60 through 3599.
std::string format_uptime(std::uint64_t s) {
  if (s >= 3600) {
    return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m " + std::to_string(s % 60) + "s";
  }
  if (s % 3600 >= 60) return std::to_string(s % 3600 / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s) + "s";
}

// Thresholds are tested largest first: 1,500,000 gives "1.50 MH/s", 1,500 gives "1.50 kH/s", 15
// gives "15.0 H/s".
std::string format_hashrate(double rate) {
  if (rate >= 1'000'000.0) return fixed(rate / 1'000'000.0, 2) + " MH/s";
  if (rate >= 1'000.0) return fixed(rate / 1'000.0, 2) + " kH/s";
  return fixed(rate, 1) + " H/s";
}

std::string status_panel(MinerStats& stats, MinerMode mode, std::uint64_t threads,
                         std::uint64_t uptime_secs, std::uint64_t prev_nonces, double dt_secs, bool colour) {
  const std::uint64_t nonces = stats.nonces().load();
  const std::uint64_t shares = stats.accepted_shares().load();
  const std::uint64_t blocks = stats.accepted_blocks().load();
  const std::uint64_t rejected = stats.rejected().load();
  const std::uint64_t height = stats.current_height().load();

  // A counter below prev_nonces counts as no work instead of letting the unsigned subtraction
  // wrap. Example: 12,300 now, 11,300 before, dt 10 s gives a rate of 100 H/s.
  const std::uint64_t done = nonces >= prev_nonces ? nonces - prev_nonces : 0;
  const double rate = dt_secs > 0.0 ? static_cast<double>(done) / dt_secs : 0.0;
  // Both counters count events of one run; their sum cannot reach 2^64.
  const std::uint64_t accepted = shares + blocks;

  Panel p{{}, colour};
  p.border("┌", "┐");
  p.box("│");
  p.out.append("  corvane-miner status");
  p.out.append(24, ' ');
  p.box("│");
  p.out.push_back('\n');
  p.border("├", "┤");
  p.row("Mode     ", std::string(mode_name(mode)));
  p.row("Threads  ", std::to_string(threads));
  p.row("Uptime   ", format_uptime(uptime_secs));
  p.row("Height   ", std::to_string(height));
  p.row("Hashrate ", format_hashrate(rate));
  p.row("Nonces   ", std::to_string(nonces));
  p.row("Accepted ", std::to_string(accepted));
  p.row("Rejected ", std::to_string(rejected));
  p.border("└", "┘");
  return std::move(p.out);
}

void print_status(MinerStats& stats, MinerMode mode, std::uint64_t threads,
                  std::chrono::steady_clock::time_point start, std::uint64_t prev_nonces, double dt_secs) {
  // Uptime is truncated to whole seconds.
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // Colour is for a terminal; a log file or a pipe gets the plain panel.
  const std::string panel = status_panel(stats, mode, threads, static_cast<std::uint64_t>(up.count()), prev_nonces,
                                         dt_secs, support_io::log::colour_output(STDOUT_FILENO));
  // Log lines share standard output's terminal; writing line by line keeps
  // each panel line whole.
  std::size_t begin = 0;
  // Every panel line, the last included, ends in '\n', so find always succeeds and end lands just
  // past that line end.
  while (begin < panel.size()) {
    const std::size_t end = panel.find('\n', begin) + 1;
    std::fwrite(panel.data() + begin, 1, end - begin, stdout);
    begin = end;
  }
  std::fflush(stdout);
}

boost::asio::awaitable<void> run_status_task(std::chrono::steady_clock::time_point start,
                                             MinerMode mode, std::uint64_t threads,
                                             std::shared_ptr<MinerStats> stats) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto tick = std::chrono::steady_clock::now();
  auto prev_instant = tick;
  std::uint64_t prev_nonces = 0;
  for (;;) {
    // tick starts at the task's start, so the first wait returns at once; later ticks advance by a
    // fixed step from it, so a slow print does not shift the schedule, and a tick already past
    // fires immediately.
    timer.expires_at(tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const auto now = std::chrono::steady_clock::now();
    const double dt = std::chrono::duration<double>(now - prev_instant).count();
    print_status(*stats, mode, threads, start, prev_nonces, dt);
    // Count and instant are both taken after printing, so the next panel's rate covers nonces from
    // here to its own wake.
    prev_nonces = stats->nonces().load();
    prev_instant = std::chrono::steady_clock::now();
    tick += STATUS_INTERVAL;
  }
}

}  // namespace corvane::miner
