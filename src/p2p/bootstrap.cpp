/*
 * Turns the optional bootstrap file into dial addresses, and checks whether an outbound address
 * would share an IPv4 /16 with an existing outbound peer. load_bootstrap reads the file under a
 * size bound and has bootstrap_entries extract the string array. It then parses each string as a
 * multiaddress, dropping bad entries one at a time, while a read or TOML failure discards the
 * whole file. outbound_subnet_ok keys the address and tests the key against counts that the caller
 * maintains.
 */
#include "p2p/bootstrap.hpp"

#include <system_error>

#include <toml++/toml.h>

#include "support_io/atomic_file.hpp"
#include "support_io/log.hpp"

namespace corvane::p2p {

namespace {

namespace log = support_io::log;
constexpr std::string_view LOG_TARGET = "p2p";

// The entries of the document's `bootstrap_nodes`, or why there are none.
support::Result<std::vector<std::string>, std::string> bootstrap_entries(std::string_view text) {
  // toml::parse reports syntax errors by throwing; the catch turns them into the same error-text
  // result as a missing or mistyped field.
  try {
    const toml::table doc = toml::parse(text);
    const toml::node* node = doc.get("bootstrap_nodes");
    if (node == nullptr) return support::err(std::string("missing field `bootstrap_nodes`"));
    const toml::array* array = node->as_array();
    if (array == nullptr) return support::err(std::string("`bootstrap_nodes` is not an array"));
    std::vector<std::string> out;
    for (const toml::node& entry : *array) {
      const auto s = entry.value<std::string>();
      // A single non-string entry fails the whole list, unlike an unparsable address string, which
      // load_bootstrap skips on its own.
      if (!s) return support::err(std::string("`bootstrap_nodes` holds an entry that is not a string"));
      out.push_back(*s);
    }
    return out;
  } catch (const toml::parse_error& e) {
    return support::err(std::string(e.description()));
  }
}

std::optional<std::uint8_t> ipv4_first_octet(const libp2p::Multiaddr& address) {
  if (address.empty()) return std::nullopt;
  const auto ip = address.components().front().as_ip4();
  if (!ip) return std::nullopt;
  return (*ip)[0];
}

}  // namespace

std::vector<libp2p::Multiaddr> load_bootstrap(const std::optional<std::filesystem::path>& p2p_dir) {
  std::vector<libp2p::Multiaddr> out;  // no built-in addresses
  std::size_t from_file = 0;
  if (p2p_dir) {
    const std::filesystem::path path = *p2p_dir / BOOTSTRAP_FILE_NAME;
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    // An error while checking existence still leads to a read attempt, so the read's own error
    // gets logged. Only a file known to be absent is passed over silently.
    if (exists || ec) {
      auto text = support_io::read_file_bounded(path, MAX_BOOTSTRAP_FILE_BYTES);
      if (!text) {
        CORVANE_LOG_WARN(LOG_TARGET, "bootstrap_nodes.toml: read error", log::kv("error", text.error()),
                         log::kv("path", path.string()));
      } else if (auto entries = bootstrap_entries(*text); !entries) {
        CORVANE_LOG_WARN(LOG_TARGET, "bootstrap_nodes.toml: TOML parse error — file ignored",
                         log::kv("error", entries.error()), log::kv("path", path.string()));
      } else {
        for (const std::string& entry : *entries) {
          auto addr = libp2p::Multiaddr::parse(entry);
          if (!addr) {
            CORVANE_LOG_WARN(LOG_TARGET, "bootstrap_nodes.toml: invalid multiaddr — skipping", log::kv("addr", entry));
            continue;
          }
          out.push_back(std::move(addr).value());
          ++from_file;
        }
      }
    }
  }
  // n_hardcoded is always 0 because out starts empty, so total equals n_toml.
  CORVANE_LOG_INFO(LOG_TARGET, "bootstrap nodes loaded", log::kv("n_hardcoded", 0), log::kv("n_toml", from_file),
                   log::kv("total", out.size()));
  return out;
}

std::optional<std::uint16_t> extract_ipv4_subnet16(const libp2p::Multiaddr& address) {
  if (address.empty()) return std::nullopt;
  const auto ip = address.components().front().as_ip4();
  if (!ip) return std::nullopt;
  // The first two octets combine low byte first: 10.20.x.x gives 10 + 256 * 20 = 5130, and every
  // address in that /16 shares the key.
  return static_cast<std::uint16_t>((*ip)[0] + 256 * (*ip)[1]);
}

bool outbound_subnet_ok(const libp2p::Multiaddr& address, const SubnetCounts& outbound_subnets,
                        const SubnetKeyFn& key_fn) {
  const auto key = key_fn ? key_fn(address) : extract_ipv4_subnet16(address);
  if (!key) return true;
  // The loopback exemption reads the first octet directly, so it applies even when key_fn returns
  // a key for the address.
  if (ipv4_first_octet(address) == std::uint8_t{127}) return true;
  // Only the key's presence matters; the holder count stored with it is not consulted.
  return !outbound_subnets.contains(*key);
}

}  // namespace corvane::p2p
