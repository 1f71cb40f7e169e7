/*
 * Reads one miner request line into a RawRequest, writes replies and notifications as compact
 * JSON, reads the subscribe and submit parameters, and derives the two profile strings from a
 * chain id. parse_request first parses the line strictly, then takes id, method and params from
 * either the array form or the object form. When an id is present, it rescans the raw line with
 * the scanning helpers to recover the id's exact text. StratumResponse::to_json writes that text
 * in place of the parsed id. Every writer goes through write_json, which replaces invalid UTF-8
 * and turns any exception into "null".
 */
#include "stratum/messages.hpp"

#include "http_client/json_strict.hpp"

namespace corvane::stratum {

using support::err;

namespace {

// Text scanning over a line the JSON reader has already accepted: each
// helper returns where its token ends, or npos on anything unexpected.
constexpr std::size_t NONE = std::string_view::npos;

// Only the four JSON white-space characters count; a form feed or vertical tab does not.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && json_space(t[i])) ++i;
  return i;
}

// Returns the index just past the closing quote of the string that starts at i. A backslash skips
// the next character, so an escaped quote does not end the string: for "a\"b" at 0, the quote at 3
// is skipped and the result is 6.
std::size_t string_end(std::string_view t, std::size_t i) {
  if (i >= t.size() || t[i] != '"') return NONE;
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return NONE;
}

// Strings end through string_end, and a scalar runs until white space, a comma or a closing
// bracket. An object or array counts nesting depth, jumping over strings so brackets inside them
// are not counted: for [1,[2]] the depth goes 1, 2, 1, 0 and the result is 7.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return NONE;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !json_space(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
    return i;
  }
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      // An unterminated string inside a container makes the whole value unreadable.
      if (i == NONE) return NONE;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return NONE;
}

// The value's text with the white space between its tokens removed.
std::string compact(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    // A string is copied whole, so white space inside it survives: [ 1 , "a b" ] becomes [1,"a
    // b"].
    if (v[i] == '"') {
      const std::size_t end = string_end(v, i);
      out.append(v.substr(i, end - i));
      i = end;
    } else {
      if (!json_space(v[i])) out.push_back(v[i]);
      ++i;
    }
  }
  return out;
}

// The text of the request's id: the first element of the array form, or
// the member "id" of the object form (its name possibly written with
// escapes). Nothing when it cannot be told.
std::optional<std::string> id_text_of(std::string_view line) {
  std::size_t i = skip_space(line, 0);
  if (i >= line.size()) return std::nullopt;
  // In the array form the id is always the first element, whatever its type.
  if (line[i] == '[') {
    i = skip_space(line, i + 1);
    const std::size_t end = value_end(line, i);
    if (end == NONE) return std::nullopt;
    return compact(line.substr(i, end - i));
  }
  if (line[i] != '{') return std::nullopt;
  i = skip_space(line, i + 1);
  // Walks the members in order: a key, a colon, a value, then a comma before the next key.
  while (i < line.size() && line[i] == '"') {
    const std::size_t key_end = string_end(line, i);
    if (key_end == NONE) return std::nullopt;
    const std::string_view key = line.substr(i, key_end - i);
    i = skip_space(line, key_end);
    if (i >= line.size() || line[i] != ':') return std::nullopt;
    i = skip_space(line, i + 1);
    const std::size_t end = value_end(line, i);
    if (end == NONE) return std::nullopt;
    bool is_id = key == "\"id\"";
    if (!is_id && key.find('\\') != std::string_view::npos) {
      const Json name = Json::parse(key, nullptr, false);
      is_id = name.is_string() && name.get_ref<const std::string&>() == "id";
    }
    // The first member named id wins; its value text is compacted the same way as in the array
    // form.
    if (is_id) return compact(line.substr(i, end - i));
    i = skip_space(line, end);
    // Anything other than a comma after a non-id member, including the closing brace of an object
    // without an id, yields nothing.
    if (i >= line.size() || line[i] != ',') return std::nullopt;
    i = skip_space(line, i + 1);
  }
  return std::nullopt;
}

}  // namespace

support::Result<RawRequest, std::string> parse_request(std::string_view line) {
  // The parse is limited to MAX_JSON_DEPTH levels of nesting, and its error text is passed on
  // unchanged.
  auto doc = http_client::parse_json_strict_ordered(line, MAX_JSON_DEPTH);
  if (!doc) return err(std::move(doc).error());
  RawRequest req;
  const Json* id = nullptr;
  const Json* method = nullptr;
  const Json* params = nullptr;
  if (doc->is_array()) {
    // An array of any other length is refused, with the length it had in the message.
    if (doc->size() != 3) return err("a request array holds id, method and params, not " + std::to_string(doc->size()));
    id = &(*doc)[0];
    method = &(*doc)[1];
    params = &(*doc)[2];
  } else if (doc->is_object()) {
    auto find = [&](const char* key) -> const Json* {
      const auto it = doc->find(key);
      return it == doc->end() ? nullptr : &*it;
    };
    id = find("id");
    method = find("method");
    params = find("params");
    // In the object form id may be missing, but method and params are required; other members are
    // ignored.
    if (method == nullptr) return err(std::string("missing field `method`"));
    if (params == nullptr) return err(std::string("missing field `params`"));
  } else {
    return err(std::string("a request is an object or an array"));
  }
  if (!method->is_string()) return err(std::string("`method` is not a string"));
  // A null id is treated like a missing one, so the reply carries null and no id text.
  if (id != nullptr && !id->is_null()) {
    req.id = *id;
    // The id text comes from the raw line rather than from the parsed value, so big or fractional
    // numbers echo exactly. It stays empty if the scan cannot find the id.
    req.id_text = id_text_of(line);
  }
  req.method = method->get<std::string>();
  // params may be any JSON value; the specific parse_*_params functions check its shape.
  req.params = *params;
  return req;
}

StratumResponse StratumResponse::ok(const std::optional<Json>& id, Json result) {
  // A missing id becomes a JSON null in the reply.
  return StratumResponse{id.value_or(Json()), std::move(result), std::nullopt, std::nullopt};
}

StratumResponse StratumResponse::err(const std::optional<Json>& id, std::int32_t code, std::string message) {
  return StratumResponse{id.value_or(Json()), Json(), StratumError{code, std::move(message)}, std::nullopt};
}

// Unlike the id-only overloads, these copy the request's id text, so to_json echoes the miner's
// own spelling.
StratumResponse StratumResponse::ok(const RawRequest& request, Json result) {
  StratumResponse r = ok(request.id, std::move(result));
  r.id_text = request.id_text;
  return r;
}

StratumResponse StratumResponse::err(const RawRequest& request, std::int32_t code, std::string message) {
  StratumResponse r = err(request.id, code, std::move(message));
  r.id_text = request.id_text;
  return r;
}

std::string write_json(const Json& value) {
  try {
    // An indent of -1 means compact output, and the replace handler substitutes invalid UTF-8
    // instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    // Only an allocation failure reaches here.
    return "null";
  }
}

std::string StratumResponse::to_json() const {
  // The error member is [code, message, null], or null when there is no error.
  const Json error_member = error ? Json::array({error->code, error->message, nullptr}) : Json(nullptr);
  // The reply is built by concatenation so the members are always in the order id, result, error.
  return "{\"id\":" + (id_text ? *id_text : write_json(id)) + ",\"result\":" + write_json(result) +
         ",\"error\":" + write_json(error_member) + "}";
}

std::string SetDifficulty::to_json() const {
  // ordered_json keeps insertion order, so the text reads id, method, params.
  Json out = Json::object();
  out["id"] = nullptr;
  out["method"] = "mining.set_difficulty";
  out["params"] = Json::array({share_target});
  return write_json(out);
}

std::string notify_json(const Json& params) {
  Json out = Json::object();
  out["id"] = nullptr;
  out["method"] = "mining.notify";
  out["params"] = params;
  return write_json(out);
}

std::optional<SubmitParams> parse_submit_params(const Json& params) {
  // Exactly six elements, every one a string; their contents are not checked.
  if (!params.is_array() || params.size() != 6) return std::nullopt;
  for (const Json& p : params) {
    if (!p.is_string()) return std::nullopt;
  }
  auto at = [&](std::size_t i) { return params[i].get<std::string>(); };
  return SubmitParams{at(0), at(1), at(2), at(3), at(4), at(5)};
}

std::optional<SubscribeParams> parse_subscribe_params(const Json& params) {
  if (!params.is_array()) return std::nullopt;
  SubscribeParams out;
  // The agent is taken only from a string first element, and the second element is never read.
  if (!params.empty() && params[0].is_string()) out.agent = params[0].get<std::string>();
  // Without a third element that is an object, only the agent, if any, is filled.
  if (params.size() < 3 || !params[2].is_object()) return out;
  const Json& profile = params[2];
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = profile.find(key);
    if (it == profile.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.chain_id = text("chain_id");
  out.network_profile = text("network_profile");
  out.stratum_profile = text("stratum_profile");
  out.genesis_hash = text("genesis_hash");
  return out;
}

// Four known chain ids map to fixed names; any other id gets a suffix, so "foo" becomes
// "foo-profile-v1".
std::string expected_network_profile(std::string_view chain_id) {
  if (chain_id == "corvane-testnet") return "corvane-testnet-legacy-profile-v1";
  if (chain_id == "corvane-mainnet") return "corvane-mainnet-profile-v1";
  if (chain_id == "corvane-c6-lab") return "corvane-c6-lab-profile-v1";
  if (chain_id == "corvane-v1") return "corvane-v1-testnet-profile-v1";
  return std::string(chain_id) + "-profile-v1";
}

// Only corvane-v1 has a fixed name; any other id gets the -stratum-v1 suffix.
std::string expected_stratum_profile(std::string_view chain_id) {
  if (chain_id == "corvane-v1") return "corvane-v1-testnet-stratum-v1";
  return std::string(chain_id) + "-stratum-v1";
}

}  // namespace corvane::stratum
