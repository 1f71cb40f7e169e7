/*
 * Handles the Stratum requests of one miner connection. Subscribe checks the client's chain
 * profile, authorize records wallet and worker names in the shared registry, and submit parses the
 * hex fields, validates the share on the blocking pool, then updates vardiff and the PPLNS window.
 * A share that is also a block goes through the found-block path: the parent is claimed, the
 * payout is split, the credit and block are journalled, the block is posted to the node, and the
 * node's outcome decides whether the journal files are removed, kept or marked fatal.
 * Per-connection counters and names live in Session, and values shared across connections sit in
 * SharedState behind locks taken inside single statements or blocks that contain no co_await.
 */
#include "pool/session.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "consensus/coinbase.hpp"
#include "crypto/hash.hpp"
#include "pool/jobs.hpp"
#include "pool/ledger_ops.hpp"
#include "pool/publication.hpp"
#include "pool/vardiff.hpp"
#include "serialization/encoding.hpp"
#include "support/debug.hpp"
#include "support/hex.hpp"
#include "support_io/clock.hpp"
#include "support_io/log.hpp"

namespace corvane::pool {

namespace asio = boost::asio;
namespace log = support_io::log;
using stratum::CODE_BAD_REQUEST;
using stratum::CODE_DUPLICATE;
using stratum::CODE_JOB_GONE;
using stratum::CODE_LOW_DIFFICULTY;
using stratum::CODE_NOT_PERMITTED;
using stratum::Json;
using stratum::RawRequest;
using stratum::StratumResponse;
using support::err;

namespace {

constexpr const char* TARGET = "pool::session";
// Length of both the share summary window and the low-difficulty warning window. A window closes
// only at the first event after at least 30 seconds have passed, so it can run longer than that.
constexpr std::uint64_t WINDOW_SECS = 30;

// Both helpers saturate: since(5, 10) is 0 if the clock stepped back, and inc leaves UINT64_MAX
// unchanged.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }
std::uint64_t inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

// Runs `f` on the blocking pool and resumes the caller with its result.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> call_wrapped(F f) {
  // `f` runs synchronously inside this coroutine, so it executes on whichever executor co_spawn
  // started the coroutine on.
  std::optional<std::invoke_result_t<F&>> out;
  out.emplace(f());
  co_return out;
}
template <class F>
asio::awaitable<void> call_void(F f) {
  f();
  co_return;
}

// Runs a copy of `f` on the blocking pool; the caller co_awaits the result
// (wrapped in an optional, which a spawn's completion needs) or the rethrown
// failure of the task. `f` is taken by reference and copied here, outside
// the caller's co_await expression: GCC mishandles class-type temporaries
// that live across a suspension.
template <class F>
auto on_blocking(SharedState& state, F& f) {
  // The void case needs its own path because an optional of void cannot be formed.
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    return asio::co_spawn(state.blocking, call_void(f), asio::use_awaitable);
  } else {
    return asio::co_spawn(state.blocking, call_wrapped(f), asio::use_awaitable);
  }
}

// Digits read left to right: the first bad digit or the first overflow
// decides, as miners' own tooling reports it.
template <class T>
support::Result<T, std::string> parse_hex_number(std::string_view text, const char* prefix) {
  // An empty string is an error, and one leading '+' is accepted, but '+' alone, '-', "0x" and
  // spaces all fail as invalid digits. Leading zeros never overflow. For u32, "100000000" fails at
  // its ninth digit, since 0x10000000 exceeds MAX/16, while "ffffffff" gives 0xFFFFFFFF.
  if (text.empty()) return err(std::string(prefix) + "cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return err(std::string(prefix) + "invalid digit found in string");
  constexpr T MAX = std::numeric_limits<T>::max();
  T value = 0;
  for (const char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return err(std::string(prefix) + "invalid digit found in string");
    const auto digit = static_cast<T>(d);
    // The first test keeps `value * 16` from wrapping: once value is at most MAX/16, value*16 is
    // at most MAX-15.
    if (value > MAX / 16 || value * 16 > MAX - digit) {
      return err(std::string(prefix) + "number too large to fit in target type");
    }
    value = static_cast<T>(value * 16 + digit);
  }
  return value;
}

template <std::size_t N>
support::Result<std::array<std::uint8_t, N>, std::string> parse_fixed_hex(std::string_view text) {
  // Odd length or bad characters fail in the decode step, while valid hex of the wrong length
  // fails with "expected N bytes".
  auto bytes = support::from_hex_described(text);
  if (!bytes) return err("hex decode: " + bytes.error());
  if (bytes->size() != N) return err("expected " + std::to_string(N) + " bytes");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

namespace submit_fields {

support::Result<std::array<std::uint8_t, 4>, std::string> parse_4_bytes_hex(std::string_view text) {
  return parse_fixed_hex<4>(text);
}

support::Result<Hash, std::string> parse_hash_hex(std::string_view text) {
  auto bytes = parse_fixed_hex<32>(text);
  if (!bytes) return err(bytes.error());
  Hash h;
  h.bytes = *bytes;
  return h;
}

support::Result<std::uint32_t, std::string> parse_u32_hex(std::string_view text) {
  return parse_hex_number<std::uint32_t>(text, "u32 hex: ");
}

support::Result<std::uint64_t, std::string> parse_u64_hex(std::string_view text) {
  return parse_hex_number<std::uint64_t>(text, "u64 hex: ");
}

}  // namespace submit_fields

std::uint64_t now_secs() { return support_io::unix_now_secs(); }

// The last-share time and both window starts begin at creation, so the first share's interval is
// measured from when the session was made.
Session Session::create(std::string peer, std::uint32_t extranonce1, std::uint64_t share_target) {
  Session s;
  s.peer = std::move(peer);
  s.share_target = share_target;
  s.extranonce1 = extranonce1;
  s.last_share_at = now_secs();
  s.low_difficulty_window_start = now_secs();
  s.summary_window_start = now_secs();
  return s;
}

// The least significant byte is written first, two lowercase digits per byte: 0x12345678 gives
// "78563412".
std::string extranonce1_text(std::uint32_t extranonce1) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(8, '0');
  for (std::size_t i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(extranonce1 >> (8 * i));
    out[2 * i] = DIGITS[byte >> 4];
    out[2 * i + 1] = DIGITS[byte & 0xf];
  }
  return out;
}

// The height becomes 16 zero-padded lowercase hex digits, most significant first, followed by the
// 8-character extranonce1 text. Height 255 with extranonce1 1 gives "00000000000000ff01000000".
// The id depends only on these two values.
std::string job_id_for(std::uint64_t height, std::uint32_t extranonce1) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0 && height != 0; --i, height >>= 4) out[static_cast<std::size_t>(i)] = DIGITS[height & 0xf];
  return out + extranonce1_text(extranonce1);
}

// Returns false without logging when the write fails.
asio::awaitable<bool> send_set_difficulty(const LineWriter& writer, const Session& session,
                                          std::uint64_t share_target) {
  const std::string line = stratum::SetDifficulty{share_target}.to_json();
  if (!co_await writer(line)) co_return false;
  CORVANE_LOG_INFO(TARGET, "mining.set_difficulty sent", log::kv("peer", session.peer),
                   log::kv("share_target", share_target));
  co_return true;
}

// Returns nullopt, sending nothing, while there is no template. The job is stored in the cache
// before the write, so a submit can still find it if the write fails. The result is the height and
// parent of the template the job was built from.
asio::awaitable<std::optional<std::pair<std::uint64_t, Hash>>> send_current_job(const LineWriter& writer,
                                                                                const Session& session,
                                                                                SharedState& state) {
  const auto work = state.template_snapshot();
  if (!work) co_return std::nullopt;
  const std::uint64_t height = work->tmpl.height;
  const Hash prev_hash = work->tmpl.prev_hash;
  std::string job_id = job_id_for(height, session.extranonce1);
  const auto job = state.job_cache->insert(build_job_template(job_id, work, session.extranonce1, state.payout_script));
  const Json params = build_profiled_notify_params(*job, true, state.chain_id, state.network_profile,
                                                   state.genesis_hash, state.stratum_profile);
  // A failed write ends the session at its next read or write; the job
  // counts as sent.
  const std::string line = stratum::notify_json(params);
  if (co_await writer(line)) {
    CORVANE_LOG_INFO(TARGET, "mining.notify sent", log::kv("peer", session.peer), log::kv("height", height),
                     log::kv("job_id", job_id));
  }
  co_return std::pair{height, prev_hash};
}

// All four profile fields must equal the pool's, and a field the client left out never matches.
// Only on STRICT_CHAIN_ID does a mismatch refuse the subscription. On other chains the session is
// still marked verified.
StratumResponse handle_subscribe(const RawRequest& request, Session& session, const SharedState& state) {
  const auto params = stratum::parse_subscribe_params(request.params);
  if (!params) return StratumResponse::err(request, CODE_BAD_REQUEST, "invalid subscribe params");
  const bool matches = params->chain_id == state.chain_id && params->network_profile == state.network_profile &&
                       params->stratum_profile == state.stratum_profile &&
                       params->genesis_hash == state.genesis_hash;
  if (!matches && state.chain_id == STRICT_CHAIN_ID) {
    CORVANE_LOG_WARN(TARGET, "mining.subscribe rejected: incompatible Stratum profile", log::kv("peer", session.peer),
                     log::kv("agent", params->agent.value_or("")), log::kv("expected_chain_id", state.chain_id),
                     log::kv("got_chain_id", params->chain_id.value_or("")),
                     log::kv("expected_network_profile", state.network_profile),
                     log::kv("got_network_profile", params->network_profile.value_or("")));
    return StratumResponse::err(request, CODE_NOT_PERMITTED, "incompatible stratum profile");
  }
  session.profile_verified = true;
  const std::string en1 = extranonce1_text(session.extranonce1);
  Json profile = Json::object();
  profile["chain_id"] = state.chain_id;
  profile["genesis_hash"] = state.genesis_hash;
  profile["network_profile"] = state.network_profile;
  profile["stratum_profile"] = state.stratum_profile;
  Json result = Json::array();
  // The result is [[["mining.notify", pool_name + "_" + extranonce1]], extranonce1,
  // EXTRANONCE2_LEN, profile object].
  result.push_back(Json::array({Json::array({"mining.notify", state.pool_name + "_" + en1})}));
  result.push_back(en1);
  result.push_back(EXTRANONCE2_LEN);
  result.push_back(std::move(profile));
  return StratumResponse::ok(request, std::move(result));
}

// On the strict chain, subscribe must have succeeded first. A missing or non-string first
// parameter authorizes as "unknown". Authorizing again replaces `worker_name`.
StratumResponse handle_authorize(const RawRequest& request, Session& session, SharedState& state) {
  if (state.chain_id == STRICT_CHAIN_ID && !session.profile_verified) {
    return StratumResponse::err(request, CODE_NOT_PERMITTED, "subscribe profile not verified");
  }
  std::string name = "unknown";
  if (request.params.is_array() && !request.params.empty() && request.params[0].is_string()) {
    name = request.params[0].get<std::string>();
  }
  if (name.size() > MAX_WORKER_NAME_BYTES) {
    return StratumResponse::err(request, CODE_BAD_REQUEST, "invalid worker name");
  }
  const std::uint64_t now = now_secs();
  auto [wallet, worker] = parse_wallet_worker(name);
  {
    // One write lock covers both the retirement of the oldest name and the new registration, so
    // the registry sees both changes together. The list keeps at most MAX_REGISTERED_NAMES pairs,
    // oldest out first. A repeated name is not appended again but is still re-registered with the
    // current time.
    auto registry = state.registry.write();
    auto names = std::pair(std::move(wallet), std::move(worker));
    if (std::find(session.registered.begin(), session.registered.end(), names) == session.registered.end()) {
      if (session.registered.size() >= MAX_REGISTERED_NAMES) {
        const auto& [old_wallet, old_worker] = session.registered.front();
        registry->retire(old_wallet, old_worker, session.connection_id);
        session.registered.pop_front();
      }
      session.registered.push_back(names);
    }
    registry->register_session(names.first, names.second, now, session.connection_id);
  }
  session.authorized = true;
  session.worker_name = name;
  CORVANE_LOG_INFO(TARGET, "authorized", log::kv("peer", session.peer), log::kv("worker", name));
  return StratumResponse::ok(request, true);
}

// Under one write lock, removes the current worker if the session authorized, then retires every
// pair this connection registered. Connection id 0 skips the retirements.
void leave_registry(const Session& session, SharedState& state) {
  auto registry = state.registry.write();
  if (session.authorized && session.worker_name) {
    const auto [wallet, worker] = parse_wallet_worker(*session.worker_name);
    registry->deregister(wallet, worker);
  }
  if (session.connection_id == 0) return;
  for (const auto& [wallet, worker] : session.registered) registry->retire(wallet, worker, session.connection_id);
}

// The interval runs from the previous valid share, or from session creation: a last share at 100
// and now 112 gives 12. The share is credited at `current`, the target it was judged against, so a
// vardiff change only affects later shares.
asio::awaitable<void> on_valid_share(Session& session, const LineWriter& writer, SharedState& state,
                                     const std::string& worker_name, const std::string& wallet,
                                     const std::string& worker) {
  const std::uint64_t now = now_secs();
  const std::uint64_t interval = since(now, session.last_share_at);
  const std::uint64_t current = session.share_target;
  const std::uint64_t bt = state.validator->block_target();
  session.accepted_in_window = inc(session.accepted_in_window);
  if (since(now, session.summary_window_start) >= WINDOW_SECS) {
    CORVANE_LOG_INFO(TARGET, "share activity summary", log::kv("event", "share_summary"),
                     log::kv("worker", worker_name), log::kv("accepted", session.accepted_in_window),
                     log::kv("rejected", session.rejected_in_window), log::kv("share_target", current),
                     log::kv("block_target", bt), log::kv("interval_secs", interval));
    session.accepted_in_window = 0;
    session.rejected_in_window = 0;
    session.summary_window_start = now;
  }
  const auto step = compute_next_share_target(current, interval, bt);
  if (step.changed) {
    CORVANE_LOG_INFO(TARGET, "vardiff adjustment", log::kv("event", "vardiff_adjust"), log::kv("worker", worker_name),
                     log::kv("old_target", current), log::kv("new_target", step.target),
                     log::kv("interval_secs", interval));
    session.share_target = step.target;
    (void)co_await send_set_difficulty(writer, session, step.target);
  }
  session.last_share_at = now;
  state.registry.write()->record_share(wallet, worker, true, current, now);
  // The returned window sequence is stored as this name's latest, which has_room_for_payee
  // compares against the window's first sequence.
  const std::uint64_t sequence = state.pplns.write()->record_share(PplnsShareRecord{worker_name, current, now});
  session.payee_names[worker_name] = sequence;
}

namespace {

// Claims `parent` for the block about to be posted; false when a block of
// the pool on it is being posted or was taken.
bool claim_parent(SharedState& state, const Hash& parent) {
  // A single claimed parent is shared by all connections. Claiming a different parent replaces the
  // old claim, and only the same parent is refused.
  auto claimed = state.claimed_parent.write();
  if (*claimed == parent) return false;
  *claimed = parent;
  return true;
}

// What the found-block road answers, after the share itself was credited.
asio::awaitable<StratumResponse> submit_found_block(const RawRequest& request, Session& session, SharedState& state,
                                                    core_types::Block block, const std::string& worker_name) {
  const Hash hash = crypto::block_hash(block.header);
  const std::uint64_t h = block.header.height;
  const Hash parent = block.header.prev_hash;
  // Miners go on with the old job until the refreshed one reaches them;
  // what they find meanwhile only competes with the pool's own block, and
  // enough such siblings fill the node's side store, whose refusals read as
  // failed posts and keep journal files until the next start. One block per
  // parent is posted at a time; the claim goes when the node does not take it.
  if (!claim_parent(state, parent)) {
    CORVANE_LOG_DEBUG(TARGET, "block on a parent the pool is extending — not posted", log::kv("height", h));
    co_return StratumResponse::err(request, CODE_JOB_GONE, "stale share");
  }
  // Releases the claim on every exit except the accepted case, which sets `keep`. It clears the
  // claim only if it still names this parent, so it does not clear a newer claim made for another
  // parent.
  struct ClaimRelease {
    SharedState& state;
    Hash parent;
    bool keep = false;
    ~ClaimRelease() {
      if (keep) return;
      auto claimed = state.claimed_parent.write();
      if (*claimed == parent) claimed->reset();
    }
  } claim{state, parent};

  const std::uint64_t subsidy = consensus::block_subsidy(h);
  // The amount outside fees in output 0 is subsidy minus a twentieth: a subsidy of 1000 gives 950,
  // so an output 0 of 970 makes fees 20. Any output of at most 950 gives 0.
  const std::uint64_t pool_part = subsidy - subsidy / 20;
  std::uint64_t fees = 0;
  if (!block.transactions.empty() && !block.transactions.front().outputs.empty()) {
    const std::uint64_t out0 = block.transactions.front().outputs.front().value;
    fees = out0 > pool_part ? out0 - pool_part : 0;
  }
  const std::uint64_t fee_rate = state.fee_rate_bps;
  // Reads the window under its read lock on the blocking pool. The finder's share is already in it
  // because on_valid_share ran before this path.
  auto compute_split = [&state, h, fees, fee_rate] {
    return compute_block_payout(h, fees, fee_rate, *state.pplns.read(), now_secs());
  };
  const auto split = *co_await on_blocking(state, compute_split);
  CORVANE_LOG_INFO(TARGET, "BLOCK FOUND — payout computed, submitting to node", log::kv("event", "block_found"),
                   log::kv("height", h), log::kv("worker", worker_name), log::kv("block_subsidy", split.block_subsidy),
                   log::kv("dev_fund", split.dev_fund), log::kv("pool_fee", split.pool_fee),
                   log::kv("pplns_distributable", split.pplns_distributable),
                   log::kv("num_miners_paid", split.miner_payouts.size()));

  // The credit is journalled beside the block before the post: a block the
  // node takes while its reply is lost is still credited at the next start.
  BlockCredit credit;
  credit.block_hash = hash;
  credit.height = h;
  credit.coinbase_txid = crypto::tx_id(block.transactions.front());
  credit.miner_payouts = split.miner_payouts;
  credit.pool_fee = split.pool_fee;
  credit.total_pool_received = split.total_pool_received;
  credit.status = credit_status::Immature{h};

  auto journal = state.pending_blocks;
  // The credit first: a kill between the two saves must not leave a block
  // that the next start posts with nothing to credit it from.
  auto save = [journal, hash, encoded = serialization::encode(block), credit]() -> support::Result<void, std::string> {
    if (auto saved = journal->save_credit(hash, credit); !saved) return saved;
    return journal->save(hash, encoded);
  };
  const auto saved = *co_await on_blocking(state, save);
  if (!saved) {
    CORVANE_LOG_ERROR(TARGET,
                      "CRITICAL: failed to persist pending block before submit — NOT submitting to avoid untraceable "
                      "block. Disk/storage issue likely.",
                      log::kv("error", saved.error()), log::kv("height", h), log::kv("block_hash", hash.to_hex()));
    co_return StratumResponse::err(request, CODE_BAD_REQUEST, "pool internal error: disk failure");
  }

  // A failed call means no outcome was received. The journal files stay for the next start, the
  // claim is released on return, and the current jobs at this height are invalidated.
  const auto reply = co_await state.node->submit_block(block);
  if (!reply) {
    CORVANE_LOG_WARN(TARGET, "submit_block failed (temporary) — pending kept for retry",
                     log::kv("error", reply.error().message()), log::kv("height", h),
                     log::kv("block_hash", hash.to_hex()));
    invalidate_current_jobs(state, h, "submit_block temporary failure");
    co_return StratumResponse::err(request, CODE_BAD_REQUEST, "node submit failed");
  }

  auto remove = [journal, hash] { journal->remove(hash); };
  auto mark_fatal = [journal, hash] { journal->mark_fatal(hash); };
  using Outcome = consensus::SubmitBlockOutcome;
  switch (reply->outcome) {
    case Outcome::AcceptedNew: {
      // The claim stays, so further blocks on this parent are answered as stale.
      claim.keep = true;
      state.payout_history.write()->push(split);
      // The journal files go only once the ledger holding the credit is on
      // disk; otherwise the next start settles them from the saved credit.
      auto record = [&state, h, credit = std::move(credit)]() mutable {
        // Yields true when the credit is now in the saved ledger or was already there, and only
        // then are the journal files removed. Otherwise they stay for the next start to settle
        // from the saved credit.
        auto ledger = state.ledger.write();
        if (auto recorded = record_block(*ledger, std::move(credit)); !recorded) {
          CORVANE_LOG_WARN(TARGET, "ledger record_block failed", log::kv("error", recorded.error().message()),
                           log::kv("height", h));
          // Already credited (and saved by whoever recorded it).
          return std::holds_alternative<LedgerError::BlockAlreadyInLedger>(recorded.error().kind());
        }
        if (auto written = ledger->save(state.ledger_path); !written) {
          CORVANE_LOG_WARN(TARGET, "ledger save failed after AcceptedNew", log::kv("error", written.error().message()),
                           log::kv("height", h));
          return false;
        }
        return true;
      };
      const bool credited = *co_await on_blocking(state, record);
      if (credited) co_await on_blocking(state, remove);
      co_await refresh_template_after_accepted_block(state, h);
      co_return StratumResponse::ok(request, true);
    }
    // The node already has this block, so its journal files are removed and the claim is released
    // on return.
    case Outcome::AlreadyKnown:
      CORVANE_LOG_WARN(TARGET, "block already known — removing pending", log::kv("height", h));
      co_await on_blocking(state, remove);
      invalidate_current_jobs(state, h, "block already known");
      break;
    case Outcome::RejectedCompeting:
      CORVANE_LOG_DEBUG(TARGET, "block competing — another block won this height, removing pending",
                        log::kv("height", h));
      co_await on_blocking(state, remove);
      invalidate_current_jobs(state, h, "block rejected competing");
      break;
    // A missing reason is logged as "(missing)". The files are kept and marked fatal instead of
    // being removed.
    case Outcome::RejectedInvalid: {
      const std::string reason = reply->reason.value_or("(missing)");
      CORVANE_LOG_ERROR(TARGET, "block rejected as invalid — marking fatal, manual inspection required",
                        log::kv("outcome", "rejected_invalid"), log::kv("height", h), log::kv("reason", reason));
      co_await on_blocking(state, mark_fatal);
      invalidate_current_jobs(state, h, reason);
      break;
    }
  }
  (void)session;
  // Every outcome except acceptance answers "stale share", although the share itself has already
  // been credited.
  co_return StratumResponse::err(request, CODE_JOB_GONE, "stale share");
}

// Whether a share of `name` keeps this connection within its payee names.
// A name whose shares from this connection have all left the window stops
// counting, so a proxy that rotates worker names is held to 16 at a time, not
// to its first 16 for good.
bool has_room_for_payee(Session& session, const SharedState& state, const std::string& name) {
  // Example with a limit of 16: sixteen names are held, and one of them last had sequence 40 while
  // the window now starts at 50. That entry is dropped, leaving 15, so the new name fits.
  if (session.payee_names.size() < MAX_PAYEE_NAMES || session.payee_names.contains(name)) return true;
  const std::uint64_t first = state.pplns.read()->first_sequence();
  std::erase_if(session.payee_names, [first](const auto& entry) { return entry.second < first; });
  return session.payee_names.size() < MAX_PAYEE_NAMES;
}

}  // namespace

// Checks run in order: authorization, parameter shape, name length, payee room, the four hex
// fields, then validation. Shares are credited to the worker named in the submit, which can differ
// from the authorized one.
asio::awaitable<StratumResponse> handle_submit(const RawRequest& request, Session& session, const LineWriter& writer,
                                               SharedState& state) {
  if (!session.authorized) co_return StratumResponse::err(request, CODE_NOT_PERMITTED, "not authorized");
  const auto params = stratum::parse_submit_params(request.params);
  if (!params) co_return StratumResponse::err(request, CODE_BAD_REQUEST, "invalid submit params");
  if (params->worker.size() > MAX_WORKER_NAME_BYTES) {
    co_return StratumResponse::err(request, CODE_BAD_REQUEST, "invalid worker name");
  }
  if (!has_room_for_payee(session, state, params->worker)) {
    co_return StratumResponse::err(request, CODE_NOT_PERMITTED,
                                   "too many worker names on this connection (at most " +
                                       std::to_string(MAX_PAYEE_NAMES) + ")");
  }
  ShareSubmission share;
  share.worker = params->worker;
  share.job_id = params->job_id;
  {
    auto en2 = submit_fields::parse_4_bytes_hex(params->extranonce2);
    if (!en2) co_return StratumResponse::err(request, CODE_BAD_REQUEST, en2.error());
    auto time = submit_fields::parse_u32_hex(params->time);
    if (!time) co_return StratumResponse::err(request, CODE_BAD_REQUEST, time.error());
    auto nonce = submit_fields::parse_u64_hex(params->nonce);
    if (!nonce) co_return StratumResponse::err(request, CODE_BAD_REQUEST, nonce.error());
    auto mix = submit_fields::parse_hash_hex(params->vporam_final_mix);
    if (!mix) co_return StratumResponse::err(request, CODE_BAD_REQUEST, mix.error());
    share.extranonce2 = *en2;
    share.time = *time;
    share.nonce = *nonce;
    share.vporam_final_mix = *mix;
  }
  const auto [wallet, worker] = parse_wallet_worker(share.worker);

  // Stays empty when the blocking task threw, and `failure` then holds the exception text.
  std::optional<support::Result<ShareOutcome, ShareError>> verdict;
  std::string failure;
  try {
    auto validator = state.validator;
    // The target is read before the await, so the share is judged at the target in effect when it
    // arrived.
    const std::uint64_t target = session.share_target;
    auto judge = [validator, share, target] { return validator->validate(share, target); };
    verdict = co_await on_blocking(state, judge);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!verdict) {
    CORVANE_LOG_ERROR(TARGET, "share validation task failed", log::kv("peer", session.peer),
                      log::kv("worker", share.worker), log::kv("error", failure));
    co_return StratumResponse::err(request, CODE_BAD_REQUEST, "pool internal validation error");
  }

  // Every rejection is recorded in the registry at the current share target. Low-difficulty
  // rejections keep their own counter and do not raise `rejected_in_window`.
  if (!*verdict) {
    const ShareError& error = verdict->error();
    const std::uint64_t now = now_secs();
    state.registry.write()->record_share(wallet, worker, false, session.share_target, now);
    if (std::holds_alternative<share_error::LowDifficulty>(error)) {
      session.low_difficulty_count = inc(session.low_difficulty_count);
      if (since(now, session.low_difficulty_window_start) >= WINDOW_SECS) {
        CORVANE_LOG_WARN(TARGET, "low difficulty shares rejected", log::kv("event", "low_difficulty_shares"),
                         log::kv("worker", share.worker), log::kv("count", session.low_difficulty_count),
                         log::kv("share_target", session.share_target));
        session.low_difficulty_count = 0;
        session.low_difficulty_window_start = now;
      }
      co_return StratumResponse::err(request, CODE_LOW_DIFFICULTY, "low difficulty");
    }
    session.rejected_in_window = inc(session.rejected_in_window);
    if (since(now, session.summary_window_start) >= WINDOW_SECS) {
      CORVANE_LOG_INFO(TARGET, "share activity summary", log::kv("event", "share_summary"),
                       log::kv("worker", share.worker), log::kv("accepted", session.accepted_in_window),
                       log::kv("rejected", session.rejected_in_window), log::kv_debug("last_rejection", error));
      session.accepted_in_window = 0;
      session.rejected_in_window = 0;
      session.summary_window_start = now;
    }
    // Missing and stale jobs both answer CODE_JOB_GONE, a duplicate answers CODE_DUPLICATE, and
    // any other error answers CODE_BAD_REQUEST with its text.
    if (std::holds_alternative<share_error::JobNotFound>(error)) co_return StratumResponse::err(request, CODE_JOB_GONE, "job not found");
    if (std::holds_alternative<share_error::StaleShare>(error)) {
      CORVANE_LOG_DEBUG(TARGET, "stale share — job invalidated by template advance", log::kv("peer", session.peer),
                        log::kv("job_id", share.job_id), log::kv("worker", share.worker));
      co_return StratumResponse::err(request, CODE_JOB_GONE, "stale share");
    }
    if (std::holds_alternative<share_error::DuplicateShare>(error)) {
      co_return StratumResponse::err(request, CODE_DUPLICATE, "duplicate share");
    }
    co_return StratumResponse::err(request, CODE_BAD_REQUEST, display(error));
  }

  auto outcome = std::move(*verdict).value();
  if (!outcome.block) {
    // An ordinary valid share only updates vardiff, the registry and the window.
    co_await on_valid_share(session, writer, state, share.worker, wallet, worker);
    co_return StratumResponse::ok(request, true);
  }
  CORVANE_LOG_INFO(TARGET, "block found! submitting to node", log::kv("peer", session.peer));
  // The validator's block already carries its proof; the finder's share
  // enters the window before the reward is split.
  co_await on_valid_share(session, writer, state, share.worker, wallet, worker);
  // The reply to the miner comes from the node's outcome, not from the share check.
  co_return co_await submit_found_block(request, session, state, std::move(*outcome.block), share.worker);
}

}  // namespace corvane::pool
