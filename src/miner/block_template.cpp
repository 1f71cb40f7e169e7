/*
 * Reads the node's mining template from strict JSON into a `BlockTemplate`. The `KEYS` table fixes
 * each key's position and whether it may be absent. `read_value` maps a position to the typed
 * reader for that field. An array must hold exactly 23 values in table order, while an object is
 * searched key by key and keys outside the table are ignored. The first failure ends parsing with
 * a message naming the key.
 */
#include "miner/block_template.hpp"

#include <array>
#include <limits>
#include <optional>

#include "http_client/json_strict.hpp"

namespace corvane::miner {

namespace {

using json = nlohmann::json;
using support::err;
using Check = support::Result<void, std::string>;

// Only Required is checked when a key is missing. EmptyText and TierTwo are handled alike, and the
// record's default is kept: an empty string, or tier 2.
enum class Presence { Required, EmptyText, TierTwo };

struct Key {
  std::string_view name;
  Presence presence;
};

// The template's keys in the node's order; the array form follows it.
constexpr std::array<Key, TEMPLATE_KEY_COUNT> KEYS = {{
    {"chain_id", Presence::EmptyText},       {"network_profile", Presence::EmptyText},
    {"genesis_hash", Presence::EmptyText},   {"stratum_profile", Presence::EmptyText},
    {"height", Presence::Required},          {"version", Presence::Required},
    {"prev_hash", Presence::Required},       {"difficulty_target", Presence::Required},
    {"vporam_tier", Presence::TierTwo},      {"timestamp", Presence::Required},
    {"vporam_params_id", Presence::Required}, {"vporam_epoch", Presence::Required},
    {"vporam_epoch_seed", Presence::Required}, {"vporam_dataset_root", Presence::Required},
    {"fee_total", Presence::Required},       {"merkle_branches", Presence::Required},
    {"transactions", Presence::Required},    {"block_subsidy", Presence::Required},
    {"miner_subsidy", Presence::Required},   {"dev_fund_amount", Presence::Required},
    {"dev_fund_script", Presence::Required}, {"total_fees", Presence::Required},
    {"miner_total", Presence::Required},
}};

std::string bad(std::string_view key, std::string_view what) {
  return "template key " + std::string(key) + ": " + std::string(what);
}

template <class U>
Check read_uint(std::string_view key, const json& v, U& out) {
  // Negative and fractional JSON numbers are not unsigned integers, so -1 and 1.5 both fail here.
  if (!v.is_number_unsigned()) return err(bad(key, "expected a non-negative integer"));
  const auto n = v.get<std::uint64_t>();
  // The range is checked against the target field's type. For the one-byte `vporam_tier`, 256
  // gives "template key vporam_tier: out of range".
  if (n > std::numeric_limits<U>::max()) return err(bad(key, "out of range"));
  out = static_cast<U>(n);
  return {};
}

Check read_text(std::string_view key, const json& v, std::string& out) {
  if (!v.is_string()) return err(bad(key, "expected a string"));
  out = v.get<std::string>();
  return {};
}

Check read_texts(std::string_view key, const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return err(bad(key, "expected an array of strings"));
  // Any earlier contents are discarded. If an item fails partway, the whole template is refused,
  // so the partial list is never returned.
  out.clear();
  out.reserve(v.size());
  for (const json& item : v) {
    if (!item.is_string()) return err(bad(key, "expected an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return {};
}

// Reads the value of key `index` into the template.
Check read_value(std::size_t index, const json& v, BlockTemplate& t) {
  const std::string_view k = KEYS[index].name;
  // The case numbers must follow the order of `KEYS`, because both array positions and object
  // lookups reach a field through its index. The default case serves index 22, `miner_total`.
  switch (index) {
    case 0: return read_text(k, v, t.chain_id);
    case 1: return read_text(k, v, t.network_profile);
    case 2: return read_text(k, v, t.genesis_hash);
    case 3: return read_text(k, v, t.stratum_profile);
    case 4: return read_uint(k, v, t.height);
    case 5: return read_uint(k, v, t.version);
    case 6: return read_text(k, v, t.prev_hash);
    case 7: return read_uint(k, v, t.difficulty_target);
    case 8: return read_uint(k, v, t.vporam_tier);
    case 9: return read_uint(k, v, t.timestamp);
    case 10: return read_uint(k, v, t.vporam_params_id);
    case 11: return read_uint(k, v, t.vporam_epoch);
    case 12: return read_text(k, v, t.vporam_epoch_seed);
    case 13: return read_text(k, v, t.vporam_dataset_root);
    case 14: return read_uint(k, v, t.fee_total);
    case 15: return read_texts(k, v, t.merkle_branches);
    case 16: return read_texts(k, v, t.transactions);
    case 17: return read_uint(k, v, t.block_subsidy);
    case 18: return read_uint(k, v, t.miner_subsidy);
    case 19: return read_uint(k, v, t.dev_fund_amount);
    case 20: return read_text(k, v, t.dev_fund_script);
    case 21: return read_uint(k, v, t.total_fees);
    default: return read_uint(k, v, t.miner_total);
  }
}

}  // namespace

support::Result<BlockTemplate, std::string> parse_block_template(std::string_view body) {
  auto doc = http_client::parse_json_strict(body);
  if (!doc) return err("template is not valid JSON: " + doc.error());
  BlockTemplate t;
  if (doc->is_array()) {
    // The array form has no optional keys, so its length must match exactly.
    if (doc->size() != TEMPLATE_KEY_COUNT) {
      return err("template array holds " + std::to_string(doc->size()) + " values, expected " +
                 std::to_string(TEMPLATE_KEY_COUNT));
    }
    for (std::size_t i = 0; i < TEMPLATE_KEY_COUNT; ++i) {
      // In the array form, position i is read with the rules of `KEYS[i]`.
      auto r = read_value(i, (*doc)[i], t);
      if (!r) return err(std::move(r).error());
    }
    return t;
  }
  if (!doc->is_object()) return err(std::string("template is neither an object nor an array"));
  for (std::size_t i = 0; i < TEMPLATE_KEY_COUNT; ++i) {
    // A key that appears in the object but not in `KEYS` is never looked up, which is how unknown
    // keys are skipped.
    const auto it = doc->find(std::string(KEYS[i].name));
    if (it == doc->end()) {
      // For example, an object without `height` gives "template key height: missing".
      if (KEYS[i].presence == Presence::Required) return err(bad(KEYS[i].name, "missing"));
      continue;  // the defaults of the record stand
    }
    auto r = read_value(i, *it, t);
    if (!r) return err(std::move(r).error());
  }
  return t;
}

}  // namespace corvane::miner
