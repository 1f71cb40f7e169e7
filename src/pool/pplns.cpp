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

void PplnsTracker::record_share(PplnsShareRecord record) {
  window_.push_back(std::move(record));
  while (window_.size() > window_size_) window_.pop_front();
}

BasisPoints PplnsTracker::compute_payout_shares() const {
  BasisPoints out;
  if (window_.empty()) return out;
  std::map<std::string, u128> sums;
  u128 total = 0;
  for (const auto& r : window_) {
    const std::uint64_t weight = support::U64_MAX / std::max<std::uint64_t>(r.share_difficulty_target, 1);
    sums[r.worker_name] += weight;
    total += weight;
  }
  if (total == 0) return out;
  std::uint64_t handed_out = 0;
  std::size_t i = 0;
  for (const auto& [name, sum] : sums) {
    std::uint64_t bp = 0;
    if (++i < sums.size()) {
      bp = static_cast<std::uint64_t>(sum * BASIS_POINTS_TOTAL / total);
      handed_out += bp;
    } else {
      bp = support::saturating_sub(BASIS_POINTS_TOTAL, handed_out);
    }
    out.emplace(name, bp);
  }
  return out;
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
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

support::Result<PplnsTracker, PoolError> PplnsTracker::load_snapshot(const fs::path& path) {
  auto text = json::read_file(path, MAX_PPLNS_SNAPSHOT_BYTES);
  if (!text) return err(PoolError::io(text.error().code, text.error().text));
  PplnsTracker tracker;
  if (!text->has_value()) return tracker;
  auto doc = json::parse(**text, MAX_SNAPSHOT_VALUES);
  if (!doc) return err(PoolError::config("pplns deserialize: " + doc.error()));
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
  for (auto& r : *list) tracker.record_share(std::move(r));
  return tracker;
}

support::Result<void, PoolError> PplnsTracker::save_snapshot(const fs::path& path) const {
  const std::string text = pplns_snapshot_json(*this);
  auto written = json::replace_file(path, text);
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
  const fs::path aside = path.string() + ".unreadable-" + std::to_string(now);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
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
