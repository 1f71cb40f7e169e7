/*
 * Turns the text a Stratum pool sends into checked values. Each line is trimmed of Unicode white
 * space at both ends and parsed as one strict JSON value with a depth limit. The params arrays of
 * notify and set_difficulty are then read field by field through small helpers, each of which
 * returns nothing on a wrong JSON type or an out-of-width number. Every numeric field goes through
 * one integer parser with an explicit upper bound, so no value is narrowed silently. The remaining
 * functions compare a parsed notify with the profile expected for a chain, build the matching
 * subscribe payload and store a new share target into a shared atomic.
 */
#include "miner/pool_messages.hpp"

#include "http_client/json_strict.hpp"
#include "stratum/messages.hpp"
#include "stratum/notify_layout.hpp"
#include "support/hex.hpp"
#include "support_io/log.hpp"

namespace corvane::miner {

namespace log = support_io::log;
namespace notify = stratum::notify;
using support::err;

namespace {

// Log target of the debug and warning lines written by handle_set_difficulty.
constexpr std::string_view TARGET = "miner::pool_client";

// Length of a white-space character (Unicode White_Space) starting at `i`,
// or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // ASCII space and the controls TAB, LF, VT, FF and CR (0x09..0x0d) are one byte each.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Two-byte UTF-8 forms of U+0085 and U+00A0; the bounds check keeps the second byte read inside
  // s.
  if (c == 0xc2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;
  // Every remaining white-space character is a three-byte UTF-8 sequence, so with fewer than three
  // bytes left from i there is none. The caller must pass i < s.size().
  if (i + 2 >= s.size()) return 0;
  const unsigned char d = b(i + 1);
  const unsigned char e = b(i + 2);
  if (c == 0xe1 && d == 0x9a && e == 0x80) return 3;                               // U+1680
  if (c == 0xe2 && d == 0x80 && (e <= 0x8a || e == 0xa8 || e == 0xa9 || e == 0xaf)) return 3;  // U+2000..200A, 2028, 2029, 202F
  if (c == 0xe2 && d == 0x81 && e == 0x9f) return 3;                               // U+205F
  if (c == 0xe3 && d == 0x80 && e == 0x80) return 3;                               // U+3000
  return 0;
}

// Returns a view into s, so the result lives only as long as s's storage; white space inside the
// text is kept.
std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // A white-space character is 1 to 3 bytes long: look back for one that
    // ends exactly here.
    std::size_t found = 0;
    // Example: s ends in C2 A0 (U+00A0). len 1 tests A0 alone, which is no white space, and len 2
    // matches C2 A0, so end moves back two bytes. len never reaches below start, so bytes already
    // consumed by the front loop are not examined again.
    for (std::size_t len = 1; len <= 3 && len <= end - start; ++len) {
      if (space_at(s, end - len) == len) {
        found = len;
        break;
      }
    }
    if (found == 0) break;
    end -= found;
  }
  return s.substr(start, end - start);
}

// The standard unsigned parse: one optional "+", at least one digit of the
// base, nothing else, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base, std::uint64_t max) {
  // A sign is accepted once and only as plus: "-5" fails at the digit check, and "+" alone is
  // empty after removal.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char ch : s) {
    unsigned d = 0;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Letters a-f are decoded for every base, so this check is what rejects them in decimal, where
    // d is 10 or more.
    if (d >= base) return std::nullopt;
    // The overflow test comes before the multiply: v*base+d <= max exactly when v <= (max-d)/base.
    // With max 0xff and base 16, after the first "f" v is 15 and (255-15)/16 is 15, so "ff" gives
    // 255 while a third digit is refused. Every caller here passes max >= 0xff, so max-d cannot
    // wrap.
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// Reads a JSON string at index i, or nothing for any other kind. i must be inside the array, since
// the const index operator does not check bounds.
std::optional<std::string> text_at(const PoolJson& params, std::size_t i) {
  if (!params[i].is_string()) return std::nullopt;
  return params[i].get<std::string>();
}

// Hex text without a 0x prefix, bounded by max; a JSON number at this position is refused because
// only strings are read.
std::optional<std::uint64_t> hex_number_at(const PoolJson& params, std::size_t i, std::uint64_t max) {
  const auto text = text_at(params, i);
  if (!text) return std::nullopt;
  return parse_unsigned(*text, 16, max);
}

// Exactly 64 characters, the hex text of a 32-byte hash; any other length fails before the decode.
std::optional<core_types::Hash> hash_at(const PoolJson& params, std::size_t i) {
  const auto text = text_at(params, i);
  if (!text || text->size() != 64) return std::nullopt;
  return core_types::Hash::from_hex(*text);
}

// Coinbase parts have no fixed length, so unlike hash_at no size is required before decoding.
std::optional<core_types::Bytes> bytes_at(const PoolJson& params, std::size_t i) {
  const auto text = text_at(params, i);
  if (!text) return std::nullopt;
  return support::from_hex(*text);
}

// Renders an optional for mismatch texts: a value as Some("text"), absence as None.
std::string shown(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

}  // namespace

// The size limit applies to the raw line before trimming, so surrounding white space counts toward
// MAX_POOL_LINE_BYTES. The strict parser's error text is kept after the "json parse: " prefix.
support::Result<PoolJson, MinerError> parse_pool_line(std::string_view line) {
  if (line.size() > MAX_POOL_LINE_BYTES) return err(MinerError{miner_error::Pool{"message too large"}});
  auto value = http_client::parse_json_strict_ordered(trim_unicode(line), MAX_POOL_JSON_DEPTH);
  if (!value) return err(MinerError{miner_error::Pool{"json parse: " + value.error()}});
  return std::move(value).value();
}

// All fields are read into locals and copied into p only after every check has passed. p, which by
// then already holds the branches, is dropped on any failure.
std::optional<NotifyParams> parse_notify_params(const PoolJson& params) {
  if (!params.is_array()) return std::nullopt;
  const std::size_t n = params.size();
  // Three lengths are accepted: BASE_COUNT - 1 (no tier), BASE_COUNT, and PROFILED_COUNT (with the
  // four profile texts). Any other count fails before an element is read.
  if (n != notify::BASE_COUNT - 1 && n != notify::BASE_COUNT && n != notify::PROFILED_COUNT) return std::nullopt;
  constexpr std::uint64_t U32 = 0xffff'ffffu;
  constexpr std::uint64_t U64 = ~std::uint64_t{0};

  NotifyParams p;
  auto job_id = text_at(params, notify::JOB_ID);
  auto prev = hash_at(params, notify::PREV_HASH);
  auto part1 = bytes_at(params, notify::COINBASE_PART1);
  auto part2 = bytes_at(params, notify::COINBASE_PART2);
  if (!job_id || !prev || !part1 || !part2) return std::nullopt;
  // Each merkle branch must itself be a 64-character hex string; an empty branch list is accepted.
  const PoolJson& branches = params[notify::MERKLE_BRANCHES];
  if (!branches.is_array()) return std::nullopt;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    auto h = hash_at(branches, i);
    if (!h) return std::nullopt;
    p.merkle_branches.push_back(*h);
  }
  const auto version = hex_number_at(params, notify::VERSION, U32);
  const auto target = hex_number_at(params, notify::DIFFICULTY_TARGET, U64);
  const auto timestamp = hex_number_at(params, notify::TIMESTAMP, U32);
  // clean must be a JSON boolean; a number or the text "true" is refused.
  if (!version || !target || !timestamp || !params[notify::CLEAN_JOBS].is_boolean()) return std::nullopt;
  const auto params_id = hex_number_at(params, notify::PARAMS_ID, U32);
  const auto epoch = hex_number_at(params, notify::EPOCH, U64);
  const auto root = hash_at(params, notify::DATASET_ROOT);
  const auto seed = hash_at(params, notify::EPOCH_SEED);
  if (!params_id || !epoch || !root || !seed) return std::nullopt;
  // The tier is read only when the array reaches past its index; otherwise vporam_tier keeps the
  // struct default. The 0xff bound makes the narrowing cast exact.
  if (n > notify::TIER) {
    const auto tier = hex_number_at(params, notify::TIER, 0xff);
    if (!tier) return std::nullopt;
    p.vporam_tier = static_cast<std::uint8_t>(*tier);
  }
  // Shorter arrays leave the four profile fields empty, which validate_notify_profile then reports
  // as a chain_id mismatch with got=None.
  if (n == notify::PROFILED_COUNT) {
    p.chain_id = text_at(params, notify::CHAIN_ID);
    p.network_profile = text_at(params, notify::NETWORK_PROFILE);
    p.genesis_hash = text_at(params, notify::GENESIS_HASH);
    p.stratum_profile = text_at(params, notify::STRATUM_PROFILE);
    if (!p.chain_id || !p.network_profile || !p.genesis_hash || !p.stratum_profile) return std::nullopt;
  }
  p.job_id = std::move(*job_id);
  p.prev_hash = *prev;
  p.coinbase_part1 = std::move(*part1);
  p.coinbase_part2 = std::move(*part2);
  // These casts keep the value, since version and timestamp were bounded by U32.
  p.version = static_cast<std::uint32_t>(*version);
  p.difficulty_target = *target;
  p.timestamp = static_cast<std::uint32_t>(*timestamp);
  p.clean = params[notify::CLEAN_JOBS].get<bool>();
  p.vporam_params_id = static_cast<std::uint32_t>(*params_id);
  p.vporam_epoch = *epoch;
  p.vporam_dataset_root = *root;
  p.vporam_epoch_seed = *seed;
  return p;
}

// A bare unsigned JSON integer is taken as is. A text is read by the first rule that fits: "0x10"
// gives 16, "0000000000000010" (16 characters) gives 16 as hex, "ff" gives 255, and "100" gives
// 100 as decimal.
std::optional<std::uint64_t> parse_set_difficulty_target(const PoolJson& params) {
  if (!params.is_array() || params.empty()) return std::nullopt;
  const PoolJson& v = params[0];
  // The strict reader keeps every non-negative integer as an unsigned 64-bit
  // value; negative and fractional numbers have other kinds.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Negative and fractional numbers are refused outright rather than converted.
  if (v.is_number()) return std::nullopt;
  if (!v.is_string()) return std::nullopt;
  const std::string& raw = v.get_ref<const std::string&>();
  const std::string_view s = trim_unicode(raw);
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t U64 = ~std::uint64_t{0};
  // "0x" with nothing after it leaves an empty text, which parse_unsigned refuses.
  if (s.starts_with("0x") || s.starts_with("0X")) return parse_unsigned(s.substr(2), 16, U64);
  // A 16-character text is always read as hex, even when every character is a decimal digit.
  if (s.size() == 16) return parse_unsigned(s, 16, U64);
  for (const char c : s) {
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return parse_unsigned(s, 16, U64);
  }
  return parse_unsigned(s, 10, U64);
}

void handle_set_difficulty(const PoolJson& message, std::atomic<std::uint64_t>& share_target) {
  const auto it = message.find("params");
  // A message without params is read as JSON null, which is not an array, so it takes the warning
  // path.
  const PoolJson params = it == message.end() ? PoolJson() : *it;
  if (const auto target = parse_set_difficulty_target(params)) {
    // The old target is discarded; a concurrent reader sees either the whole old value or the
    // whole new one.
    share_target.exchange(*target);
    CORVANE_LOG_DEBUG(TARGET, "set_difficulty", log::kv("share_target", *target));
    return;
  }
  CORVANE_LOG_WARN(TARGET, "malformed mining.set_difficulty — keeping previous target",
                   log::kv("params", stratum::write_json(params)));
}

// The checks run in a fixed order: chain_id, network_profile, stratum_profile, then genesis_hash
// on corvane-v1 only. Only the first mismatch is returned, and an absent field never equals an
// expected text.
std::optional<std::string> validate_notify_profile(const NotifyParams& notify, std::string_view chain_id) {
  const auto mismatch = [](std::string_view what, std::string_view expected, const std::optional<std::string>& got) {
    return "notify " + std::string(what) + " mismatch: expected=" + std::string(expected) + " got=" + shown(got);
  };
  if (notify.chain_id != chain_id) return mismatch("chain_id", chain_id, notify.chain_id);
  const std::string network = stratum::expected_network_profile(chain_id);
  if (notify.network_profile != network) return mismatch("network_profile", network, notify.network_profile);
  const std::string stratum_profile = stratum::expected_stratum_profile(chain_id);
  if (notify.stratum_profile != stratum_profile) {
    return mismatch("stratum_profile", stratum_profile, notify.stratum_profile);
  }
  if (chain_id == "corvane-v1" && notify.genesis_hash != V1_GENESIS_HASH) {
    return mismatch("genesis_hash", V1_GENESIS_HASH, notify.genesis_hash);
  }
  return std::nullopt;
}

// Carries the same expected values that validate_notify_profile compares against, with
// genesis_hash added only for "corvane-v1".
nlohmann::json subscribe_profile_payload(std::string_view chain_id) {
  // nlohmann::json keeps members sorted by name, the order the payload is
  // written in.
  nlohmann::json j = nlohmann::json::object();
  j["chain_id"] = std::string(chain_id);
  j["network_profile"] = stratum::expected_network_profile(chain_id);
  j["stratum_profile"] = stratum::expected_stratum_profile(chain_id);
  if (chain_id == "corvane-v1") j["genesis_hash"] = std::string(V1_GENESIS_HASH);
  return j;
}

// The length is checked first, so only 8-character texts reach from_hex_exact, which fills out.
std::optional<std::array<std::uint8_t, 4>> hex_to_4bytes(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  if (text.size() != 8 || !support::from_hex_exact(text, out)) return std::nullopt;
  return out;
}

}  // namespace corvane::miner
