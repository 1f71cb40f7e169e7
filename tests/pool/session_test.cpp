// Miner sessions over loopback sockets: a pool's shared state on a fake node,
// the real connection task behind a loopback acceptor, and a scripted miner
// that writes request lines and reads what the pool answers and pushes.
// Shares are mined here as a miner does (own coinbase, the chain's Merkle
// root, the walk over a parameter-set-2 dataset).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "node_link_support.hpp"
#include "session_support.hpp"
#include "pool/publication.hpp"
#include "pool/session.hpp"
#include "pool/vardiff.hpp"
#include "serialization/encoding.hpp"
#include "support_io/log.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/temp_dir.hpp"
#include "vporam/dataset.hpp"
#include "vporam/params.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using stratum::Json;
using ::testkit::FakeNode;
using ::testkit::FakeReply;
using namespace session_test;

// Each string-valued field gets its quotes here because the field text is pasted into the JSON as
// is. Only the first transaction is sent, and at(0) throws when t has none.
std::string template_json(const NodeTemplate& t) {
  pool_test::TemplateBody b;
  b.height = std::to_string(t.height);
  b.prev_hash = "\"" + t.prev_hash.to_hex() + "\"";
  b.difficulty_target = std::to_string(t.difficulty_target);
  b.vporam_params_id = std::to_string(t.vporam_params_id);
  b.vporam_dataset_root = "\"" + t.vporam_dataset_root.to_hex() + "\"";
  b.transactions = "[\"" + pool_test::tx_hex(t.transactions.at(0)) + "\"]";
  return b.text();
}

// Captured log lines, for the events the tests look for.
struct LogCapture {
  // Debug level lets the session's debug events reach the sink. The sink appends under the mutex
  // because lines may come from the blocking pool's threads as well as from the io thread.
  LogCapture() {
    support_io::log::set_filter("debug");
    support_io::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  // Restores the default sink and the info filter, so one fixture's capture ends with it and does
  // not carry into the next case of a looping test.
  ~LogCapture() {
    support_io::log::reset_sink();
    support_io::log::set_filter("info");
  }
  // Counts the lines that contain the text anywhere. Tests compare exact counts, so a second
  // matching event fails them.
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The scripted miner: one line out, one line in, each read bounded in time.
class Miner {
 public:
  // Line: a whole line arrived. Closed: the read failed, as on end of stream when the pool drops
  // the connection. Silent: the time limit ran out first.
  enum class Status { Line, Closed, Silent };
  struct Read {
    Status status;
    std::string line;
  };

  explicit Miner(tcp::socket s) : socket_(std::move(s)) {}

  // The write result is taken as a tuple and then ignored, so writing to a socket the pool has
  // already closed does not throw inside a test body.
  asio::awaitable<void> send_raw(std::string bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> send(std::string line) { co_await send_raw(line + "\n"); }

  // Races the line read against a timer with ||, and the one that finishes first cancels the
  // other. buf_ keeps any bytes past the newline for the next call, since async_read_until may
  // read beyond the delimiter.
  asio::awaitable<Read> read(std::chrono::milliseconds limit = 5000ms) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket_.get_executor(), limit);
    auto r = co_await (asio::async_read_until(socket_, asio::dynamic_buffer(buf_), '\n',
                                              asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return Read{Status::Silent, {}};
    const auto [ec, n] = std::get<0>(r);
    if (ec) co_return Read{Status::Closed, {}};
    // n counts up to and including the newline, so n - 1 drops the newline itself. A CR before it
    // stays in the line.
    std::string line = buf_.substr(0, n - 1);
    buf_.erase(0, n);
    co_return Read{Status::Line, line};
  }
  // The next line as JSON; null when none came.
  asio::awaitable<Json> json(std::chrono::milliseconds limit = 5000ms) {
    const Read r = co_await read(limit);
    if (r.status != Status::Line) co_return Json();
    co_return Json::parse(r.line);
  }
  // Reads until a line with this method (or a reply when method is empty).
  asio::awaitable<Json> until(const std::string& method) {
    for (int i = 0; i < 10; ++i) {
      Json j = co_await json();
      if (j.is_null()) co_return j;
      if (method.empty() ? !j.contains("method") : j.value("method", "") == method) co_return j;
    }
    co_return Json();
  }

 private:
  tcp::socket socket_;
  std::string buf_;
};

// Members are built in declaration order: logs first, so the capture covers everything, and io
// before the node and the acceptor that need it. The acceptor binds port 0 on loopback, so the OS
// picks a free port, and connect() reads it back from local_endpoint.
struct Fixture {
  LogCapture logs;
  corvane::testkit::TempDir dir{"pool-session"};
  asio::io_context io;
  asio::thread_pool blocking{2};
  FakeNode node{io};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<SharedState> state;
  SessionSettings settings;

  // share_target sets both the session's starting target and the validator's. With MAX, any hash
  // passes the share difficulty check.
  explicit Fixture(std::uint64_t share_target = MAX, std::string chain = CHAIN, bool with_template = true) {
    settings.initial_share_target = share_target;
    state = session_test::make_state(dir / "ledger.json", node.url(), blocking.get_executor(), share_target,
                                     std::move(chain), with_template);
  }

  void start() {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  // Each accepted socket gets its own detached handle_connection coroutine over the shared state.
  // The loop ends on the first accept error.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, handle_connection(std::move(socket), state, settings), asio::detached);
    }
  }
  asio::awaitable<Miner> connect() {
    tcp::socket s(io);
    co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_return Miner(std::move(s));
  }
  // Runs a test body on the io_context to its end.
  void run(std::function<asio::awaitable<void>(Fixture&)> body) {
    start();
    pool_test::run(io, [&]() -> asio::awaitable<bool> {
      co_await body(*this);
      co_return true;
    }());
  }
  // Connects, subscribes and authorizes; returns the miner and its extranonce1 text.
  asio::awaitable<std::pair<Miner, std::string>> ready(const std::string& worker = "wallet1.rig") {
    Miner m = co_await connect();
    co_await m.send(R"({"id":1,"method":"mining.subscribe","params":["test-miner"]})");
    const Json sub = co_await m.json();
    const std::string en1 = sub.is_null() ? std::string() : sub["result"][1].get<std::string>();
    co_await m.send(R"({"id":2,"method":"mining.authorize","params":[")" + worker + R"(","x"]})");
    co_await m.until("");                       // true
    co_await m.until("mining.set_difficulty");  // the share target
    co_return std::pair{std::move(m), en1};
  }
};

// Tries nonces 0, 1, 2 and so on with a fixed e2 until want accepts the PoW, with no upper bound.
// With one hash in sixteen under BLOCK_TARGET, the block predicate succeeds after about sixteen
// tries on average. The job must still be in the job cache.
Mined find(const SharedState& state, const std::string& job_id, E2 e2, const std::function<bool(const Hash&)>& want) {
  const auto job = state.job_cache->get(job_id).job;
  for (std::uint64_t n = 0;; ++n) {
    Mined m = mine(*job, e2, n);
    if (want(m.pow)) return m;
  }
}
// GCC mishandles array members in braced temporaries inside coroutines:
// these helpers build them outside.
E2 e2_of(std::uint8_t b) { return E2{b, b, b, b}; }
// Leaves mix and pow as Mined's defaults. Used where the pool rejects the share before checking
// them, as for a job that is no longer cached.
Mined unmined(const std::string& job_id, std::uint8_t b) {
  Mined m;
  m.job_id = job_id;
  m.e2 = e2_of(b);
  m.nonce = 1;
  return m;
}
// Both predicates rest on hash_meets_target against the same target, so every hash is exactly one
// of block or not_block.
bool not_block(const Hash& pow) { return !consensus::hash_meets_target(pow, BLOCK_TARGET); }
bool block(const Hash& pow) { return consensus::hash_meets_target(pow, BLOCK_TARGET); }

// Sixteen lowercase hex digits, zero-padded, for the submit nonce field. For example, 1 becomes
// 0000000000000001.
std::string hex8(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}
// The fields go in the order worker, job id, e2 hex, time, nonce, final mix. The time is fixed at
// 6553f164 to match mine. When mix_hex is nonempty, it replaces the share's own mix.
std::string submit_line(int id, const std::string& worker, const Mined& m, std::string mix_hex = {}) {
  if (mix_hex.empty()) mix_hex = m.mix.to_hex();
  return R"({"id":)" + std::to_string(id) + R"(,"method":"mining.submit","params":[")" + worker + R"(",")" + m.job_id +
         R"(",")" + support::to_hex(m.e2) + R"(","6553f164",")" + hex8(m.nonce) + R"(",")" + mix_hex + "\"]}";
}
// A notify's params[0] is its job id.
std::string job_id_of(const Json& notify) { return notify["params"][0].get<std::string>(); }

// --- Wire ------------------------------------------------------------------

TEST(PoolSession, WireExampleSubscribeAuthorizeDifficultyNotify) {
  // The share target of 1'000'000 shows up in set_difficulty as the same raw number, so the
  // difficulty on the wire is the target value itself.
  Fixture f(1'000'000);
  f.run([](Fixture& f) -> asio::awaitable<void> {
    Miner m = co_await f.connect();
    co_await m.send(R"({"id":1,"method":"mining.subscribe","params":["test-miner/1.0"]})");
    const auto sub = co_await m.read();
    const std::string en1 = Json::parse(sub.line)["result"][1].get<std::string>();
    // The subscribe result holds the subscription pair ["mining.notify", "alpha_" + extranonce1],
    // then the extranonce1, the extranonce2 size 4, and the chain identity object.
    EXPECT_EQ(sub.line, R"({"id":1,"result":[[["mining.notify","alpha_)" + en1 + R"("]],")" + en1 +
                            R"(",4,{"chain_id":"corvane-testnet","genesis_hash":")" + GENESIS +
                            R"(","network_profile":")" + f.state->network_profile + R"(","stratum_profile":")" +
                            f.state->stratum_profile + R"("}],"error":null})");
    co_await m.send(R"({"id":2,"method":"mining.authorize","params":["wallet1.rig.a","x"]})");
    const auto authorized = co_await m.read();
    EXPECT_EQ(authorized.line, R"({"id":2,"result":true,"error":null})");
    const auto difficulty = co_await m.read();
    EXPECT_EQ(difficulty.line, R"({"id":null,"method":"mining.set_difficulty","params":[1000000]})");
    const Json notify = Json::parse((co_await m.read()).line);
    EXPECT_EQ(notify["method"], "mining.notify");
    // The job id is the height as sixteen hex digits (100 is 0x64) followed by extranonce1, so
    // each connection gets its own id for the same template.
    EXPECT_EQ(job_id_of(notify), "0000000000000064" + en1);
    // params[1] is the parent hash, which is make_template's tip byte 0xaa repeated.
    EXPECT_EQ(notify["params"][1], std::string(64, 'a'));
    EXPECT_EQ(notify["params"].size(), 18u);
    EXPECT_EQ(notify["params"][8], true);
    EXPECT_EQ(notify["params"][14], CHAIN);
    // The registry splits the name at its first dot.
    const auto entries = f.state->registry.read()->get_by_wallet("wallet1");
    EXPECT_EQ(entries.size(), 1u);
    if (!entries.empty()) {
      EXPECT_EQ(entries[0].worker, "rig.a");
    }
  });
}

// Each bad request gets its id 5 echoed back with a [code, text, null] error. The next request is
// then read on the same socket, which shows that the connection survived.
TEST(PoolSession, ErrorCodesKeepTheConnection) {
  Fixture f(MAX);
  f.run([](Fixture& f) -> asio::awaitable<void> {
    Miner m = co_await f.connect();
    const std::string long_name(129, 'w');
    // Before authorization.
    for (const auto& [line, code, text] : std::vector<std::tuple<std::string, int, std::string>>{
             {R"({"id":5,"method":"mining.nothing","params":[]})", 20, "unknown method"},
             {R"({"id":5,"method":"mining.submit","params":["a","b","c","d","e","f"]})", 24, "not authorized"},
             {R"({"id":5,"method":"mining.subscribe","params":{}})", 20, "invalid subscribe params"},
             {R"({"id":5,"method":"mining.authorize","params":[")" + long_name + R"("]})", 20, "invalid worker name"},
         }) {
      co_await m.send(line);
      const Json r = co_await m.json();
      EXPECT_EQ(r["id"], 5) << line;
      EXPECT_EQ(r["error"], Json::array({code, text, nullptr})) << line;
    }
    // None of the failed requests registered a wallet.
    EXPECT_EQ(f.state->registry.read()->wallet_count(), 0u);

    // An authorize with only the worker name and no password is accepted.
    co_await m.send(R"({"id":2,"method":"mining.authorize","params":["wallet1.rig"]})");
    co_await m.until("");
    const Json notify = co_await m.until("mining.notify");
    const std::string job = job_id_of(notify);
    const std::string mix(64, '0');
    auto submit = [&](std::string worker, std::string job_id, std::string e2, std::string time, std::string nonce,
                      std::string final_mix) {
      return R"({"id":7,"method":"mining.submit","params":[")" + worker + R"(",")" + job_id + R"(",")" + e2 + R"(",")" +
             time + R"(",")" + nonce + R"(",")" + final_mix + "\"]}";
    };
    // Mined before the table is built, so the share is valid for this job. The MAX share target
    // lets any hash that is not a block pass.
    const Mined good = find(*f.state, job, e2_of(3), not_block);
    for (const auto& [line, code, text] : std::vector<std::tuple<std::string, int, std::string>>{
             {R"({"id":7,"method":"mining.submit","params":["w","j","00000000","0","0"]})", 20, "invalid submit params"},
             {R"({"id":7,"method":"mining.submit","params":["w","j","00000000","0","0",5]})", 20, "invalid submit params"},
             {submit(long_name, job, "00000000", "0", "0", mix), 20, "invalid worker name"},
             {submit("w", job, "0000000", "0", "0", mix), 20, "hex decode: Odd number of digits"},
             {submit("w", job, "000000000z", "0", "0", mix), 20, "hex decode: Invalid character 'z' at position 9"},
             {submit("w", job, "0000000000", "0", "0", mix), 20, "expected 4 bytes"},
             {submit("w", job, "00000000", "0x1", "0", mix), 20, "u32 hex: invalid digit found in string"},
             {submit("w", job, "00000000", "", "0", mix), 20, "u32 hex: cannot parse integer from empty string"},
             {submit("w", job, "00000000", "100000000", "0", mix), 20, "u32 hex: number too large to fit in target type"},
             {submit("w", job, "00000000", "0", "-1", mix), 20, "u64 hex: invalid digit found in string"},
             {submit("w", job, "00000000", "0", "0", "00"), 20, "expected 32 bytes"},
             {submit("w", "nope", "00000000", "+FF", "0", mix), 21, "job not found"},
             {submit("w", job, "01020304", "0", "0", mix), 20, "vporam_final_mix mismatch"},
             {submit_line(7, "wallet1.rig", good), 0, ""},
             {submit_line(7, "wallet1.rig", good), 22, "duplicate share"},
         }) {
      co_await m.send(line);
      // until("") skips the set_difficulty push that an accepted share can trigger ahead of its
      // reply.
      const Json r = co_await m.until("");
      // Code 0 marks the one valid submit. Because it is sent twice, its second copy has to come
      // back as a duplicate.
      if (code == 0) {
        EXPECT_EQ(r["result"], true) << line;
        EXPECT_TRUE(r["error"].is_null()) << line;
      } else {
        EXPECT_EQ(r["error"], Json::array({code, text, nullptr})) << line;
      }
    }
  });
}

// A share target of 2^60 equals BLOCK_TARGET, so the not_block hashes are exactly those that fail
// the share target.
TEST(PoolSession, LowDifficultyAndStaleShares) {
  // A share target of 2^60: the search below finds hashes above it quickly.
  Fixture f(std::uint64_t{1} << 60);
  f.run([](Fixture& f) -> asio::awaitable<void> {
    auto session = co_await f.ready();
    Miner& m = session.first;
    const std::string en1 = session.second;
    const std::string job = job_id_of(co_await m.until("mining.notify"));
    const Mined high = find(*f.state, job, e2_of(9), not_block);
    co_await m.send(submit_line(3, "wallet1.rig", high));
    const auto low = co_await m.json();
    EXPECT_EQ(low["error"], Json::array({23, "low difficulty", nullptr}));

    // A new tip clears the jobs: the old job's shares are stale.
    co_await publish_template_update(*f.state, make_template(101, 0xbb), "test");
    // Height 101 gives the job id prefix 0000000000000065, since 0x65 is 101.
    const Json next = co_await m.until("mining.notify");
    EXPECT_EQ(job_id_of(next), "0000000000000065" + en1);
    // The old job was cleared, so this share is rejected without its mix or pow being used.
    co_await m.send(submit_line(4, "wallet1.rig", unmined(job, 7)));
    const auto stale = co_await m.json();
    EXPECT_EQ(stale["error"], Json::array({21, "stale share", nullptr}));
    const auto entry = f.state->registry.read()->get_by_wallet("wallet1");
    // The low-difficulty and the stale rejection both count against the worker. The ternary keeps
    // the check off an empty result.
    EXPECT_EQ(entry.size() == 1 ? entry[0].rejected : 0u, 2u);
  });
}

TEST(PoolSession, LineLimits) {
  struct Case {
    std::string name;
    std::string bytes;
    bool answered;  // a reply, and the connection stays
  };
  // An unknown method padded to exactly the line cap.
  std::string at_cap = R"({"id":1,"method":"x","params":[],"pad":")";
  // The padding fills whatever is left after the prefix and the closing two characters, so at_cap
  // ends up exactly MAX_LINE_BYTES long.
  at_cap += std::string(MAX_LINE_BYTES - at_cap.size() - 2, 'p') + "\"}";
  // The first case adds CR LF and is still answered, so the CR is not counted against the cap. The
  // second adds a space before the LF and is dropped as too large.
  const std::vector<Case> cases{
      {"65536 bytes", at_cap + "\r\n", true},
      {"65537 bytes", at_cap + " \n", false},
      {"no line feed past the cap", std::string(MAX_LINE_BYTES + 10, 'a'), false},
      {"blank line", "\n", false},
      {"not JSON", "hello\n", false},
      {"not UTF-8", "{\"id\":1,\"method\":\"\xff\",\"params\":[]}\n", false},
  };
  for (const Case& c : cases) {
    // A fresh Fixture for each case, so the log count checked below belongs to that case alone.
    Fixture f;
    f.run([&](Fixture& f) -> asio::awaitable<void> {
      Miner m = co_await f.connect();
      co_await m.send_raw(c.bytes);
      const auto r = co_await m.read();
      if (c.answered) {
        EXPECT_EQ(r.status, Miner::Status::Line) << c.name;
        EXPECT_EQ(Json::parse(r.line)["error"][1], "unknown method") << c.name;
      } else {
        EXPECT_EQ(r.status, Miner::Status::Closed) << c.name;
      }
    });
    // Only the two over-cap cases log the too-large message. The other closed cases end for other
    // reasons.
    EXPECT_EQ(f.logs.count("message too large, dropping connection"), c.name.find("past") != std::string::npos ||
                                                                              c.name == "65537 bytes"
                                                                          ? 1u
                                                                          : 0u)
        << c.name;
  }
}

TEST(PoolSession, NoPushBeforeAuthorizeAndFirstJobAfterTheFirstTemplate) {
  // No startup template and a share target of 1000, so the first job can only come from a later
  // publication.
  Fixture f(1000, CHAIN, /*with_template=*/false);
  f.run([](Fixture& f) -> asio::awaitable<void> {
    // idle connects but never subscribes. It is checked at the end, after a template was
    // published, to show that pushes skip connections that are not authorized.
    Miner idle = co_await f.connect();
    auto session = co_await f.ready();
    Miner& m = session.first;
    const std::string en1 = session.second;
    // No template yet: the share target only.
    const auto before_template = co_await m.read(300ms);
    EXPECT_EQ(before_template.status, Miner::Status::Silent);
    co_await publish_template_update(*f.state, make_template(100, 0xaa), "test");
    // Publishing hands the first job to the session that is already authorized.
    const Json notify = co_await m.json(3000ms);
    EXPECT_EQ(notify.value("method", ""), "mining.notify");
    // A connection that never authorized gets nothing pushed.
    const auto unauthorized = co_await idle.read(300ms);
    EXPECT_EQ(unauthorized.status, Miner::Status::Silent);
  });
}

// --- Shares and accounting -------------------------------------------------

TEST(PoolSession, ValidShareCreditedAndInvalidationResendsTheSameJob) {
  Fixture f(MAX);
  f.run([](Fixture& f) -> asio::awaitable<void> {
    auto session = co_await f.ready("wallet1.rig");
    Miner& m = session.first;
    const std::string en1 = session.second;
    const std::string job = job_id_of(co_await m.until("mining.notify"));
    const Mined share = find(*f.state, job, e2_of(1), not_block);
    co_await m.send(submit_line(3, "wallet1.rig.x", share));
    // A first share this fast halves the target, clamped to ten block targets,
    // and the new target is pushed before the answer.
    const Json pushed = co_await m.json();
    EXPECT_EQ(pushed["method"], "mining.set_difficulty");
    EXPECT_EQ(pushed["params"][0], BLOCK_TARGET * 10);
    const Json answer = co_await m.json();
    EXPECT_EQ(answer["result"], true);
    {
      // Scoped so the read handle on the window is released before the test awaits again.
      const auto window = f.state->pplns.read();
      EXPECT_EQ(window->size(), 1u);
      if (window->size() == 1) {
        EXPECT_EQ(window->window()[0].worker_name, "wallet1.rig.x");   // as submitted
        EXPECT_EQ(window->window()[0].share_difficulty_target, MAX);  // before the adjustment
      }
    }
    EXPECT_EQ(f.state->registry.read()->get_by_wallet("wallet1").at(0).accepted, 0u);  // worker "rig.x" has no entry

    // invalidate_current_jobs moves template_seq on by one and sends work again. The template is
    // unchanged, so the job id (height plus extranonce1) comes out the same.
    const auto seq = f.state->template_seq.current();
    invalidate_current_jobs(*f.state, 100, "test");
    EXPECT_EQ(f.state->template_seq.current(), seq + 1);
    const Json again = co_await m.until("mining.notify");
    EXPECT_EQ(job_id_of(again), job);
    EXPECT_EQ(f.state->job_cache->len(), 1u);  // cached again under the same id
    // Sent under a different worker name than the first time, the same share is still a duplicate,
    // so duplicate detection does not depend on the worker field.
    co_await m.send(submit_line(4, "wallet1.rig", share));
    const auto resubmitted = co_await m.until("");
    EXPECT_EQ(resubmitted["error"], Json::array({22, "duplicate share", nullptr}));
  });
  // Checked after run returns, when the sessions have finished logging.
  EXPECT_EQ(f.logs.count("current pool jobs invalidated"), 1u);
}

TEST(PoolSession, PublicationRefusalsAndUnchangedTip) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    auto session = co_await f.ready();
    Miner& m = session.first;
    const std::string en1 = session.second;
    co_await m.until("mining.notify");
    const auto seq = f.state->template_seq.current();
    // Same height and tip as the startup template, so nothing is new and the call returns false.
    const auto same_tip = co_await publish_template_update(*f.state, make_template(100, 0xaa), "same");
    EXPECT_FALSE(same_tip);
    // Params id 7 has no cached dataset. The job cache is empty after this refusal.
    const auto unknown_set = co_await publish_template_update(*f.state, make_template(101, 0xbb, 7), "bad set");
    EXPECT_FALSE(unknown_set);
    EXPECT_EQ(f.state->job_cache->len(), 0u);
    auto wrong_root = make_template(101, 0xbb);
    // Flipping one bit of the root makes the pool's computed root disagree with the template's.
    wrong_root.vporam_dataset_root.bytes[0] ^= 1;
    const auto wrong_root_published = co_await publish_template_update(*f.state, wrong_root, "bad root");
    EXPECT_FALSE(wrong_root_published);
    // Neither refusal moved template_seq or the height snapshot.
    EXPECT_EQ(f.state->template_seq.current(), seq);
    EXPECT_EQ(f.state->height_snapshot(), 100u);
    const auto published = co_await publish_template_update(*f.state, make_template(101, 0xbb), "good");
    EXPECT_TRUE(published);
    EXPECT_EQ(f.state->template_seq.current(), seq + 1);
    EXPECT_EQ(f.state->height_snapshot(), 101u);
  });
  // Each of the four outcomes logs its own message exactly once.
  EXPECT_EQ(f.logs.count("unchanged template not republished"), 1u);
  EXPECT_EQ(f.logs.count("template advanced with unknown vporam_params_id; not publishing"), 1u);
  EXPECT_EQ(f.logs.count("computed VPoRAM dataset root differs from node template; not publishing"), 1u);
  EXPECT_EQ(f.logs.count("template published, seq incremented"), 1u);
}

// --- Found blocks ----------------------------------------------------------

struct BlockCase {
  std::string name;
  std::vector<FakeReply> replies;
  // Replaces the pending-block directory with a regular file, so journal writes fail.
  bool break_journal = false;
  Json answer_error;  // null: true
  // How many submit_block POSTs the fake node should see.
  std::size_t posts = 1;
  std::vector<std::string> left;  // extensions of the journal files left behind
  // How many ledger credits are expected afterwards.
  std::size_t credits = 0;
};

TEST(PoolSession, FoundBlockByVerdict) {
  // Only accepted_new credits the block. Every other verdict answers the miner stale or
  // node-failed. A block that can't be journaled is never posted, and a transport failure leaves
  // both .credit and .pending behind.
  const std::vector<BlockCase> cases{
      {"accepted_new", {FakeReply::json(200, R"({"accepted":true,"outcome":"accepted_new","reason":null})")}, false,
       Json(), 1, {}, 1},
      {"already_known", {FakeReply::json(200, R"({"accepted":false,"outcome":"already_known","reason":null})")},
       false, Json::array({21, "stale share", nullptr}), 1, {}, 0},
      {"rejected_competing",
       {FakeReply::json(200, R"({"accepted":false,"outcome":"rejected_competing","reason":null})")}, false,
       Json::array({21, "stale share", nullptr}), 1, {}, 0},
      {"rejected_invalid", {FakeReply::json(200, R"({"accepted":false,"outcome":"rejected_invalid","reason":"bad"})")},
       false, Json::array({21, "stale share", nullptr}), 1, {".fatal"}, 0},
      {"transport error", {FakeReply::json(503, R"({"error":"busy"})")}, false,
       Json::array({20, "node submit failed", nullptr}), 1, {".credit", ".pending"}, 0},
      {"journal not writable", {FakeReply::json(200, R"({"accepted":true,"outcome":"accepted_new"})")}, true,
       Json::array({20, "pool internal error: disk failure", nullptr}), 0, {}, 0},
  };
  for (const BlockCase& c : cases) {
    Fixture f(MAX);
    f.node.route("POST", "/v1/mining/submit_block", c.replies);
    // Serves a height-101 template for the refresh that follows an accepted block.
    f.node.route("GET", "/v1/mining/template", FakeReply::json(200, template_json(make_template(101, 0xbb))));
    const fs::path journal = f.state->pending_blocks->dir();
    if (c.break_journal) {
      // Removes the journal directory and writes a regular file at its path.
      fs::remove_all(journal);
      std::ofstream(journal) << "not a directory";
    }
    f.run([&](Fixture& f) -> asio::awaitable<void> {
      auto session = co_await f.ready();
      Miner& m = session.first;
      const std::string en1 = session.second;
      const std::string job = job_id_of(co_await m.until("mining.notify"));
      // A hash under BLOCK_TARGET, which the MAX share target also accepts.
      const Mined win = find(*f.state, job, e2_of(5), block);
      co_await m.send(submit_line(9, "wallet1.rig", win));
      const Json answer = co_await m.until("");
      if (c.answer_error.is_null()) {
        EXPECT_EQ(answer["result"], true) << c.name;
      } else {
        EXPECT_EQ(answer["error"], c.answer_error) << c.name;
      }
      // Accepted: the next template's job; otherwise the same job again.
      if (c.posts == 1) {
        const Json next = co_await m.until("mining.notify");
        // In the table, c.credits is 1 only for accepted_new, so it also serves as the accepted
        // flag.
        EXPECT_EQ(job_id_of(next), c.credits == 1 ? "0000000000000065" + en1 : job) << c.name;
      }
      // The finder's share is in the window whatever the verdict.
      EXPECT_EQ(f.state->pplns.read()->size(), 1u) << c.name;
    });
    // The fake node counts requests by path.
    EXPECT_EQ(f.node.count("/v1/mining/submit_block"), c.posts) << c.name;
    std::vector<std::string> files;
    if (!c.break_journal) {
      // Only the sorted file extensions are compared, not the file names.
      for (const auto& e : fs::directory_iterator(journal)) files.push_back(e.path().extension().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.left) << c.name;
    const auto ledger = f.state->ledger.read();
    EXPECT_EQ(ledger->credits.size(), c.credits) << c.name;
    if (c.credits == 1) {
      // The credit records the height the block was mined at, 100, not the refreshed template's
      // 101.
      EXPECT_EQ(ledger->credits[0].height, 100u);
      EXPECT_EQ(ledger->credits[0].status, BlockCreditStatus(credit_status::Immature{100}));
      EXPECT_TRUE(fs::exists(f.dir / "ledger.json"));
      EXPECT_EQ(f.state->payout_history.read()->entries().size(), 1u);
      EXPECT_EQ(f.logs.count("template refreshed immediately after AcceptedNew"), 1u);
    }
  }
}

// Submit lines of the first two blocks of a job.
std::pair<std::string, std::string> two_block_submits(const SharedState& state, const std::string& job) {
  int blocks = 0;
  const auto second_block = [&blocks](const Hash& pow) { return block(pow) && ++blocks == 2; };
  return {submit_line(9, "wallet1.rig", find(state, job, e2_of(6), block)),
          submit_line(10, "wallet1.rig", find(state, job, e2_of(6), second_block))};
}

// The submit line of a job's first block.
std::string block_submit(const SharedState& state, const std::string& job, const std::string& worker) {
  // Always uses e2 6. Different connections still get different blocks because their extranonce1,
  // and so their job and coinbase, differ.
  return submit_line(9, worker, find(state, job, e2_of(6), block));
}

// Until the refreshed job reaches them, miners find more blocks on the
// parent the pool has just extended; posting them would only crowd the
// node's side store with the pool's own competitors.
TEST(PoolSession, BlockOnAnAlreadyExtendedParentIsNotPosted) {
  Fixture f(MAX);
  f.node.route("POST", "/v1/mining/submit_block",
               FakeReply::json(200, R"({"accepted":true,"outcome":"accepted_new","reason":null})"));
  // No refreshed template: the job stays the one just won.
  f.node.route("GET", "/v1/mining/template", FakeReply::json(503, R"({"error":"busy"})"));
  const Json stale = Json::array({21, "stale share", nullptr});
  f.run([&stale](Fixture& f) -> asio::awaitable<void> {
    auto session = co_await f.ready();
    Miner& m = session.first;
    const std::string job = job_id_of(co_await m.until("mining.notify"));
    const auto lines = two_block_submits(*f.state, job);
    const std::string& first = lines.first;
    const std::string& second = lines.second;
    co_await m.send(first);
    EXPECT_EQ((co_await m.until(""))["result"], true);
    co_await m.send(second);
    // The second block is on the parent the first one extended, so the pool answers stale without
    // posting it.
    EXPECT_EQ((co_await m.until(""))["error"], stale);
  });
  EXPECT_EQ(f.node.count("/v1/mining/submit_block"), 1u);
  // With the block accepted and the ledger saved, the journal keeps no file for it.
  EXPECT_TRUE(fs::is_empty(f.state->pending_blocks->dir()));
  EXPECT_EQ(f.state->ledger.read()->credits.size(), 1u);
  // Both shares count for the window.
  EXPECT_EQ(f.state->pplns.read()->size(), 2u);
}

// While one connection's block is with the node, another's block on the
// same parent waits for nothing: it is answered at once and never posted.
TEST(PoolSession, OneBlockPerParentIsPostedAtATime) {
  Fixture f(MAX);
  const std::string accepted = R"({"accepted":true,"outcome":"accepted_new","reason":null})";
  f.node.route("POST", "/v1/mining/submit_block",
               {FakeReply::json(200, accepted).after(std::chrono::milliseconds(800)), FakeReply::json(200, accepted)});
  f.node.route("GET", "/v1/mining/template", FakeReply::json(503, R"({"error":"busy"})"));
  const Json stale = Json::array({21, "stale share", nullptr});
  f.run([&stale](Fixture& f) -> asio::awaitable<void> {
    auto one = co_await f.ready("wallet1.rig");
    auto two = co_await f.ready("wallet2.rig");
    const std::string first = block_submit(*f.state, job_id_of(co_await one.first.until("mining.notify")), "wallet1.rig");
    const std::string second = block_submit(*f.state, job_id_of(co_await two.first.until("mining.notify")), "wallet2.rig");
    co_await one.first.send(first);
    co_await asio::steady_timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200))
        .async_wait(asio::use_awaitable);
    co_await two.first.send(second);
    // The second miner's reply arrives first, answered stale while the first POST is still
    // pending.
    EXPECT_EQ((co_await two.first.until(""))["error"], stale);
    EXPECT_EQ((co_await one.first.until(""))["result"], true);
  });
  // Only the first block was posted, so the second scripted reply is never used.
  EXPECT_EQ(f.node.count("/v1/mining/submit_block"), 1u);
  EXPECT_EQ(f.state->ledger.read()->credits.size(), 1u);
}

TEST(PoolSession, AcceptedBlockKeepsItsJournalFileWhenTheLedgerCannotBeSaved) {
  Fixture f(MAX);
  f.node.route("POST", "/v1/mining/submit_block",
               FakeReply::json(200, R"({"accepted":true,"outcome":"accepted_new","reason":null})"));
  f.node.route("GET", "/v1/mining/template", FakeReply::json(503, R"({"error":"busy"})"));
  // The ledger's temporary name is taken by a directory: the save fails.
  fs::create_directories(f.dir / "ledger.tmp" / "x");
  f.run([](Fixture& f) -> asio::awaitable<void> {
    auto session = co_await f.ready();
    Miner& m = session.first;
    const std::string en1 = session.second;
    const std::string job = job_id_of(co_await m.until("mining.notify"));
    co_await m.send(submit_line(9, "wallet1.rig", find(*f.state, job, e2_of(6), block)));
    const auto accepted = co_await m.until("");
    EXPECT_EQ(accepted["result"], true);
  });
  std::size_t pending = 0;
  // The .pending file is still there because the ledger save failed.
  for (const auto& e : fs::directory_iterator(f.state->pending_blocks->dir())) pending += e.path().extension() == ".pending";
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(f.logs.count("ledger save failed after AcceptedNew"), 1u);
  // The template route's 503 also makes the immediate refresh fail, which this second log line
  // records.
  EXPECT_EQ(f.logs.count("failed to refresh template immediately after AcceptedNew; poller will retry"), 1u);
}

// --- Connections -----------------------------------------------------------

TEST(PoolSession, ExtranonceValuesAreUniqueAmongLiveSessions) {
  // Starts just below the top of the 32-bit range, so the first three leases are 0xfffffffe,
  // 0xffffffff and then 0.
  ExtranonceAllocator alloc(0xfffffffe);
  std::list<ExtranonceAllocator::Lease> held;
  for (int i = 0; i < 3; ++i) held.push_back(*alloc.acquire());
  EXPECT_EQ(held.back().value(), 0u);  // wraps
  held.pop_front();                    // 0xfffffffe free again
  std::set<std::uint32_t> seen;
  for (auto& l : held) seen.insert(l.value());
  // Each of the four new leases must differ from every value still held. The freed 0xfffffffe may
  // be handed out again.
  for (int i = 0; i < 4; ++i) {
    auto l = *alloc.acquire();
    EXPECT_TRUE(seen.insert(l.value()).second);
    held.push_back(std::move(l));
  }
  // in_use counts the live leases: three acquired, one released and four more, for six.
  EXPECT_EQ(alloc.in_use(), held.size());

  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    std::vector<Miner> miners;
    std::set<std::string> values;
    // The miners are kept in the vector so that no connection, and no lease, ends before the
    // counts are checked.
    for (int i = 0; i < 20; ++i) {
      miners.push_back(co_await f.connect());
      co_await miners.back().send(R"({"id":1,"method":"mining.subscribe","params":[]})");
      values.insert((co_await miners.back().json())["result"][1].get<std::string>());
    }
    EXPECT_EQ(values.size(), 20u);
    EXPECT_EQ(f.state->extranonces.in_use(), 20u);
  });
}

TEST(PoolSession, TimeLimitsAndDeregistration) {
  Fixture f;
  // An unauthorized connection is dropped after 400 ms, an authorized one after 600 ms idle, and
  // the limits are checked every 50 ms.
  f.settings.limits.handshake = 400ms;
  f.settings.limits.idle = 600ms;
  f.settings.limits.tick = 50ms;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    Miner silent = co_await f.connect();
    auto session = co_await f.ready("wallet9.rig");
    Miner& m = session.first;
    const std::string en1 = session.second;
    EXPECT_EQ(f.state->registry.read()->get_by_wallet("wallet9").size(), 1u);
    // silent connected before the other miner authorized, so its handshake limit runs out while
    // ready's exchange finishes.
    const auto silent_end = co_await silent.read(3000ms);
    EXPECT_EQ(silent_end.status, Miner::Status::Closed);  // never authorized
    // The authorized miner outlives the handshake limit, then goes idle.
    Miner::Read r;
    // Drains pushed lines until the pool closes the connection. A Silent result after 3 s also
    // ends the loop and fails the check.
    do r = co_await m.read(3000ms);
    while (r.status == Miner::Status::Line);
    EXPECT_EQ(r.status, Miner::Status::Closed);
    // A short pause lets the session's teardown deregister the worker and release its lease after
    // the close is seen.
    asio::steady_timer pause(f.io, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(f.state->registry.read()->get_by_wallet("wallet9").size(), 0u);
    EXPECT_EQ(f.state->extranonces.in_use(), 0u);
  });
  EXPECT_EQ(f.logs.count("no subscribe and authorize in time, dropping connection"), 1u);
  EXPECT_EQ(f.logs.count("idle connection, dropping"), 1u);
  // Both connections log a disconnect, the unauthorized one included.
  EXPECT_EQ(f.logs.count("worker disconnected"), 2u);
}

// Waits on the io_context (the sessions run meanwhile) until `done` holds or
// `limit` passes.
asio::awaitable<bool> settle(asio::io_context& io, const std::function<bool()>& done,
                             std::chrono::milliseconds limit = 5000ms) {
  // Polls every 20 ms and returns done()'s last value, so the caller sees false if the limit
  // passed first.
  for (auto waited = 0ms; !done() && waited < limit; waited += 20ms) {
    asio::steady_timer pause(io, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return done();
}

TEST(PoolSession, ConnectionsEndingWithLinesQueuedGiveEverythingBack) {
  Fixture f;
  constexpr int GARBAGE = 100;
  constexpr int AUTHORIZED = 20;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    // The reader has lines waiting for the loop when the loop ends: on the
    // unreadable first line, or on a reply the miner no longer takes.
    std::string burst = "garbage\n";
    // Eleven lines go out in one write, so they arrive together, and the {} lines are still queued
    // when the first line ends the session.
    for (int i = 0; i < 10; ++i) burst += "{}\n";
    // Each Miner is destroyed at the end of its iteration, which closes the client side as well.
    for (int i = 0; i < GARBAGE; ++i) {
      Miner m = co_await f.connect();
      co_await m.send_raw(burst);
    }
    std::string requests;
    // Fifty unknown-method requests for each authorized session. The Miner goes out of scope right
    // after sending, so the replies meet a closed socket.
    for (int i = 0; i < 50; ++i) requests += R"({"id":1,"method":"mining.nothing","params":[]})" "\n";
    for (int i = 0; i < AUTHORIZED; ++i) {
      auto session = co_await f.ready("wallet7.rig" + std::to_string(i));
      co_await session.first.send_raw(requests);
    }
    // Every session, garbage or authorized, must release its extranonce. A session stuck on its
    // queued lines would keep in_use above zero.
    EXPECT_TRUE(co_await settle(f.io, [&] { return f.state->extranonces.in_use() == 0; }))
        << f.state->extranonces.in_use() << " sessions never finished";
    EXPECT_EQ(f.state->registry.read()->wallet_count(), 0u);
  });
  // One disconnect line for each connection, 120 in all.
  EXPECT_EQ(f.logs.count("worker disconnected"), std::size_t{GARBAGE + AUTHORIZED});
}

TEST(PoolSession, RegistryEntriesAreBoundedPerConnectionAndRetiredAtItsEnd) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    // w.keep, on another connection, is the entry that has to survive.
    auto other = co_await f.ready("w.keep");
    auto session = co_await f.ready("w.r0");
    Miner& m = session.first;
    auto authorize = [&m](const std::string& name) -> asio::awaitable<void> {
      co_await m.send(R"({"id":3,"method":"mining.authorize","params":[")" + name + R"("]})");
      co_await m.until("mining.notify");
    };
    // Forty names from r0 to r39 on one connection. Only the newest MAX_REGISTERED_NAMES of them
    // stay, and older ones are evicted first.
    for (int i = 1; i < 40; ++i) co_await authorize("w.r" + std::to_string(i));
    for (int i = 0; i < 20; ++i) co_await authorize("w.r39");  // a name held already adds nothing
    std::set<std::string> held;
    for (const auto& e : f.state->registry.read()->get_by_wallet("w")) held.insert(e.worker);
    std::set<std::string> want{"keep"};
    // The newest MAX_REGISTERED_NAMES names plus keep. If the limit were 8, that would be r32 to
    // r39.
    for (int i = 40 - static_cast<int>(MAX_REGISTERED_NAMES); i < 40; ++i) want.insert("r" + std::to_string(i));
    EXPECT_EQ(held, want);
    EXPECT_EQ(f.state->registry.read()->get_by_wallet("w").size(), MAX_REGISTERED_NAMES + 1);

    // Its end retires every entry it made; the other connection's stays.
    { Miner closing = std::move(m); }
    EXPECT_TRUE(co_await settle(f.io, [&] { return f.state->registry.read()->get_by_wallet("w").size() == 1; }));
    const auto left = f.state->registry.read()->get_by_wallet("w");
    EXPECT_TRUE(left.size() == 1 && left[0].worker == "keep");
    (void)other;
  });
}

TEST(PoolSession, PayeeNamesPerConnectionAreBounded) {
  Fixture f(MAX);
  f.run([](Fixture& f) -> asio::awaitable<void> {
    auto session = co_await f.ready("w.a");
    Miner& m = session.first;
    const std::string job = job_id_of(co_await m.until("mining.notify"));
    // A share is one (time, nonce) of the job: each submit takes the next
    // nonce that misses the block target and meets the hardest share target
    // the adjustment can set.
    const auto cached = f.state->job_cache->get(job).job;
    std::uint64_t nonce = 0;
    const auto usable = [](const Hash& pow) {
      return not_block(pow) && consensus::hash_meets_target(pow, 10 * BLOCK_TARGET);
    };
    auto submit = [&](const std::string& worker) -> asio::awaitable<Json> {
      // nonce carries over between calls, so no two submits reuse a (time, nonce) pair and none of
      // them is a duplicate.
      Mined share = mine(*cached, e2_of(1), nonce++);
      while (!usable(share.pow)) share = mine(*cached, e2_of(1), nonce++);
      co_await m.send(submit_line(9, worker, share));
      co_return co_await m.until("");
    };
    // Each new name's first share is accepted until MAX_PAYEE_NAMES names have been paid.
    for (std::size_t i = 0; i < MAX_PAYEE_NAMES; ++i) {
      const Json r = co_await submit("w.p" + std::to_string(i));
      EXPECT_EQ(r["result"], true) << i << " " << r.dump();
    }
    const Json too_many = Json::array({24, "too many worker names on this connection (at most 16)", nullptr});
    EXPECT_EQ((co_await submit("w.one-too-many"))["error"], too_many);
    EXPECT_EQ((co_await submit("w.p0"))["result"], true) << "names already paid keep working";
    std::set<std::string> names;
    for (const auto& r : f.state->pplns.read()->window()) names.insert(r.worker_name);
    EXPECT_EQ(names.size(), MAX_PAYEE_NAMES);
    EXPECT_FALSE(names.contains("w.one-too-many"));

    // Other miners' shares push this connection's out of the window, oldest
    // first: p0 (twice), p1, ... A name counts for as long as one of its
    // shares is in the window.
    const auto others = [&](std::size_t count) {
      auto window = f.state->pplns.write();
      for (std::size_t i = 0; i < count; ++i) window->record_share({"other.rig", 1000, 1});
    };
    // The window now holds 17 shares if MAX_PAYEE_NAMES is 16: p0 to p15 plus p0's second. The
    // rejected name added none. Adding PPLNS_WINDOW_SIZE - held + 1 overfills the window by
    // exactly one, so only the oldest share, p0's first, leaves.
    const std::size_t held = f.state->pplns.read()->size();
    others(PPLNS_WINDOW_SIZE - held + 1);  // p0's first share leaves
    EXPECT_EQ((co_await submit("w.one-too-many"))["error"], too_many) << "p0's second share is still in the window";
    // One more share pushes out p1's only share. The connection then counts 15 names, so a new
    // name fits.
    others(1);  // p1's only share leaves
    EXPECT_EQ((co_await submit("w.rotated"))["result"], true) << "p1 no longer counts";
  });
}

}  // namespace
