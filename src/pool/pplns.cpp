/*
 * Keeps the last window_size_ share records, weighs each share by the inverse of its target, and
 * divides an amount among worker names in exact proportion to those weights. The window is saved
 * as a JSON array of objects, oldest first. Loading reads the file under a byte bound and a value
 * bound, reads each record by field name, and replays the records through record_share, so that
 * only the newest ones stay and sequence numbers continue from them. start_from_snapshot wraps the
 * load and renames a file it cannot read out of the way.
 */
#include "pool/pplns.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "pool/json_tree.hpp"
#include "pool/record_reader.hpp"
#include "support/checked.hpp"
#include "support_io/log.hpp"

namespace corvane::pool {

namespace fs = std::filesystem;
using support::err;
using support::u128;

namespace {
// Four values per record; a snapshot far larger than a window is still read
// (its oldest records are dropped), within this bound.
constexpr std::size_t MAX_SNAPSHOT_VALUES = 8 * PPLNS_WINDOW_SIZE * 10;
}  // namespace

// Pushes first and trims after, so with a window size of 0 nothing is kept, but the record is
// still numbered.
std::uint64_t PplnsTracker::record_share(PplnsShareRecord record) {
  window_.push_back(std::move(record));
  while (window_.size() > window_size_) window_.pop_front();
  // Post-increment: the first record appended gets 0, and first_sequence() is next_sequence_ minus
  // the window size.
  return next_sequence_++;
}

namespace {

// floor(a * b / c) for 0 < c and b <= c, exact although a * b takes up to
// 192 bits. The quotient is at most a.
std::uint64_t mul_div(std::uint64_t a, u128 b, u128 c) {
  // b is split into 64-bit halves so that each partial product fits in 128 bits.
  const u128 low_part = static_cast<u128>(a) * static_cast<std::uint64_t>(b);
  const u128 high_part = static_cast<u128>(a) * static_cast<std::uint64_t>(b >> 64);
  // a * b = hi * 2^128 + lo, with hi < c because a * b < 2^64 * c.
  const u128 lo = low_part + (high_part << 64);
  u128 rem = (high_part >> 64) + (lo < low_part ? 1 : 0);
  // The high word is zero when a * b fits in 128 bits, and plain division is exact. Example: a =
  // 10,000, b = 3, c = 7 gives 30,000 / 7 = 4,285.
  if (rem == 0) return static_cast<std::uint64_t>(lo / c);
  u128 quotient = 0;
  // Bit-by-bit long division of hi:lo by c. carry catches the bit that shifts out of rem. When
  // carry is set, the true remainder is at least 2^128, which exceeds c, and the wrapping
  // subtraction still leaves the right value.
  for (int bit = 127; bit >= 0; --bit) {
    const bool carry = (rem >> 127) != 0;
    rem = (rem << 1) | ((lo >> bit) & 1);
    quotient <<= 1;
    if (carry || rem >= c) {
      rem -= c;
      quotient |= 1;
    }
  }
  return static_cast<std::uint64_t>(quotient);
}

}  // namespace

PayeeWeights PplnsTracker::payee_weights() const {
  PayeeWeights out;
  for (const auto& r : window_) {
    // Example: a target of 2^63 weighs 1, and a target of 1 (or 0) weighs 2^64 - 1. Even 50,000
    // shares of the top weight stay below 2^80, so the u128 sums cannot overflow.
    const std::uint64_t weight = support::U64_MAX / std::max<std::uint64_t>(r.share_difficulty_target, 1);
    out.by_name[r.worker_name] += weight;
    out.total += weight;
  }
  return out;
}

std::map<std::string, std::uint64_t> split_by_weight(std::uint64_t amount, const PayeeWeights& weights) {
  std::map<std::string, std::uint64_t> out;
  if (weights.total == 0) return out;
  std::uint64_t handed_out = 0;
  std::uint64_t* largest = nullptr;
  u128 largest_weight = 0;
  for (const auto& [name, weight] : weights.by_name) {
    // mul_div needs b <= c, and that holds because each name's weight is one part of total.
    const std::uint64_t share = mul_div(amount, weight, weights.total);
    // by_name is iterated in sorted order, so each insertion lands at the end. The address of slot
    // stays valid because map nodes do not move.
    auto& slot = out.emplace_hint(out.end(), name, share)->second;
    handed_out += share;  // the shares add up to at most `amount`
    // Names come in order: among equal weights the first keeps the place.
    if (largest == nullptr || weight > largest_weight) {
      largest = &slot;
      largest_weight = weight;
    }
  }
  // Example: 10,000 split among three equal weights gives 3,333 each, 9,999 handed out, and the
  // first name gets 3,334.
  if (largest != nullptr) *largest += amount - handed_out;
  return out;
}

BasisPoints PplnsTracker::compute_payout_shares() const {
  return split_by_weight(BASIS_POINTS_TOTAL, payee_weights());
}

std::string pplns_snapshot_json(const PplnsTracker& tracker) {
  auto doc = nlohmann::ordered_json::array();
  for (const auto& r : tracker.window()) {
    nlohmann::ordered_json rec;
    rec["worker_name"] = json::sanitize_utf8(r.worker_name);
    rec["share_difficulty_target"] = r.share_difficulty_target;
    rec["timestamp"] = r.timestamp;
    doc.push_back(std::move(rec));
  }
  // An indent of -1 gives the compact form, and the replace handler keeps dump from throwing on
  // bytes that are not valid UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

support::Result<PplnsTracker, PoolError> PplnsTracker::load_snapshot(const fs::path& path) {
  auto text = json::read_file(path, MAX_PPLNS_SNAPSHOT_BYTES);
  if (!text) return err(PoolError::io(text.error().code, text.error().text));
  PplnsTracker tracker;
  // An empty optional from read_file is the missing-file case, which starts an empty tracker.
  if (!text->has_value()) return tracker;
  auto doc = json::parse(**text, MAX_SNAPSHOT_VALUES);
  if (!doc) return err(PoolError::config("pplns deserialize: " + doc.error()));
  // Every field is required and positional form is refused below, so only objects are accepted;
  // extra keys are skipped.
  static const std::vector<records::FieldSpec> fields = {
      {"worker_name", true}, {"share_difficulty_target", true}, {"timestamp", true}};
  auto list = records::list_of<PplnsShareRecord>(records::Ref(*doc), "$", [&](records::Ref item, const std::string& where)
                                   -> support::Result<PplnsShareRecord, std::string> {
    auto f = records::fields_of(item, where, fields, /*allow_positional=*/false);
    if (!f) return err(std::move(f).error());
    auto name = records::text_of(f->at(0), where + ".worker_name");
    if (!name) return err(std::move(name).error());
    auto target = records::u64_of(f->at(1), where + ".share_difficulty_target");
    if (!target) return err(std::move(target).error());
    auto time = records::u64_of(f->at(2), where + ".timestamp");
    if (!time) return err(std::move(time).error());
    return PplnsShareRecord{std::move(name).value(), *target, *time};
  });
  if (!list) return err(PoolError::config("pplns deserialize: " + list.error()));
  // Replaying through record_share drops all but the last window_size_ records and numbers the
  // loaded records from 0.
  for (auto& r : *list) tracker.record_share(std::move(r));
  return tracker;
}

support::Result<void, PoolError> PplnsTracker::save_snapshot(const fs::path& path) const {
  const std::string text = pplns_snapshot_json(*this);
  auto written = json::replace_file(path, text);
  // replace_file reports only text, so the code is a generic io_error.
  if (!written) return err(PoolError::io(std::make_error_code(std::errc::io_error), std::move(written).error()));
  return {};
}

support::Result<SnapshotStart, PoolError> start_from_snapshot(const fs::path& path, core_types::Timestamp now) {
  constexpr std::string_view TARGET = "pool::server";
  namespace log = support_io::log;
  auto loaded = PplnsTracker::load_snapshot(path);
  if (loaded) {
    CORVANE_LOG_INFO(TARGET, "PPLNS snapshot loaded", log::kv("path", path.string()), log::kv("size", loaded->size()));
    return SnapshotStart{std::move(loaded).value(), std::nullopt, std::nullopt};
  }
  // now keeps a later unreadable file from landing on the same aside name unless two failures
  // share a second.
  const fs::path aside = path.string() + ".unreadable-" + std::to_string(now);
  // Every load failure is renamed aside, Io as well as Config; a missing file loads successfully
  // and never reaches this point.
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    // errno is read right after rename fails, before any call that could change it.
    const std::error_code code(errno, std::system_category());
    return err(PoolError::io(code, "PPLNS snapshot " + path.string() + " could not be loaded (" +
                                       loaded.error().message() + ") nor moved aside to " + aside.string() + ": " +
                                       code.message()));
  }
  CORVANE_LOG_WARN(TARGET, "failed to load PPLNS snapshot, starting empty", log::kv("error", loaded.error().message()),
                   log::kv("moved_to", aside.string()));
  return SnapshotStart{PplnsTracker(), std::move(loaded).error(), aside};
}

}  // namespace corvane::pool
