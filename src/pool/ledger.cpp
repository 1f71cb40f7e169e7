/*
 * Converts the payout ledger to and from its JSON file and formats ledger errors. Writing builds
 * an nlohmann ordered_json document, so keys come out in insertion order. Hashes become arrays of
 * byte numbers; state variants become {"Name": {fields}}, or a bare string for unit variants;
 * names and reasons pass through sanitize_utf8. Reading parses into the order-keeping tree and
 * walks it with the records helpers. Each reader asks fields_of for its named fields, marked
 * required or optional, converts them by position and returns the first error with a path starting
 * at "$". load treats a missing file as an empty ledger.
 */
#include "pool/ledger.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "pool/json_tree.hpp"
#include "pool/record_reader.hpp"
#include "support/checked.hpp"

namespace corvane::pool {

namespace fs = std::filesystem;
using support::err;
using Json = nlohmann::ordered_json;
using records::Read;
using records::Ref;

namespace {

// ---- writing ----

Json hash_json(const Hash& h) {
  // One number 0..255 per byte, so when read back json::parse holds the array packed as bytes.
  auto a = Json::array();
  for (const auto b : h.bytes) a.push_back(b);
  return a;
}

// Names that are not valid UTF-8 are written with U+FFFD; two names that
// become the same text are merged, so the amounts still add up after a reload.
Json amount_map_json(const std::map<std::string, Amount>& m) {
  // std::map keeps the sanitized names sorted, so payees are written in the byte order of their
  // names.
  std::map<std::string, Amount> clean;
  for (const auto& [name, amount] : m) {
    auto& slot = clean[json::sanitize_utf8(name)];
    slot = support::saturating_add(slot, amount);
  }
  // Appended to the object's list directly: its operator[] looks every key
  // up in a linear scan, and a credit has one key per payee of the window.
  auto o = Json::object();
  // The cast reaches the vector under ordered_json's object so that reserve and emplace_back can
  // be used. The names are unique after the merge, so no key is written twice.
  auto& members = static_cast<Json::object_t::Container&>(o.get_ref<Json::object_t&>());
  members.reserve(clean.size());
  for (const auto& [name, amount] : clean) members.emplace_back(name, amount);
  return o;
}

Json outputs_json(const PayoutOutputs& outputs) {
  auto a = Json::array();
  // Outputs are written as two-element [payee, amount] arrays in iteration order, the shape
  // outputs_of requires when reading; payees are sanitized here but not merged.
  for (const auto& [payee, amount] : outputs) a.push_back(Json::array({json::sanitize_utf8(payee), amount}));
  return a;
}

// Builds the externally tagged form {"Name": body} that the variant readers below take apart with
// tagged_of.
Json tagged(std::string_view name, Json body) {
  Json o = Json::object();
  o[std::string(name)] = std::move(body);
  return o;
}

Json status_json(const BlockCreditStatus& s) {
  using namespace credit_status;
  struct {
    Json operator()(const Immature& v) const { return tagged("Immature", Json{{"registered_at_tip", v.registered_at_tip}}); }
    // A unit variant is a bare string, with no body; unit_variant refuses a tag that carries one.
    Json operator()(const Pending&) const { return "Pending"; }
    Json operator()(const RolledToCarry& v) const {
      return tagged("RolledToCarry", Json{{"accounted_at_tip", v.accounted_at_tip}});
    }
    Json operator()(const SubmitIntent& v) const {
      Json b = Json::object();
      b["payout_txid"] = hash_json(v.payout_txid);
      b["outputs"] = outputs_json(v.outputs);
      return tagged("SubmitIntent", std::move(b));
    }
    Json operator()(const Submitted& v) const {
      Json b = Json::object();
      b["payout_txid"] = hash_json(v.payout_txid);
      b["submitted_at_tip"] = v.submitted_at_tip;
      b["outputs"] = outputs_json(v.outputs);
      return tagged("Submitted", std::move(b));
    }
    Json operator()(const Confirmed& v) const {
      Json b = Json::object();
      b["payout_txid"] = hash_json(v.payout_txid);
      b["confirmed_at_height"] = v.confirmed_at_height;
      b["block_hash"] = hash_json(v.block_hash);
      b["outputs"] = outputs_json(v.outputs);
      return tagged("Confirmed", std::move(b));
    }
    // Paid carries no outputs, unlike Submitted and Confirmed.
    Json operator()(const Paid& v) const {
      Json b = Json::object();
      b["payout_txid"] = hash_json(v.payout_txid);
      b["paid_at_height"] = v.paid_at_height;
      return tagged("Paid", std::move(b));
    }
    Json operator()(const Discarded& v) const {
      // The reason is sanitized like payee names, so invalid UTF-8 is written as U+FFFD.
      return tagged("Discarded", Json{{"reason", json::sanitize_utf8(v.reason)}});
    }
  } show;
  return std::visit(show, s);
}

Json utxo_json(const PoolUtxo& u) {
  Json o = Json::object();
  o["txid"] = hash_json(u.txid);
  o["idx"] = u.idx;
  o["value"] = u.value;
  // kind has two alternatives here; anything that is not Coinbase is taken as Change by std::get.
  if (const auto* c = std::get_if<utxo_kind::Coinbase>(&u.kind)) {
    Json b = Json::object();
    b["block_hash"] = hash_json(c->block_hash);
    b["block_height"] = c->block_height;
    o["kind"] = tagged("Coinbase", std::move(b));
  } else {
    o["kind"] = tagged("Change", Json{{"from_payout_txid", hash_json(std::get<utxo_kind::Change>(u.kind).from_payout_txid)}});
  }
  struct {
    Json operator()(const utxo_status::PendingConfirmations& v) const {
      Json b = Json::object();
      b["confirmed_at_height"] = v.confirmed_at_height;
      b["required"] = v.required;
      return tagged("PendingConfirmations", std::move(b));
    }
    Json operator()(const utxo_status::Available&) const { return "Available"; }
    Json operator()(const utxo_status::InFlight& v) const {
      return tagged("InFlight", Json{{"in_payout_txid", hash_json(v.in_payout_txid)}});
    }
    Json operator()(const utxo_status::Spent& v) const {
      return tagged("Spent", Json{{"from_payout_txid", hash_json(v.from_payout_txid)}});
    }
  } show;
  // Each UTXO status becomes a bare string (Available) or a tagged object with its fields,
  // mirrored by utxo_status_of.
  o["status"] = std::visit(show, u.status);
  return o;
}

// ---- reading ----

#define READ_OR_FAIL(var, expr)                  \
  auto var = (expr);                             \
  if (!var) return err(std::move(var).error())

Read<PayoutOutputs> outputs_of(Ref node, const std::string& where) {
  return records::list_of<std::pair<std::string, Amount>>(
      node, where, [](Ref item, const std::string& at) -> Read<std::pair<std::string, Amount>> {
        // Each element must be an array of exactly two entries: payee text, then an unsigned
        // 64-bit amount. ["w1", 5] gives ("w1", 5); ["w1"] fails with invalid length 1.
        READ_OR_FAIL(pair, records::elements_of(item, at));
        if (pair->size() != 2) {
          return err("invalid length " + std::to_string(pair->size()) + ", expected a (payee, amount) pair at " + at);
        }
        READ_OR_FAIL(payee, records::text_of((*pair)[0], at + "[0]"));
        READ_OR_FAIL(amount, records::u64_of((*pair)[1], at + "[1]"));
        return std::pair(std::move(payee).value(), *amount);
      });
}

// A variant with fields: its body must be a record.
Read<std::vector<Ref>> variant_fields(const records::Tagged& t, const std::string& where,
                                      const std::vector<records::FieldSpec>& fields) {
  // No body means the tag came without fields, as a unit variant would, which this variant does
  // not allow.
  if (!t.body.present()) {
    return err("invalid type: unit variant, expected struct variant `" + t.name + "` at " + where);
  }
  // The variant's name joins the path, so field errors read like where + ".Submitted".
  return records::fields_of(t.body, where + "." + t.name, fields);
}

Read<std::monostate> unit_variant(const records::Tagged& t, const std::string& where) {
  // A unit variant refuses any body, and the error names the body's type.
  if (t.body.present()) return err(records::type_error(t.body, "null for unit variant `" + t.name + "`", where));
  return std::monostate{};
}

Read<BlockCreditStatus> credit_status_of(Ref node, const std::string& where) {
  using namespace credit_status;
  READ_OR_FAIL(t, records::tagged_of(node, where));
  // The variant's own path, used for errors in its field values.
  const std::string at = where + "." + t->name;
  if (t->name == "Pending") {
    READ_OR_FAIL(u, unit_variant(*t, where));
    return BlockCreditStatus(Pending{});
  }
  if (t->name == "Immature" || t->name == "RolledToCarry") {
    const bool immature = t->name == "Immature";
    // Immature and RolledToCarry share one shape: a single required height whose field name
    // depends on the tag.
    READ_OR_FAIL(f, variant_fields(*t, where, {{immature ? "registered_at_tip" : "accounted_at_tip", true}}));
    // fields_of returns the fields in the order they were asked for, so index 0 is the height.
    READ_OR_FAIL(h, records::u64_of((*f)[0], at));
    return immature ? BlockCreditStatus(Immature{*h}) : BlockCreditStatus(RolledToCarry{*h});
  }
  if (t->name == "SubmitIntent") {
    READ_OR_FAIL(f, variant_fields(*t, where, {{"payout_txid", true}, {"outputs", true}}));
    READ_OR_FAIL(txid, records::hash_of((*f)[0], at + ".payout_txid"));
    READ_OR_FAIL(outputs, outputs_of((*f)[1], at + ".outputs"));
    return BlockCreditStatus(SubmitIntent{*txid, std::move(outputs).value()});
  }
  if (t->name == "Submitted") {
    READ_OR_FAIL(f, variant_fields(*t, where, {{"payout_txid", true}, {"submitted_at_tip", true}, {"outputs", false}}));
    READ_OR_FAIL(txid, records::hash_of((*f)[0], at + ".payout_txid"));
    READ_OR_FAIL(tip, records::u64_of((*f)[1], at + ".submitted_at_tip"));
    PayoutOutputs outputs;
    // outputs is optional in Submitted (and in Confirmed below); when absent, the status gets an
    // empty output list.
    if ((*f)[2].present()) {
      READ_OR_FAIL(o, outputs_of((*f)[2], at + ".outputs"));
      outputs = std::move(o).value();
    }
    return BlockCreditStatus(Submitted{*txid, *tip, std::move(outputs)});
  }
  if (t->name == "Confirmed") {
    READ_OR_FAIL(f, variant_fields(*t, where,
                                   {{"payout_txid", true}, {"confirmed_at_height", true}, {"block_hash", true},
                                    {"outputs", false}}));
    READ_OR_FAIL(txid, records::hash_of((*f)[0], at + ".payout_txid"));
    READ_OR_FAIL(height, records::u64_of((*f)[1], at + ".confirmed_at_height"));
    READ_OR_FAIL(block, records::hash_of((*f)[2], at + ".block_hash"));
    PayoutOutputs outputs;
    if ((*f)[3].present()) {
      READ_OR_FAIL(o, outputs_of((*f)[3], at + ".outputs"));
      outputs = std::move(o).value();
    }
    return BlockCreditStatus(Confirmed{*txid, *height, *block, std::move(outputs)});
  }
  if (t->name == "Paid") {
    READ_OR_FAIL(f, variant_fields(*t, where, {{"payout_txid", true}, {"paid_at_height", true}}));
    READ_OR_FAIL(txid, records::hash_of((*f)[0], at + ".payout_txid"));
    READ_OR_FAIL(height, records::u64_of((*f)[1], at + ".paid_at_height"));
    return BlockCreditStatus(Paid{*txid, *height});
  }
  if (t->name == "Discarded") {
    READ_OR_FAIL(f, variant_fields(*t, where, {{"reason", true}}));
    READ_OR_FAIL(reason, records::text_of((*f)[0], at + ".reason"));
    return BlockCreditStatus(Discarded{std::move(reason).value()});
  }
  // Any other tag is refused and named in the error.
  return err("unknown variant `" + t->name + "` of the credit status at " + where);
}

Read<BlockCredit> credit_of(Ref node, const std::string& where) {
  // All seven fields are required; (*f)[0] is block_hash, through (*f)[6] for status, in the order
  // listed.
  READ_OR_FAIL(f, records::fields_of(node, where,
                                     {{"block_hash", true}, {"height", true}, {"coinbase_txid", true},
                                      {"miner_payouts", true}, {"pool_fee", true}, {"total_pool_received", true},
                                      {"status", true}}));
  BlockCredit c;
  READ_OR_FAIL(block, records::hash_of((*f)[0], where + ".block_hash"));
  READ_OR_FAIL(height, records::u64_of((*f)[1], where + ".height"));
  READ_OR_FAIL(coinbase, records::hash_of((*f)[2], where + ".coinbase_txid"));
  // miner_payouts is read as a name-to-amount map, the same reader used for wallet_carry.
  READ_OR_FAIL(payouts, records::amount_map_of((*f)[3], where + ".miner_payouts"));
  READ_OR_FAIL(fee, records::u64_of((*f)[4], where + ".pool_fee"));
  READ_OR_FAIL(total, records::u64_of((*f)[5], where + ".total_pool_received"));
  READ_OR_FAIL(status, credit_status_of((*f)[6], where + ".status"));
  return BlockCredit{*block, *height, *coinbase, std::move(payouts).value(), *fee, *total, std::move(status).value()};
}

Read<PoolUtxoKind> utxo_kind_of(Ref node, const std::string& where) {
  READ_OR_FAIL(t, records::tagged_of(node, where));
  const std::string at = where + "." + t->name;
  if (t->name == "Coinbase") {
    READ_OR_FAIL(f, variant_fields(*t, where, {{"block_hash", true}, {"block_height", true}}));
    READ_OR_FAIL(block, records::hash_of((*f)[0], at + ".block_hash"));
    READ_OR_FAIL(height, records::u64_of((*f)[1], at + ".block_height"));
    return PoolUtxoKind(utxo_kind::Coinbase{*block, *height});
  }
  if (t->name == "Change") {
    READ_OR_FAIL(f, variant_fields(*t, where, {{"from_payout_txid", true}}));
    READ_OR_FAIL(txid, records::hash_of((*f)[0], at + ".from_payout_txid"));
    return PoolUtxoKind(utxo_kind::Change{*txid});
  }
  return err("unknown variant `" + t->name + "` of the output kind at " + where);
}

Read<PoolUtxoStatus> utxo_status_of(Ref node, const std::string& where) {
  READ_OR_FAIL(t, records::tagged_of(node, where));
  const std::string at = where + "." + t->name;
  if (t->name == "Available") {
    READ_OR_FAIL(u, unit_variant(*t, where));
    return PoolUtxoStatus(utxo_status::Available{});
  }
  if (t->name == "PendingConfirmations") {
    READ_OR_FAIL(f, variant_fields(*t, where, {{"confirmed_at_height", true}, {"required", true}}));
    READ_OR_FAIL(height, records::u64_of((*f)[0], at + ".confirmed_at_height"));
    READ_OR_FAIL(required, records::u64_of((*f)[1], at + ".required"));
    return PoolUtxoStatus(utxo_status::PendingConfirmations{*height, *required});
  }
  // InFlight and Spent each carry one txid under a different field name, picked by the tag.
  if (t->name == "InFlight" || t->name == "Spent") {
    const bool in_flight = t->name == "InFlight";
    const std::string_view field = in_flight ? "in_payout_txid" : "from_payout_txid";
    READ_OR_FAIL(f, variant_fields(*t, where, {{field, true}}));
    READ_OR_FAIL(txid, records::hash_of((*f)[0], at + "." + std::string(field)));
    return in_flight ? PoolUtxoStatus(utxo_status::InFlight{*txid}) : PoolUtxoStatus(utxo_status::Spent{*txid});
  }
  return err("unknown variant `" + t->name + "` of the output status at " + where);
}

Read<PoolUtxo> utxo_of(Ref node, const std::string& where) {
  // Every UTXO field is required; idx is read as a 32-bit value and value as a 64-bit one.
  READ_OR_FAIL(f, records::fields_of(node, where,
                                     {{"txid", true}, {"idx", true}, {"value", true}, {"kind", true}, {"status", true}}));
  READ_OR_FAIL(txid, records::hash_of((*f)[0], where + ".txid"));
  READ_OR_FAIL(idx, records::u32_of((*f)[1], where + ".idx"));
  READ_OR_FAIL(value, records::u64_of((*f)[2], where + ".value"));
  READ_OR_FAIL(kind, utxo_kind_of((*f)[3], where + ".kind"));
  READ_OR_FAIL(status, utxo_status_of((*f)[4], where + ".status"));
  return PoolUtxo{*txid, *idx, *value, std::move(kind).value(), std::move(status).value()};
}

Read<PaidRecord> paid_of(Ref node, const std::string& where) {
  // Both fields are required; they match the objects written for paid_payouts.
  READ_OR_FAIL(f, records::fields_of(node, where, {{"payout_txid", true}, {"paid_at_height", true}}));
  READ_OR_FAIL(txid, records::hash_of((*f)[0], where + ".payout_txid"));
  READ_OR_FAIL(height, records::u64_of((*f)[1], where + ".paid_at_height"));
  return PaidRecord{*txid, *height};
}

Read<PayoutLedger> ledger_of(Ref root) {
  const std::string where = "$";
  // Only credits is required; each optional key that is missing leaves that member of l at its
  // default.
  READ_OR_FAIL(f, records::fields_of(root, where,
                                     {{"credits", true}, {"pool_utxos", false}, {"wallet_carry", false},
                                      {"pool_fee_retained", false}, {"paid_payouts", false},
                                      {"pending_submits", false}}));
  PayoutLedger l;
  READ_OR_FAIL(credits, records::list_of<BlockCredit>((*f)[0], where + ".credits", credit_of));
  l.credits = std::move(credits).value();
  if ((*f)[1].present()) {
    READ_OR_FAIL(utxos, records::list_of<PoolUtxo>((*f)[1], where + ".pool_utxos", utxo_of));
    l.pool_utxos = std::move(utxos).value();
  }
  if ((*f)[2].present()) {
    READ_OR_FAIL(carry, records::amount_map_of((*f)[2], where + ".wallet_carry"));
    l.wallet_carry = std::move(carry).value();
  }
  if ((*f)[3].present()) {
    READ_OR_FAIL(fee, records::u64_of((*f)[3], where + ".pool_fee_retained"));
    l.pool_fee_retained = *fee;
  }
  if ((*f)[4].present()) {
    READ_OR_FAIL(paid, records::list_of<PaidRecord>((*f)[4], where + ".paid_payouts", paid_of));
    l.paid_payouts = std::move(paid).value();
  }
  if ((*f)[5].present()) {
    const Ref node = (*f)[5];
    const std::string at = where + ".pending_submits";
    // pending_submits is read straight from the tree: it must be an object, whose keys are kept as
    // written and whose values are read as bytes.
    if (!node.is(json::Value::Type::Object)) return err(records::type_error(node, "a map", at));
    for (const auto& [txid, value] : node.value->members) {
      READ_OR_FAIL(bytes, records::bytes_of(Ref(value), at + "[" + txid + "]"));
      l.pending_submits[txid] = std::move(bytes).value();  // a repeated key keeps its last value
    }
  }
  return l;
}

#undef READ_OR_FAIL

}  // namespace

std::string LedgerError::message() const {
  // Each error kind has a fixed prefix; hashes are formatted through debug_string and the I/O and
  // JSON kinds carry their own text.
  struct {
    std::string operator()(const BlockAlreadyInLedger& e) const {
      return "block " + support::debug_string(e.block_hash) + " already in ledger";
    }
    std::string operator()(const UtxoAlreadyInPool& e) const {
      return "UTXO " + support::debug_string(e.txid) + ":" + std::to_string(e.idx) + " already in pool_utxos";
    }
    std::string operator()(const Io& e) const { return "I/O error: " + e.text; }
    std::string operator()(const Json& e) const { return "JSON error: " + e.text; }
  } show;
  return std::visit(show, kind_);
}

std::string ledger_to_json(const PayoutLedger& l) {
  // ordered_json keeps insertion order, so the keys are always written as credits, pool_utxos,
  // wallet_carry, pool_fee_retained, paid_payouts, pending_submits, each one present even when
  // empty.
  Json doc = Json::object();
  auto credits = Json::array();
  for (const auto& c : l.credits) {
    Json o = Json::object();
    o["block_hash"] = hash_json(c.block_hash);
    o["height"] = c.height;
    o["coinbase_txid"] = hash_json(c.coinbase_txid);
    o["miner_payouts"] = amount_map_json(c.miner_payouts);
    o["pool_fee"] = c.pool_fee;
    o["total_pool_received"] = c.total_pool_received;
    o["status"] = status_json(c.status);
    credits.push_back(std::move(o));
  }
  doc["credits"] = std::move(credits);
  auto utxos = Json::array();
  for (const auto& u : l.pool_utxos) utxos.push_back(utxo_json(u));
  doc["pool_utxos"] = std::move(utxos);
  doc["wallet_carry"] = amount_map_json(l.wallet_carry);
  doc["pool_fee_retained"] = l.pool_fee_retained;
  auto paid = Json::array();
  for (const auto& p : l.paid_payouts) {
    Json o = Json::object();
    o["payout_txid"] = hash_json(p.payout_txid);
    o["paid_at_height"] = p.paid_at_height;
    paid.push_back(std::move(o));
  }
  doc["paid_payouts"] = std::move(paid);
  auto pending = Json::object();
  // Keys are sanitized but not merged; if two txids sanitize to the same text, the later value
  // stays. Each byte vector becomes an array of numbers.
  for (const auto& [txid, tx] : l.pending_submits) pending[json::sanitize_utf8(txid)] = tx;
  doc["pending_submits"] = std::move(pending);
  // Compact output (indent -1), non-ASCII kept as is; the replace handler writes any invalid UTF-8
  // still present as U+FFFD instead of throwing.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

support::Result<PayoutLedger, LedgerError> ledger_from_json(std::string_view text) {
  // Every value takes at least one byte of the text: the tree is bounded by
  // the document's length, whatever the document's size.
  auto doc = json::parse(text, text.size() + 1);
  // Both parse errors and shape errors from ledger_of are reported as the Json kind.
  if (!doc) return err(LedgerError::Json{std::move(doc).error()});
  auto ledger = ledger_of(Ref(*doc));
  if (!ledger) return err(LedgerError::Json{std::move(ledger).error()});
  return std::move(ledger).value();
}

support::Result<PayoutLedger, LedgerError> PayoutLedger::load(const fs::path& path) {
  // No size limit is set for the ledger file; the parse is bounded by the text's length instead.
  auto text = json::read_file(path, std::numeric_limits<std::size_t>::max());
  if (!text) return err(LedgerError::Io{std::move(text).error().text});
  // A missing file loads as an empty, default-built ledger; any other read failure is an Io error.
  if (!text->has_value()) return PayoutLedger{};
  return ledger_from_json(**text);
}

support::Result<void, LedgerError> PayoutLedger::save(const fs::path& path) const {
  // The whole document is built in memory before the file is touched; the atomic writer's error
  // text becomes an Io error.
  auto written = json::replace_file(path, ledger_to_json(*this));
  if (!written) return err(LedgerError::Io{std::move(written).error()});
  return {};
}

}  // namespace corvane::pool
