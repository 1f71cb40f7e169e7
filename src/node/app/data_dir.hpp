#pragma once
// The guard that keeps a data directory to one chain: the profile marker
// network_profile.toml, written on first start and compared on every later
// one, and the refusal of directories that hold chain or P2P files from
// before data directories were scoped by profile. Migrating such data is
// left to the operator: nothing here deletes or renames a file.
//
// Plain functions over the file system, called once per start from
// start-up before the chain database is opened.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/app/config.hpp"
#include "support/result.hpp"

namespace corvane::node_app {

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

// Turns one --bootstrap value into the canonical text of its multiaddr after
// the P2P address check, or gives the parse or check error text. Supplied
// by the P2P layer, which owns the multiaddr format.
using BootstrapAddrCheck = std::function<support::Result<std::string, std::string>(std::string_view value)>;

// The part of the bootstrap step that needs no multiaddr: --bootstrap
// together with --standalone is refused.
support::Result<void, std::string> check_bootstrap_options(const NodeConfig& config);

// Writes <p2p profile dir>/bootstrap_nodes.toml from the --bootstrap values,
// replacing any earlier list whole; with no values nothing is touched.
// Refuses --bootstrap together with --standalone, and any value the check
// refuses (then nothing is written). Error: the refusal text.
support::Result<void, std::string> ensure_cli_bootstrap_config(const NodeConfig& config,
                                                               const BootstrapAddrCheck& check);

// The bootstrap file for a list of canonical addresses, each quoted with
// backslashes and double quotes escaped.
std::string bootstrap_file_text(const std::vector<std::string>& canonical_addrs);

}  // namespace corvane::node_app
