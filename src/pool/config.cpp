/*
 * Turns TOML text into a PoolConfig and checks parts of the finished config. parse_pool_config
 * looks up each key in the key_specs table and runs each found key's setter in document order, so
 * the first error reported is the earliest one in the file. After that it checks the required
 * keys, and any key not in the table is never read. read_config_text limits the file's size and
 * checks its UTF-8 before any parsing. The default key and ledger paths turn a chain id into a
 * directory segment by replacing every character that is not kept with '-'.
 */
#include "pool/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <vector>

#include <toml++/toml.h>

#include "serialization/encoding.hpp"
#include "support_io/atomic_file.hpp"

namespace corvane::pool {

namespace {

using support::err;

std::string position_of(const toml::source_region& src) {
  return " at line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column);
}

// What a value is, as the type error shows it.
std::string found_text(const toml::node& v) {
  // Describes the value that was found; a string is shown in quotes, so port = "80" reads as
  // string "80".
  switch (v.type()) {
    case toml::node_type::string: {
      std::string out = "string \"";
      out += v.as_string()->get();
      out += '"';
      return out;
    }
    case toml::node_type::integer: return "integer `" + std::to_string(v.as_integer()->get()) + "`";
    case toml::node_type::floating_point: return "floating point `" + std::to_string(v.as_floating_point()->get()) + "`";
    case toml::node_type::boolean: return std::string("boolean `") + (v.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    // A node of no type falls out of the switch and is described as "nothing".
    case toml::node_type::none: break;
  }
  return "nothing";
}

constexpr std::string_view U64_NAME = "an unsigned 64-bit integer (u64)";
constexpr std::string_view U16_NAME = "an unsigned 16-bit integer (u16)";

// The position in where() is taken from the value's node, so it points at the value and not at the
// key.
struct KeyContext {
  std::string_view key;
  const toml::node& value;
  std::string where() const { return " for key `" + std::string(key) + "`" + position_of(value.source()); }
  std::string type_error(std::string_view expected) const {
    return "invalid type: " + found_text(value) + ", expected " + std::string(expected) + where();
  }
};

support::Result<std::string, std::string> read_string(const KeyContext& c) {
  if (const auto* s = c.value.as_string()) return s->get();
  return err(c.type_error("a string"));
}

support::Result<bool, std::string> read_bool(const KeyContext& c) {
  if (const auto* b = c.value.as_boolean()) return b->get();
  return err(c.type_error("a boolean"));
}

support::Result<std::uint64_t, std::string> read_unsigned(const KeyContext& c, std::uint64_t max,
                                                          std::string_view type_name) {
  // Only TOML integers pass this check, so 80.0 or "80" gets a type error instead of being
  // converted.
  const auto* i = c.value.as_integer();
  if (!i) return err(c.type_error(type_name));
  const std::int64_t v = i->get();
  // toml++ gives integers as int64, so negatives are rejected here and u64 keys really reach only
  // up to INT64_MAX. For example, 70000 checked against UINT16_MAX gives "invalid value".
  if (v < 0 || static_cast<std::uint64_t>(v) > max) {
    return err("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type_name) + c.where());
  }
  // v is known to be non-negative at this point, so the cast keeps its value.
  return static_cast<std::uint64_t>(v);
}

using Setter = std::function<support::Result<void, std::string>(PoolConfig&, const KeyContext&)>;

// field is an accessor that returns a reference into cfg, and it is called only after the read
// succeeds, so a key of the wrong type leaves its field untouched.
template <class F>
Setter text_key(F field) {
  return [field](PoolConfig& cfg, const KeyContext& c) -> support::Result<void, std::string> {
    auto v = read_string(c);
    if (!v) return err(std::move(v).error());
    field(cfg) = std::move(v).value();
    return {};
  };
}

template <class F>
Setter bool_key(F field) {
  return [field](PoolConfig& cfg, const KeyContext& c) -> support::Result<void, std::string> {
    auto v = read_bool(c);
    if (!v) return err(std::move(v).error());
    field(cfg) = *v;
    return {};
  };
}

template <class F>
Setter u64_key(F field) {
  return [field](PoolConfig& cfg, const KeyContext& c) -> support::Result<void, std::string> {
    // With UINT64_MAX as the limit, only the sign check can reject a value.
    auto v = read_unsigned(c, UINT64_MAX, U64_NAME);
    if (!v) return err(std::move(v).error());
    field(cfg) = *v;
    return {};
  };
}

// One row of the key table: the TOML key name, the setter that checks and stores its value, and
// whether the document must contain it.
struct KeySpec {
  std::string_view name;
  Setter set;
  bool required = false;
};

// Built once, on the first call. The first four rows are the only required keys; every other field
// keeps its PoolConfig default when its key is absent.
const std::vector<KeySpec>& key_specs() {
  static const std::vector<KeySpec> specs = {
      {"stratum_bind", text_key([](PoolConfig& c) -> auto& { return c.stratum_bind; }), true},
      {"node_url", text_key([](PoolConfig& c) -> auto& { return c.node_url; }), true},
      {"payout_script_pubkey", text_key([](PoolConfig& c) -> auto& { return c.payout_script_pubkey; }), true},
      {"pool_name", text_key([](PoolConfig& c) -> auto& { return c.pool_name; }), true},
      {"fee_rate_bps", u64_key([](PoolConfig& c) -> auto& { return c.fee_rate_bps; })},
      {"http_port",
       [](PoolConfig& cfg, const KeyContext& c) -> support::Result<void, std::string> {
         // http_port checks against UINT16_MAX before narrowing the value, so 8080 is stored and
         // 65536 is rejected instead of wrapping.
         auto v = read_unsigned(c, UINT16_MAX, U16_NAME);
         if (!v) return err(std::move(v).error());
         cfg.http_port = static_cast<std::uint16_t>(*v);
         return {};
       }},
      {"http_bind", text_key([](PoolConfig& c) -> auto& { return c.http_bind.emplace(); })},
      {"allow_public_http", bool_key([](PoolConfig& c) -> auto& { return c.allow_public_http; })},
      {"chain_id", text_key([](PoolConfig& c) -> auto& { return c.chain_id; })},
      {"experimental_tier_dataset_size",
       bool_key([](PoolConfig& c) -> auto& { return c.experimental_tier_dataset_size; })},
      {"allow_plaintext_stratum", bool_key([](PoolConfig& c) -> auto& { return c.allow_plaintext_stratum; })},
      {"stratum_tls_cert_path", text_key([](PoolConfig& c) -> auto& { return c.stratum_tls_cert_path.emplace(); })},
      {"stratum_tls_key_path", text_key([](PoolConfig& c) -> auto& { return c.stratum_tls_key_path.emplace(); })},
      {"pplns_snapshot_path", text_key([](PoolConfig& c) -> auto& { return c.pplns_snapshot_path.emplace(); })},
      {"pplns_snapshot_interval_secs", u64_key([](PoolConfig& c) -> auto& { return c.pplns_snapshot_interval_secs; })},
      {"pool_key_path", text_key([](PoolConfig& c) -> auto& { return c.pool_key_path; })},
      {"ledger_path", text_key([](PoolConfig& c) -> auto& { return c.ledger_path; })},
      {"change_utxo_min_confirmations",
       u64_key([](PoolConfig& c) -> auto& { return c.change_utxo_min_confirmations; })},
      {"min_payout_threshold", u64_key([](PoolConfig& c) -> auto& { return c.min_payout_threshold; })},
      {"online_conservation_check_interval_cycles",
       u64_key([](PoolConfig& c) -> auto& { return c.online_conservation_check_interval_cycles; })},
  };
  return specs;
}

// Strict dotted IPv4: four decimal octets without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto part = s.substr(0, dot);
    // A lone "0" is allowed; "00" and "012" are not, and a part longer than three digits is
    // rejected before it is converted.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    s = i < 3 ? s.substr(dot + 1) : std::string_view{};
  }
  return out;
}

bool parse_port(std::string_view s) {
  // Up to five digits with no leading zero; "65536" passes the length check but fails the range
  // check.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v <= 65535;
}

// A numeric socket address; gives whether it is loopback.
std::optional<bool> parse_socket_address(std::string_view text) {
  // The bracketed form "[::1]:8080" is the only way to give an IPv6 host; "[::1]" without ":port"
  // fails the close + 1 check.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    if (!parse_port(text.substr(close + 2))) return std::nullopt;
    // inet_pton needs a NUL-terminated string, so the host is copied out of the view.
    const std::string host(text.substr(1, close - 1));
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return std::nullopt;
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(a.s6_addr), std::end(a.s6_addr), std::begin(loopback.s6_addr));
  }
  // The port is whatever follows the last colon, so an unbracketed IPv6 address or a host name
  // such as "localhost:80" fails the numeric IPv4 parse.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1))) return std::nullopt;
  const auto v4 = parse_ipv4(text.substr(0, colon));
  if (!v4) return std::nullopt;
  return (*v4)[0] == 127;
}

}  // namespace

support::Result<PoolConfig, std::string> parse_pool_config(std::string_view toml_text) {
  toml::table doc;
  try {
    // A syntax error becomes its description plus " at line L, column C".
    doc = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    return err(std::string(e.description()) + position_of(e.source()));
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }

  // toml++ iterates a table by key; the first problem must be the first in
  // the document, so known keys are visited in source order.
  struct Found {
    const KeySpec* spec;
    const toml::node* value;
  };
  std::vector<Found> found;
  for (const auto& spec : key_specs()) {
    // doc.get searches only the top-level table, so a known name nested inside a sub-table is not
    // read.
    if (const toml::node* v = doc.get(spec.name)) found.push_back({&spec, v});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    const auto& x = a.value->source().begin;
    const auto& y = b.value->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });

  PoolConfig cfg;
  // The defaults are set before any setter runs, so keys in the file override them; they are built
  // from DEFAULT_CHAIN_ID even when the file sets chain_id.
  cfg.pool_key_path = default_pool_key_path();
  cfg.ledger_path = default_ledger_path();
  for (const auto& f : found) {
    auto r = f.spec->set(cfg, KeyContext{f.spec->name, *f.value});
    // Parsing stops at the first failing key and the partly filled cfg is dropped.
    if (!r) return err(std::move(r).error());
  }
  // This runs after all the setters, so a type error anywhere in the file is reported before a
  // missing required field.
  for (const auto& spec : key_specs()) {
    if (spec.required && !doc.contains(spec.name)) return err("missing field `" + std::string(spec.name) + "`");
  }
  return cfg;
}

support::Result<std::string, std::string> read_config_text(const std::filesystem::path& path) {
  auto r = support_io::read_file_bounded_detailed(path, MAX_CONFIG_FILE_BYTES);
  if (!r) {
    const auto& e = r.error();
    // A file over the size limit gets its own message; every other read failure uses the system's
    // text.
    if (e.code == std::errc::file_too_large) {
      return err("file is larger than " + std::to_string(MAX_CONFIG_FILE_BYTES) + " bytes");
    }
    return err(e.code.message());
  }
  const auto& text = r.value();
  // The bytes are checked as UTF-8 before they reach the TOML parser.
  if (!serialization::valid_utf8(
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    return err(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(r).value();
}

support::Result<std::string, std::string> PoolConfig::resolved_http_bind() const {
  // Without http_bind, the address is DEFAULT_HTTP_HOST joined to http_port, for example
  // "<host>:8080" when http_port is 8080.
  const std::string candidate =
      http_bind ? *http_bind : std::string(DEFAULT_HTTP_HOST) + ":" + std::to_string(http_port);
  const auto loopback = parse_socket_address(candidate);
  if (!loopback) return err("invalid pool HTTP bind " + candidate + ": invalid socket address syntax");
  // A host that is valid but not loopback is refused unless allow_public_http is set.
  if (!*loopback && !allow_public_http) {
    return err("pool HTTP bind " + candidate +
               " is public; set allow_public_http=true only with explicit operator approval");
  }
  return candidate;
}

support::Result<void, std::string> PoolConfig::validate_fee_rate() const {
  // The error text calls MAX_FEE_RATE_BPS 100%, so any rate above it would take more than the
  // whole reward.
  if (fee_rate_bps > MAX_FEE_RATE_BPS) {
    return err("fee_rate_bps " + std::to_string(fee_rate_bps) + " exceeds " + std::to_string(MAX_FEE_RATE_BPS) +
               " (100%): the pool fee would be larger than the block reward");
  }
  return {};
}

std::string default_chain_id() { return std::string(DEFAULT_CHAIN_ID); }

// Letters, digits, '-' and '_' are kept, every other ASCII byte becomes '-', and each multi-byte
// UTF-8 character becomes a single '-'. So "main.net/é" becomes "main-net--", and distinct ids
// such as "a.b" and "a/b" share the segment "a-b".
std::string storage_segment_for_chain(std::string_view chain_id) {
  std::string out;
  out.reserve(chain_id.size());
  for (std::size_t i = 0; i < chain_id.size(); ++i) {
    const auto c = static_cast<unsigned char>(chain_id[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
      out.push_back(keep ? static_cast<char>(c) : '-');
      continue;
    }
    // One "-" per character: skip the continuation bytes of this one.
    out.push_back('-');
    while (i + 1 < chain_id.size() && (static_cast<unsigned char>(chain_id[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::filesystem::path default_pool_key_path_for_chain(std::string_view chain_id) {
  // The key and the ledger sit together under STORAGE_BASE_DIR/<segment>/pool/, so each chain id
  // that maps to a different segment gets its own directory.
  return std::string(STORAGE_BASE_DIR) + "/" + storage_segment_for_chain(chain_id) + "/pool/pool_key.bin";
}

std::filesystem::path default_ledger_path_for_chain(std::string_view chain_id) {
  return std::string(STORAGE_BASE_DIR) + "/" + storage_segment_for_chain(chain_id) + "/pool/pool_ledger.json";
}

std::filesystem::path default_pool_key_path() { return default_pool_key_path_for_chain(DEFAULT_CHAIN_ID); }
std::filesystem::path default_ledger_path() { return default_ledger_path_for_chain(DEFAULT_CHAIN_ID); }

}  // namespace corvane::pool
