/*
 * Keeps one chain's pool storage from being used by another. Every storage path must hold the
 * chain's segment as a whole path component, and a marker file beside the ledger records the chain
 * id and segment. ensure_pool_storage_profile_marker runs the scope check first. It then either
 * validates an existing marker or, when there is no marker and no storage file either, creates the
 * directory and publishes a fresh marker; if another process published first, it reads and
 * validates that one instead. validate_storage_paths_distinct separately makes sure no two storage
 * files, nor their temporary save names, resolve to the same file.
 */
#include "pool/storage_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "pool/config.hpp"
#include "serialization/encoding.hpp"
#include "support_io/atomic_file.hpp"

namespace corvane::pool {

namespace fs = std::filesystem;
using support::err;

namespace {

// Strips ASCII whitespace (space, tab, CR, LF, VT, FF) from both ends; an all-blank view becomes
// empty.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Puts a backslash before each backslash and double quote, the inverse of the unescaping in
// marker_quoted_value, so a chain id containing a quote reads back unchanged.
std::string escape_quoted(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Turns an errno value into the system's message text.
std::string sys_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Reads the marker as UTF-8; the error keeps errno so "not found" can be told apart.
struct MarkerRead {
  int error = 0;  // errno, or EILSEQ for bad UTF-8, or EFBIG
  std::string text;
};

// The bounded read's error code is kept as the errno, so a missing file yields ENOENT, which the
// caller takes as "no marker yet"; text that is not valid UTF-8 is reported as EILSEQ and dropped.
MarkerRead read_marker(const fs::path& p) {
  auto r = support_io::read_file_bounded_detailed(p, MAX_STORAGE_MARKER_BYTES);
  if (!r) return {r.error().code.value(), {}};
  const auto& t = r.value();
  if (!serialization::valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()))) {
    return {EILSEQ, {}};
  }
  return {0, std::move(r).value()};
}

// Gives fixed texts for the two codes read_marker sets itself and the system message for any other
// errno.
std::string read_error_text(const MarkerRead& m) {
  if (m.error == EILSEQ) return "stream did not contain valid UTF-8";
  if (m.error == EFBIG) return "file is larger than " + std::to_string(MAX_STORAGE_MARKER_BYTES) + " bytes";
  return sys_text(m.error);
}


// Publishes the marker with its whole text or not at all: the text goes to a
// file of this process first and is then linked to the marker's name, which
// fails when the name exists. A second pool racing on the same fresh
// directory therefore never reads a half-written marker. Gives 0 or errno
// (EEXIST when another process published first).
int publish_marker(const fs::path& marker, std::string_view text) {
  // The process id in the temporary name keeps two pools racing on one directory from writing the
  // same temporary file.
  const fs::path tmp = marker.string() + ".tmp-" + std::to_string(::getpid());
  int fd = -1;
  // At most two tries: after a first EEXIST, the leftover file of a dead process with the same pid
  // is removed and the open is retried once.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && attempt == 0) ::unlink(tmp.c_str());  // left by a crashed run
  }
  if (fd < 0) return errno;
  // The fsync comes before the link so the marker's name never appears ahead of its content on
  // disk; errno is saved before close can overwrite it.
  const bool ok = support_io::write_all(fd, text) && ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return write_errno;
  }
  // link, unlike rename, fails with EEXIST instead of replacing an existing marker. The temporary
  // name is removed in every case, and the marker keeps the content through its own link.
  const int rc = ::link(tmp.c_str(), marker.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  return rc == 0 ? 0 : link_errno;
}

}  // namespace

// Example: "pool_ledger.json" and "pool_ledger.bin" both map to "pool_ledger.tmp", which is why
// validate_storage_paths_distinct also compares the temporary names.
fs::path temp_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  // "x.tmp" would be its own temporary file and be truncated in place.
  if (tmp == path) tmp = path.string() + ".tmp";
  return tmp;
}

support::Result<void, std::string> validate_path_scope(std::string_view key_name, const fs::path& path,
                                                       std::string_view chain_id) {
  // Backslashes count as separators, and each component, the last included, is compared whole with
  // the segment: for segment S, "data/S/ledger.json" passes while "data/S-old/ledger.json" and
  // "data/xS/ledger.json" fail.
  const std::string segment = storage_segment_for_chain(chain_id);
  std::string p = path.string();
  for (auto& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = p;
  for (;;) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == segment) return {};
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return err(std::string(key_name) + " must include network profile segment '" + segment +
             "' to avoid cross-network reuse: " + path.string());
}

support::Result<void, std::string> PoolConfig::validate_storage_scope() const {
  // The paths are checked in turn and the first failure is returned; the snapshot path is checked
  // only when it is set.
  CORVANE_TRY(validate_path_scope("pool_key_path", pool_key_path, chain_id));
  CORVANE_TRY(validate_path_scope("ledger_path", ledger_path, chain_id));
  if (pplns_snapshot_path) CORVANE_TRY(validate_path_scope("pplns_snapshot_path", *pplns_snapshot_path, chain_id));
  return {};
}

// Scans line by line, dropping a trailing CR and skipping lines without '='. Only the first '='
// splits, so "a = b=c" gives key a and value "b=c". Later duplicates of a key are never seen.
std::optional<std::string> marker_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> marker_quoted_value(std::string_view text, std::string_view key) {
  const auto v = marker_value(text, key);
  // A value shorter than two characters, or not both opened and closed by a double quote, counts
  // as absent, so a lone quote is rejected.
  if (!v || v->size() < 2 || v->front() != '"' || v->back() != '"') return std::nullopt;
  const std::string_view inner = std::string_view(*v).substr(1, v->size() - 2);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // A backslash is dropped and the character after it is kept as is, so backslash-quote gives a
    // quote and two backslashes give one.
    if (inner[i] == '\\') {
      if (++i == inner.size()) break;  // a backslash just before the closing quote
    }
    out.push_back(inner[i]);
  }
  return out;
}

// marker_version is written bare and the other three values are quoted, matching how
// validate_pool_storage_marker reads them back with marker_value and marker_quoted_value.
std::string render_pool_storage_marker(std::string_view chain_id, std::string_view segment) {
  std::string out;
  out += "marker_version = ";
  out += STORAGE_MARKER_VERSION;
  out += "\nchain_id = \"" + escape_quoted(chain_id) + "\"\n";
  out += "storage_segment = \"" + escape_quoted(segment) + "\"\n";
  out += "warning = \"" + escape_quoted(STORAGE_MARKER_WARNING) + "\"\n";
  return out;
}

support::Result<void, std::string> validate_pool_storage_marker(std::string_view text, std::string_view chain_id,
                                                                std::string_view segment,
                                                                const fs::path& marker_path) {
  // Checks version, then chain id, then segment, and returns the first mismatch; the warning line
  // is written but never checked.
  const std::string head = "pool storage marker " + marker_path.string();
  const auto version = marker_value(text, "marker_version");
  if (!version) return err(head + " missing marker_version");
  if (*version != STORAGE_MARKER_VERSION) return err(head + " has unsupported marker_version " + *version);
  const auto chain = marker_quoted_value(text, "chain_id");
  if (!chain) return err(head + " missing chain_id");
  if (*chain != chain_id) {
    return err(head + " chain_id mismatch: expected " + std::string(chain_id) + ", found " + *chain);
  }
  const auto seg = marker_quoted_value(text, "storage_segment");
  if (!seg) return err(head + " missing storage_segment");
  if (*seg != segment) {
    return err(head + " storage_segment mismatch: expected " + std::string(segment) + ", found " + *seg);
  }
  return {};
}

support::Result<fs::path, std::string> PoolConfig::ensure_pool_storage_profile_marker() const {
  CORVANE_TRY(validate_storage_scope());
  // The marker lives in the ledger's directory, so a ledger path ending in a separator, or equal
  // to the root, is refused before any file is touched.
  if (ledger_path.empty() || !ledger_path.has_filename() || ledger_path == ledger_path.root_path()) {
    return err("ledger_path must include a parent directory for pool storage marker: " + ledger_path.string());
  }
  const fs::path dir = ledger_path.parent_path();
  const fs::path marker = dir / STORAGE_MARKER_FILE_NAME;
  const std::string segment = storage_segment_for_chain(chain_id);

  const auto existing = read_marker(marker);
  // An existing marker is the normal restart case: it must match this chain and segment, and
  // nothing is written.
  if (existing.error == 0) {
    CORVANE_TRY(validate_pool_storage_marker(existing.text, chain_id, segment, marker));
    return marker;
  }
  // Unreadable, oversized or non-UTF-8 markers stop start-up rather than being replaced.
  if (existing.error != ENOENT) {
    return err("failed to read pool storage marker " + marker.string() + ": " + read_error_text(existing));
  }

  // With no marker, any storage file that already exists may belong to another chain, so its
  // presence ends start-up; only a directory without these files gets a fresh marker.
  std::vector<std::pair<std::string_view, fs::path>> storage = {{"pool_key_path", pool_key_path},
                                                                {"ledger_path", ledger_path}};
  if (pplns_snapshot_path) storage.emplace_back("pplns_snapshot_path", *pplns_snapshot_path);
  for (const auto& [key, path] : storage) {
    std::error_code ec;
    // A path whose status cannot be read gives a status of type none, which exists reports as
    // absent.
    if (fs::exists(fs::status(path, ec))) {
      return err("refusing to use existing pool storage " + std::string(key) + "=" + path.string() +
                 " without marker " + marker.string() + ". Create or verify " +
                 std::string(STORAGE_MARKER_FILE_NAME) + " for chain_id=" + chain_id +
                 " before boot to avoid cross-network reuse");
    }
  }

  // An empty parent means a bare file name, whose marker goes in the working directory, which
  // needs no creation.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err("failed to create pool storage marker directory " + dir.string() + ": " + ec.message());
  }
  const int rc = publish_marker(marker, render_pool_storage_marker(chain_id, segment));
  // EEXIST means another process linked its marker after the read above; that marker is read and
  // held to the same check as one found at start.
  if (rc == EEXIST) {
    const auto other = read_marker(marker);
    if (other.error != 0) {
      return err("failed to read concurrently created pool storage marker " + marker.string() + ": " +
                 read_error_text(other));
    }
    CORVANE_TRY(validate_pool_storage_marker(other.text, chain_id, segment, marker));
    return marker;
  }
  // Any other open, write or link error ends start-up.
  if (rc != 0) return err("failed to create pool storage marker " + marker.string() + ": " + sys_text(rc));
  return marker;
}

namespace {

// How a storage file is recognised: by its normalised absolute name, and by
// device and inode of the file (when it exists) or of its directory plus its
// name (when only the directory does), so links and "a/../b" are seen through.
struct FileIdentity {
  std::string label;
  // The path as configured, used only in the error text.
  fs::path shown;
  fs::path normal;
  // Set when the path itself can be stat'ed; stat follows symbolic links, so a link and its target
  // share this pair.
  std::optional<std::pair<dev_t, ino_t>> file;
  // Set only when the file is absent but its directory exists: the directory's device and inode
  // plus the file name.
  std::optional<std::tuple<dev_t, ino_t, std::string>> in_dir;
};

// Falls back to the given path when absolute fails; the normalised name is then lexical only.
FileIdentity identify(std::string label, const fs::path& p) {
  FileIdentity id{std::move(label), p, {}, {}, {}};
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  id.normal = (ec ? p : abs).lexically_normal();
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    id.file = std::pair(st.st_dev, st.st_ino);
    return id;
  }
  fs::path dir = id.normal.parent_path();
  // A bare relative name with no parent is looked up in the working directory.
  if (dir.empty()) dir = ".";
  if (::stat(dir.c_str(), &st) == 0) id.in_dir = std::tuple(st.st_dev, st.st_ino, id.normal.filename().string());
  return id;
}

// Equal normalised names decide at once. Otherwise the two are compared by the identity both have,
// and an existing file is never matched against an absent one.
bool same_file(const FileIdentity& a, const FileIdentity& b) {
  if (a.normal == b.normal) return true;
  if (a.file && b.file) return *a.file == *b.file;
  if (a.in_dir && b.in_dir) return *a.in_dir == *b.in_dir;
  return false;
}

}  // namespace

support::Result<void, std::string> PoolConfig::validate_storage_paths_distinct() const {
  std::vector<FileIdentity> ids;
  ids.push_back(identify("pool_key_path", pool_key_path));
  ids.push_back(identify("ledger_path", ledger_path));
  // Temporary names are included because a whole-file save writes there first and would overwrite
  // another storage file of that name.
  ids.push_back(identify("the temporary file of ledger_path", temp_path_for(ledger_path)));
  if (pplns_snapshot_path) {
    ids.push_back(identify("pplns_snapshot_path", *pplns_snapshot_path));
    ids.push_back(identify("the temporary file of pplns_snapshot_path", temp_path_for(*pplns_snapshot_path)));
  }
  // Every pair is compared and the first match in order is reported; with a snapshot path that is
  // ten pairs over five entries.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) {
      if (!same_file(ids[i], ids[j])) continue;
      return err(ids[i].label + " (" + ids[i].shown.string() + ") and " + ids[j].label + " (" +
                 ids[j].shown.string() + ") name the same file; give each storage file its own name");
    }
  }
  return {};
}

}  // namespace corvane::pool
