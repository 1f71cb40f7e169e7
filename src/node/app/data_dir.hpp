#pragma once
// The guard that keeps a data directory to one chain: the profile marker
// network_profile.toml, written on first start and compared on every later
// one, and the refusal of directories that hold chain or P2P files from
// before data directories were scoped by profile. Migrating such data is
// left to the operator: nothing here deletes or renames a file.
//
// It also writes the bootstrap file the P2P layer reads, from the
// --bootstrap values.
//
// Plain functions over the file system, called once per start from
// start-up: the marker check before the chain database is opened, the
// bootstrap file only when the P2P node is to run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/app/config.hpp"
#include "support/result.hpp"

namespace corvane::node::app {

inline constexpr std::string_view PROFILE_MARKER_FILE = "network_profile.toml";
inline constexpr std::string_view BOOTSTRAP_FILE = "bootstrap_nodes.toml";
// The largest marker read back; a real one is three short lines.
inline constexpr std::size_t MAX_MARKER_BYTES = 64 * 1024;

// Checks the resolved data directory (which must exist) against the
// configured chain, writing the marker when there is none. Error: the
// refusal text.
support::Result<void, std::string> ensure_data_dir_profile_marker(const NodeConfig& config);

// The value of `key` in marker text: the first line "key = value" (spaces
// around "=" and quotes around the value are dropped; no unescaping).
std::optional<std::string> marker_value(std::string_view text, std::string_view key);

// The marker text for a configuration: three lines chain_id,
// network_profile, p2p_profile.
std::string marker_text(const NodeConfig& config);

// One --bootstrap value as the canonical text of its multiaddr, once the
// P2P address check accepts it; or the parse or check error text.
support::Result<std::string, std::string> canonical_bootstrap_addr(std::string_view value);

// Writes <p2p profile dir>/bootstrap_nodes.toml from the --bootstrap values,
// replacing any earlier list whole; with no values nothing is touched.
// Refuses --bootstrap together with --standalone, and any value that is not
// a supported multiaddr (then nothing is written). Error: the refusal text.
support::Result<void, std::string> ensure_cli_bootstrap_config(const NodeConfig& config);

// The bootstrap file for a list of canonical addresses, each quoted with
// backslashes and double quotes escaped.
std::string bootstrap_file_text(const std::vector<std::string>& canonical_addrs);

}  // namespace corvane::node::app
