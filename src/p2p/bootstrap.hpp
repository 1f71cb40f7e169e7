#pragma once
// The node's first peers and the diversity of its outbound ones. There are
// no built-in addresses: every bootstrap address comes from
// `bootstrap_nodes.toml` in the node's P2P profile directory (key
// `bootstrap_nodes`, an array of multiaddress texts). Outbound peers are kept
// in different IPv4 /16 networks, loopback exempt.
//
// Free functions without state; callable from any thread. The file is read
// with a size bound and only parsed: nothing in it becomes a path, and the
// addresses are dialled only after the dial path's own checks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "libp2p/multiaddr.hpp"

namespace corvane::p2p {

inline constexpr std::string_view BOOTSTRAP_FILE_NAME = "bootstrap_nodes.toml";
// Far beyond any honest list of addresses.
inline constexpr std::size_t MAX_BOOTSTRAP_FILE_BYTES = 1024 * 1024;

// The addresses of the bootstrap file in `p2p_dir`, in file order; entries
// that do not parse are skipped with a warning. A missing file (or no
// directory) gives none, silently; an unreadable or malformed file gives none
// with a warning. Always logs INFO "bootstrap nodes loaded".
std::vector<libp2p::Multiaddr> load_bootstrap(const std::optional<std::filesystem::path>& p2p_dir);

// a + 256 * b for an address whose first component is /ip4/a.b.c.d.
std::optional<std::uint16_t> extract_ipv4_subnet16(const libp2p::Multiaddr& address);

// Subnet keys held by outbound peers, with their number of holders.
using SubnetCounts = std::map<std::uint16_t, std::size_t>;
using SubnetKeyFn = std::function<std::optional<std::uint16_t>(const libp2p::Multiaddr&)>;

// True when the address has no subnet key, is a loopback (first octet 127),
// or its key is held by no outbound peer. `key_fn` replaces
// extract_ipv4_subnet16 when given.
bool outbound_subnet_ok(const libp2p::Multiaddr& address, const SubnetCounts& outbound_subnets,
                        const SubnetKeyFn& key_fn = {});

}  // namespace corvane::p2p
