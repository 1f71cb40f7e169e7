/*
 * Implements the node client declared alongside it. Each public call builds a URL from the base
 * URL and a fixed API path, then runs one GET or POST through the private get/post helpers, which
 * turn transport failures into node errors. The answer is then read with the strict JSON parser
 * and small key readers that treat a wrong type as an absent key. The hash, template and
 * submission parsers are free functions, so they can be used without a request. create and
 * with_timeout run check_node_url before a client is built.
 */
#include "pool/node_client.hpp"

#include <algorithm>
#include <cctype>

#include "crypto/hash.hpp"
#include "http_client/json_strict.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"

namespace corvane::pool {

namespace asio = boost::asio;
using json = nlohmann::json;
using support::err;

namespace {

// A number is a JSON integer that fits 64 unsigned bits; anything else
// (sign, fraction, exponent, too large, another kind) counts as missing.
std::optional<std::uint64_t> number(const json& obj, const char* key) {
  // Non-objects give nullopt at once, so callers may pass any JSON value. is_number_unsigned
  // refuses negative integers and floating values, so -1 and 1.0 both read as absent.
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The pointer refers into obj and is valid only while obj lives unchanged. It is null for a
// non-object or an absent key.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A present key of another type also gives null, so callers cannot tell a wrong type from absence.
const json* string_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

PoolError node_error(std::string text) { return PoolError::node_http(std::move(text)); }

// Texts a caller can classify: a request that never got an answer says
// "error sending request"; the transport's own words add "timed out" or
// "connection refused" where they apply.
PoolError transport_error(const http_client::HttpFailure& f, const std::string& url) {
  // Only NoResponse gets the sending text. Every other failure kind gets the reading-the-body
  // text, and both carry the URL and the transport's own text.
  return node_error(f.kind == http_client::HttpFailure::Kind::NoResponse
                        ? "error sending request for url (" + url + "): " + f.text
                        : "error reading response body from url (" + url + "): " + f.text);
}

support::Result<json, PoolError> read_json(const http_client::HttpResponse& res) {
  // Every JSON answer read through here is bounded by NODE_JSON_MAX_DEPTH. On a parse failure, the
  // parser's own text follows the fixed prefix.
  auto doc = http_client::parse_json_strict(res.body, NODE_JSON_MAX_DEPTH);
  if (!doc) return err(node_error("error decoding response body: " + doc.error()));
  return std::move(doc).value();
}


}  // namespace

// Hex is decoded first and the length checked second. So "zz" fails as invalid hex, while valid
// hex of 31 bytes fails as not 32 bytes.
support::Result<Hash, std::string> parse_hash_hex(std::string_view text) {
  auto bytes = support::from_hex_described(text);
  if (!bytes) return err("invalid hash hex: " + bytes.error());
  if (bytes->size() != Hash::size()) return err(std::string("hash not 32 bytes"));
  Hash h;
  std::copy(bytes->begin(), bytes->end(), h.bytes.begin());
  return h;
}

// Only forwards to parse_hash_hex, so the two accept and refuse exactly the same texts.
support::Result<Hash, std::string> parse_hash_hex_str(std::string_view text) { return parse_hash_hex(text); }

support::Result<NodeTemplate, std::string> parse_template_response(const json& body) {
  NodeTemplate t;
  // A required key that is absent or of the wrong type is reported the same way, as "missing
  // <key>".
  auto missing = [](const char* key) { return err(std::string("missing ") + key); };

  const auto height = number(body, "height");
  if (!height) return missing("height");
  t.height = *height;
  const auto version = number(body, "version");
  if (!version) return missing("version");
  // The cast keeps the low 32 bits, so a version of 4294967297 becomes 1.
  t.version = static_cast<std::uint32_t>(*version);
  const json* prev = string_member(body, "prev_hash");
  if (prev == nullptr) return missing("prev_hash");
  auto prev_hash = parse_hash_hex_str(prev->get_ref<const std::string&>());
  if (!prev_hash) return err(prev_hash.error());
  t.prev_hash = *prev_hash;
  const auto target = number(body, "difficulty_target");
  if (!target) return missing("difficulty_target");
  t.difficulty_target = *target;
  // Optional: an absent or non-unsigned value gives 2. The cast keeps the low 8 bits, so 258 also
  // becomes 2.
  t.vporam_tier = static_cast<std::uint8_t>(number(body, "vporam_tier").value_or(2));
  const auto timestamp = number(body, "timestamp");
  if (!timestamp) return missing("timestamp");
  t.timestamp = *timestamp;
  const auto params_id = number(body, "vporam_params_id");
  if (!params_id) return missing("vporam_params_id");
  t.vporam_params_id = static_cast<std::uint32_t>(*params_id);
  const auto epoch = number(body, "vporam_epoch");
  if (!epoch) return missing("vporam_epoch");
  t.vporam_epoch = *epoch;
  // Optional: if absent or not a string, the seed keeps its default. A present string that is not
  // a valid hash fails the whole template.
  if (const json* seed = string_member(body, "vporam_epoch_seed")) {
    auto h = parse_hash_hex_str(seed->get_ref<const std::string&>());
    if (!h) return err(h.error());
    t.vporam_epoch_seed = *h;
  }
  const json* root = string_member(body, "vporam_dataset_root");
  if (root == nullptr) return missing("vporam_dataset_root");
  auto root_hash = parse_hash_hex_str(root->get_ref<const std::string&>());
  if (!root_hash) return err(root_hash.error());
  t.vporam_dataset_root = *root_hash;
  t.fee_total = number(body, "fee_total").value_or(0);
  const json* txs = member(body, "transactions");
  // The key must hold an array. An empty array is accepted and gives a template with no
  // transactions.
  if (txs == nullptr || !txs->is_array()) return missing("transactions");
  t.transactions.reserve(txs->size());
  // Each entry is the hex of one serialized transaction. The first entry that is not a string, not
  // hex, or does not decode ends the parse, so a template is all or nothing.
  for (const json& item : *txs) {
    if (!item.is_string()) return err(std::string("tx not string"));
    auto bytes = support::from_hex_described(item.get_ref<const std::string&>());
    if (!bytes) return err(bytes.error());
    auto tx = serialization::decode<core_types::Transaction>(*bytes);
    if (!tx) return err(tx.error().display());
    t.transactions.push_back(std::move(tx).value());
  }
  return t;
}

support::Result<SubmitResponse, std::string> parse_submit_response(std::string_view body) {
  auto doc = http_client::parse_json_strict(body, NODE_JSON_MAX_DEPTH);
  if (!doc) return err(doc.error());
  // The strict parser accepts any JSON value, so a top-level array or number is refused here,
  // before keys are looked up.
  if (!doc->is_object()) return err(std::string("invalid type: expected a submit response object"));
  const json* outcome = member(*doc, "outcome");
  if (outcome == nullptr) return err(std::string("missing field `outcome`"));
  if (!outcome->is_string()) return err(std::string("invalid type for `outcome`: expected a string"));
  const auto parsed = consensus::parse_submit_block_outcome(outcome->get_ref<const std::string&>());
  // Any outcome word that parse_submit_block_outcome does not know is reported with the text
  // quoted.
  if (!parsed) return err("unknown variant `" + outcome->get<std::string>() + "`");
  SubmitResponse r{*parsed, std::nullopt};
  // An explicit null reason counts as no reason. Any other non-string value fails the whole
  // answer.
  if (const json* reason = member(*doc, "reason"); reason != nullptr && !reason->is_null()) {
    if (!reason->is_string()) return err(std::string("invalid type for `reason`: expected a string or null"));
    r.reason = reason->get<std::string>();
  }
  return r;
}

support::Result<void, PoolError> check_node_url(std::string_view url) {
  auto bad = [&](const char* why) {
    return err(PoolError::config("node_url must be http://host:port[/prefix] (" + std::string(why) +
                                 "): " + std::string(url)));
  };
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return bad("scheme is not http");
  std::string_view rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view prefix = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (prefix.find_first_of("?#") != std::string_view::npos) return bad("query or fragment");
  if (authority.find('@') != std::string_view::npos) return bad("user information");
  std::size_t colon;
  // For a bracketed IPv6 literal, the port colon must follow the closing bracket directly.
  // "[::1]:8080" gives close 4 and colon 5. "[]:80" fails with close 1, and "[::1]" alone fails as
  // port missing.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return bad("host");
    colon = close + 1;
    if (colon >= authority.size() || authority[colon] != ':') return bad("port missing");
  } else {
    // For an unbracketed host, the last colon splits host from port. Any earlier colon marks an
    // unbracketed IPv6 address and is refused as a bad host. ":80" has colon 0, so no host.
    colon = authority.rfind(':');
    if (colon == std::string_view::npos) return bad("port missing");
    if (colon == 0) return bad("host");
    if (authority.substr(0, colon).find(':') != std::string_view::npos) return bad("host");
  }
  const std::string_view port = authority.substr(colon + 1);
  // At most five digits keeps stoul in range. "123456" fails here, while "99999" passes and is
  // refused below. A sign or space fails the digit test.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return bad("port");
  }
  const unsigned long value = std::stoul(std::string(port));
  // Port 0 parses but is refused.
  if (value == 0 || value > 65535) return bad("port");
  return {};
}

support::Result<NodeHttpClient, PoolError> NodeHttpClient::create(std::string base_url) {
  return with_timeout(std::move(base_url), NODE_TIMEOUT);
}

support::Result<NodeHttpClient, PoolError> NodeHttpClient::with_timeout(std::string base_url, Duration timeout) {
  if (auto ok = check_node_url(base_url); !ok) return err(ok.error());
  return NodeHttpClient(std::move(base_url), timeout);
}

NodeHttpClient::Call<http_client::HttpResponse> NodeHttpClient::get(const std::string& path, bool is_template) const {
  std::string url = base_url_ + path;
  // Only template requests use the client with the 8 MiB body cap. Every other GET, and every
  // POST, goes through the 1 MiB one.
  auto reply = co_await (is_template ? template_http_ : http_).get(url);
  // Only transport failures end the call here. An HTTP error status comes back as an ordinary
  // response for the caller to judge.
  if (!reply) co_return err(transport_error(reply.error(), url));
  co_return std::move(reply).value();
}

NodeHttpClient::Call<http_client::HttpResponse> NodeHttpClient::post(const std::string& path,
                                                               core_types::Bytes body) const {
  std::string url = base_url_ + path;
  auto reply = co_await http_.post(url, std::move(body), "application/octet-stream");
  if (!reply) co_return err(transport_error(reply.error(), url));
  co_return std::move(reply).value();
}

NodeHttpClient::Call<json> NodeHttpClient::get_json(const std::string& path) const {
  // The status code is not looked at. The answer is judged by its JSON alone, so a body that does
  // not parse fails as a decoding error.
  auto res = co_await get(path);
  if (!res) co_return err(res.error());
  co_return read_json(*res);
}

NodeHttpClient::Call<NodeTemplate> NodeHttpClient::get_template() const {
  auto res = co_await get("/v1/mining/template", true);
  if (!res) co_return err(res.error());
  auto doc = read_json(*res);
  if (!doc) co_return err(doc.error());
  auto t = parse_template_response(*doc);
  if (!t) co_return err(node_error(t.error()));
  co_return std::move(t).value();
}

NodeHttpClient::Call<SubmitResponse> NodeHttpClient::submit_block(const core_types::Block& block) const {
  // The block is sent in its binary serialization as an octet-stream body. A failure to read the
  // answer gets the same decoding prefix that read_json uses.
  auto res = co_await post("/v1/mining/submit_block", serialization::encode(block));
  if (!res) co_return err(res.error());
  auto r = parse_submit_response(res->body);
  if (!r) co_return err(node_error("error decoding response body: " + r.error()));
  co_return *r;
}

NodeHttpClient::Call<std::optional<TxConfirmation>> NodeHttpClient::get_tx_confirmation(const Hash& txid) const {
  auto res = co_await get("/v1/tx/" + txid.to_hex());
  if (!res) co_return err(res.error());
  // A 404 is an empty result, not an error. Any other non-200 status puts the status and the body
  // into the error.
  if (res->status == 404) co_return std::optional<TxConfirmation>{};
  if (res->status != 200) {
    co_return err(node_error("GET /v1/tx: status=" + std::to_string(res->status) + ": " + res->body));
  }
  auto doc = read_json(*res);
  if (!doc) co_return err(doc.error());
  const auto height = number(*doc, "block_height");
  if (!height) co_return err(node_error("missing block_height in /v1/tx"));
  const json* hash = string_member(*doc, "block_hash");
  if (hash == nullptr) co_return err(node_error("missing block_hash in /v1/tx"));
  auto h = parse_hash_hex(hash->get_ref<const std::string&>());
  if (!h) co_return err(node_error(h.error()));
  co_return std::optional<TxConfirmation>{TxConfirmation{*height, *h}};
}

NodeHttpClient::Call<Hash> NodeHttpClient::get_block_hash_at_height(std::uint64_t height) const {
  // The hash sits under header.hash. A missing header, a non-object header and a non-string hash
  // all give "missing hash field".
  auto doc = co_await get_json("/v1/blocks/height/" + std::to_string(height));
  if (!doc) co_return err(doc.error());
  const json* header = member(*doc, "header");
  const json* hash = header != nullptr ? string_member(*header, "hash") : nullptr;
  if (hash == nullptr) co_return err(node_error("missing hash field"));
  auto h = parse_hash_hex(hash->get_ref<const std::string&>());
  if (!h) co_return err(node_error(h.error()));
  co_return *h;
}

NodeHttpClient::Call<std::uint64_t> NodeHttpClient::get_current_tip() const {
  auto doc = co_await get_json("/v1/status");
  if (!doc) co_return err(doc.error());
  const auto height = number(*doc, "height");
  if (!height) co_return err(node_error("missing height in /v1/status"));
  co_return *height;
}

NodeHttpClient::Call<std::set<Hash>> NodeHttpClient::get_mempool() const {
  auto doc = co_await get_json("/v1/mempool");
  if (!doc) co_return err(doc.error());
  const json* entries = member(*doc, "entries");
  if (entries == nullptr || !entries->is_array()) co_return err(node_error("missing entries field in /v1/mempool"));
  std::set<Hash> out;
  for (const json& e : *entries) {
    // Non-string entries are skipped, but one string that is not a valid hash fails the whole
    // call. The set drops repeated ids.
    if (!e.is_string()) continue;
    auto h = parse_hash_hex(e.get_ref<const std::string&>());
    if (!h) co_return err(node_error(h.error()));
    out.insert(*h);
  }
  co_return out;
}

NodeHttpClient::Call<bool> NodeHttpClient::get_utxo_exists(const Hash& txid, std::uint32_t index) const {
  auto res = co_await get("/v1/utxo/" + txid.to_hex() + "/" + std::to_string(index));
  if (!res) co_return err(res.error());
  // Only the status decides, and the body is never read: 200 means exists, 404 means not, and
  // anything else is an error.
  if (res->status == 200) co_return true;
  if (res->status == 404) co_return false;
  co_return err(node_error("GET /v1/utxo: status=" + std::to_string(res->status) + ": " + res->body));
}

NodeHttpClient::Call<std::optional<std::uint64_t>> NodeHttpClient::get_utxo_value(const Hash& txid,
                                                                                 std::uint32_t index) const {
  auto res = co_await get("/v1/utxo/" + txid.to_hex() + "/" + std::to_string(index));
  if (!res) co_return err(res.error());
  if (res->status == 404) co_return std::optional<std::uint64_t>{};
  if (res->status != 200) {
    co_return err(
        node_error("GET /v1/utxo value: status=" + std::to_string(res->status) + ": " + res->body));
  }
  auto doc = read_json(*res);
  if (!doc) co_return err(doc.error());
  // value_units must be an unsigned integer; a negative or fractional value reads as missing.
  const auto value = number(*doc, "value_units");
  if (!value) co_return err(node_error("missing value_units in /v1/utxo"));
  co_return std::optional<std::uint64_t>{*value};
}

NodeHttpClient::Call<Hash> NodeHttpClient::submit_tx(const core_types::Transaction& tx) const {
  // Computed before posting so it can be returned in the duplicate case below.
  const Hash local = crypto::tx_id(tx);
  auto res = co_await post("/v1/tx", serialization::encode(tx));
  if (!res) co_return err(res.error());
  // On any 2xx, the txid from the node's body is returned; it is not compared with the local one.
  if (res->status >= 200 && res->status <= 299) {
    auto doc = http_client::parse_json_strict(res->body, NODE_JSON_MAX_DEPTH);
    if (!doc) co_return err(node_error("invalid JSON from /v1/tx: " + doc.error()));
    const json* txid = string_member(*doc, "txid");
    if (txid == nullptr) co_return err(node_error("missing txid field in /v1/tx response"));
    auto h = parse_hash_hex(txid->get_ref<const std::string&>());
    if (!h) co_return err(node_error(h.error()));
    co_return *h;
  }
  // A 400 whose body contains DuplicateTx anywhere counts as success and returns the local id.
  // Other 400s and every other status are errors that name the status.
  if (res->status == 400 && res->body.find("DuplicateTx") != std::string::npos) co_return local;
  co_return err(node_error("POST /v1/tx status=" + http_client::status_text(res->status) + ": " + res->body));
}

}  // namespace corvane::pool
