#pragma once
// Guards that keep one chain's pool files away from a pool serving another
// chain: the storage scope check (every storage path holds the chain's
// segment as a whole component) and the storage marker
// "pool_storage_profile.toml" beside the ledger, written on first use and
// checked on every start. Run once on the start-up task, before any storage
// file is opened; they change nothing but the marker and its directory.
//
// Also the temporary-name rule of the pool's whole-file saves: the file's
// extension replaced by "tmp" (added when there is none).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace corvane::pool {

inline constexpr std::string_view STORAGE_MARKER_FILE_NAME = "pool_storage_profile.toml";
inline constexpr std::string_view STORAGE_MARKER_VERSION = "1";
inline constexpr std::string_view STORAGE_MARKER_WARNING =
    "Corvane pool storage belongs to this network profile; do not reuse across chains.";
// The marker is four short lines; a larger file is not one.
inline constexpr std::size_t MAX_STORAGE_MARKER_BYTES = 64 * 1024;

support::Result<void, std::string> validate_path_scope(std::string_view key_name, const std::filesystem::path& path,
                                                       std::string_view chain_id);

std::string render_pool_storage_marker(std::string_view chain_id, std::string_view segment);
support::Result<void, std::string> validate_pool_storage_marker(std::string_view text, std::string_view chain_id,
                                                                std::string_view segment,
                                                                const std::filesystem::path& marker_path);
// The trimmed value of the first "key = value" line with this key.
std::optional<std::string> marker_value(std::string_view text, std::string_view key);
// The unescaped content of a double-quoted value.
std::optional<std::string> marker_quoted_value(std::string_view text, std::string_view key);

// "pool_ledger.json" -> "pool_ledger.tmp"; "ledger" -> "ledger.tmp";
// "x.tmp" -> "x.tmp.tmp" (never the path itself).
std::filesystem::path temp_path_for(const std::filesystem::path& path);

}  // namespace corvane::pool
