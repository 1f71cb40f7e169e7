/*
 * Guards a data directory against holding another chain's data, and writes the bootstrap list the
 * P2P layer reads. ensure_data_dir_profile_marker first refuses a default root that still holds
 * unscoped legacy files. It then either writes a fresh marker built by marker_text, refusing a
 * scoped directory that has legacy files but no marker, or reads the existing marker, checks that
 * it is UTF-8 and compares the three values marker_value extracts. ensure_cli_bootstrap_config
 * canonicalises every --bootstrap value through canonical_bootstrap_addr before it creates the
 * profile directory and writes bootstrap_file_text. Every refusal comes back as text.
 */
#include "node/app/data_dir.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "libp2p/multiaddr.hpp"
#include "p2p/error.hpp"
#include "p2p/identity.hpp"
#include "profile/network_profile.hpp"
#include "support/debug.hpp"
#include "support_io/atomic_file.hpp"

namespace corvane::node::app {

namespace fs = std::filesystem;

namespace {

// Names that, directly in a data directory, mean chain or P2P files from
// before data directories were scoped by profile.
constexpr std::array<std::string_view, 4> LEGACY_NAMES = {"chain.db", "node_key.bin", "peers.dat",
                                                          "bootstrap_nodes.toml"};

// True only when the query succeeds and finds something; a query error counts as absent, so an
// unreadable path never causes a legacy refusal.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // Any kind of entry counts, a dangling symbolic link included.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Joins the legacy names found directly in dir with ", ", in LEGACY_NAMES order, and is empty when
// there are none. Example: with chain.db and peers.dat present the result is "chain.db,
// peers.dat".
std::string legacy_names_in(const fs::path& dir) {
  std::string found;
  for (const auto name : LEGACY_NAMES) {
    if (!entry_exists(dir / name)) continue;
    if (!found.empty()) found += ", ";
    found += name;
  }
  return found;
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A strict check. Lead bytes 0x80–0xC1 and 0xF5–0xFF are rejected at once, and continuation bytes
// must be 10xxxxxx. Example: C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9 and is accepted; E0 80 80
// decodes to 0, which is below 0x800, so it is rejected as overlong.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string optional_debug(const std::optional<std::string>& v) { return support::debug_string(v); }

// Writes `text` directly under its final name (create or truncate).
support::Result<void, std::string> write_plain(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return support::err(std::string(std::strerror(errno)));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  // The check comes after the flush, so a failed write or flush is reported, not only a failed
  // open.
  if (!out) return support::err(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

// The profile names are derived from the chain id through NetworkProfile::for_chain, the same
// derivation the check below compares against.
std::string marker_text(const NodeConfig& config) {
  const auto p = profile::NetworkProfile::for_chain(config.chain_id);
  std::string s;
  s += "chain_id = \"" + config.chain_id + "\"\n";
  s += "network_profile = \"" + p.network_profile + "\"\n";
  s += "p2p_profile = \"" + p.p2p_profile + "\"\n";
  return s;
}

// Takes the first line whose trimmed key matches. Lines without '=' are skipped, and a last line
// without a newline is still read. Example: the line ` chain_id = "corvane-v1"\r\n` yields
// corvane-v1 once the carriage return, the spaces and the quotes are dropped.
std::optional<std::string> marker_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) != key) continue;
    std::string_view value = trim(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

support::Result<void, std::string> ensure_data_dir_profile_marker(const NodeConfig& config) {
  const fs::path dir = config.resolved_data_dir();
  const fs::path marker = dir / PROFILE_MARKER_FILE;
  const auto profile = profile::NetworkProfile::for_chain(config.chain_id);

  // The check looks at the default root itself, not its scoped subdirectory, because legacy files
  // at ./corvane_data would otherwise sit unnoticed beside ./corvane_data/<segment>.
  if (config.data_dir_is_default()) {
    const std::string found = legacy_names_in(config.data_dir);
    if (!found.empty()) {
      return support::err("default data_dir " + config.data_dir.string() +
                          " contains unscoped legacy network data at its root; refusing to silently orphan or "
                          "reuse it while booting scoped profile dir " +
                          dir.string() + ". Migrate explicitly before booting: " + found);
    }
  }

  std::error_code ec;
  (void)fs::status(marker, ec);
  if (ec) {
    // Any failure to read the marker's metadata counts as no marker.
    const std::string found = legacy_names_in(dir);
    if (!found.empty()) {
      return support::err("data_dir " + dir.string() + " contains unscoped legacy network data without " +
                          std::string(PROFILE_MARKER_FILE) + "; migrate explicitly before booting this profile: " +
                          found);
    }
    // The marker is written only after the legacy check passes, so a directory with legacy data
    // never gets a marker that would let it through on a later start.
    if (auto w = write_plain(marker, marker_text(config)); !w) {
      return support::err("failed to write " + marker.string() + ": " + w.error());
    }
    return {};
  }

  auto text = support_io::read_file_bounded(marker, MAX_MARKER_BYTES);
  if (!text) return support::err("failed to read " + marker.string() + ": " + text.error());
  if (!valid_utf8(*text)) {
    return support::err("failed to read " + marker.string() + ": stream did not contain valid UTF-8");
  }
  const auto got_chain = marker_value(*text, "chain_id");
  const auto got_network = marker_value(*text, "network_profile");
  const auto got_p2p = marker_value(*text, "p2p_profile");
  // A missing key yields nullopt, which never equals a string, so a marker lacking any of the
  // three lines is refused like a mismatched one.
  if (got_chain == config.chain_id && got_network == profile.network_profile && got_p2p == profile.p2p_profile) {
    return {};
  }
  return support::err("data_dir " + dir.string() + " belongs to a different network profile (marker chain_id=" +
                      optional_debug(got_chain) + ", network_profile=" + optional_debug(got_network) +
                      ", p2p_profile=" + optional_debug(got_p2p) + "; expected chain_id=" + config.chain_id +
                      ", network_profile=" + profile.network_profile + ", p2p_profile=" + profile.p2p_profile +
                      ")");
}

std::string bootstrap_file_text(const std::vector<std::string>& canonical_addrs) {
  std::string s = "bootstrap_nodes = [\n";
  for (const auto& addr : canonical_addrs) {
    s += "  \"";
    for (const char c : addr) {
      // Only backslash and double quote are escaped, so neither can end the quoted string early.
      if (c == '\\' || c == '"') s.push_back('\\');
      s.push_back(c);
    }
    s += "\",\n";
  }
  s += "]\n";
  return s;
}

// The text written is the parsed multiaddr's own rendering, not the raw option text, and only
// after the P2P address check accepts it.
support::Result<std::string, std::string> canonical_bootstrap_addr(std::string_view value) {
  auto addr = libp2p::Multiaddr::parse(value);
  if (!addr) return support::err(libp2p::display(addr.error()));
  if (auto v = p2p::validate_multiaddr(*addr); !v) return support::err(p2p::display(v.error()));
  return addr->to_string();
}

support::Result<void, std::string> ensure_cli_bootstrap_config(const NodeConfig& config) {
  if (config.bootstrap.empty()) return {};
  // This is tested before any value is parsed, so the conflict is reported even when every value
  // is valid.
  if (config.standalone) return support::err(std::string("--bootstrap cannot be used with --standalone"));
  std::vector<std::string> canonical;
  canonical.reserve(config.bootstrap.size());
  // All values are checked before the disk is touched, so one bad value leaves an earlier
  // bootstrap file unchanged.
  for (const auto& value : config.bootstrap) {
    auto addr = canonical_bootstrap_addr(value);
    if (!addr) {
      return support::err("invalid --bootstrap multiaddr " + support::debug_string(value) + ": " + addr.error());
    }
    canonical.push_back(std::move(*addr));
  }
  const fs::path dir = config.p2p_profile_dir();
  std::error_code ec;
  // On a first start the profile directory may not exist yet; create_directories also succeeds
  // when it already exists.
  fs::create_directories(dir, ec);
  if (ec) return support::err("failed to create " + dir.string() + ": " + ec.message());
  const fs::path file = dir / BOOTSTRAP_FILE;
  if (auto w = write_plain(file, bootstrap_file_text(canonical)); !w) {
    return support::err("failed to write " + file.string() + ": " + w.error());
  }
  return {};
}

}  // namespace corvane::node::app
