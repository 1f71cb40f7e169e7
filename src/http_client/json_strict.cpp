/*
 * Parses JSON text through nlohmann's SAX interface into a document, refusing two things the
 * library's own document parser accepts: repeated keys and nesting beyond a bound. StrictBuilder
 * gets parse events in document order. It keeps a stack of pointers to the open containers and,
 * beside it, one set of seen keys for each open object. parse_strict runs the parse and turns a
 * false return or an exception into an error string. The two public functions instantiate it for
 * json and ordered_json.
 */
#include "http_client/json_strict.hpp"

#include <set>
#include <vector>

namespace corvane::http_client {

namespace {

// Builds the document while checking what the library's own parser lets
// through: repeated keys (it keeps the last) and depth.
template <class json>
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  using typename nlohmann::json_sax<json>::number_integer_t;
  using typename nlohmann::json_sax<json>::number_unsigned_t;
  using typename nlohmann::json_sax<json>::number_float_t;
  using typename nlohmann::json_sax<json>::string_t;
  using typename nlohmann::json_sax<json>::binary_t;

  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}
  json root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  // Binary events come only from binary formats, so any that reach this JSON reader are refused.
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(json::object(), true); }
  bool key(string_t& k) override {
    // key() arrives only inside an object, so keys_ has a set for the innermost one. In
    // {"a":1,"a":2} the second "a" fails here, at any depth.
    if (!keys_.back().insert(k).second) return fail("duplicate key \"" + k + "\"");
    // Held until the next value event stores its value under this key.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array(), false); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps an earlier message, so the first reason the parse stopped is the one reported.
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  // Inserts into the open container (or sets the root); a container just
  // opened stays valid while it is on the stack, since only the innermost
  // container ever grows.
  json* insert(json value) {
    // An empty stack means this value is the outermost one.
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& top = *stack_.back();
    // Duplicate keys were already refused, so this assignment never overwrites a member.
    if (top.is_object()) return &(top[key_] = std::move(value));
    top.push_back(std::move(value));
    return &top.back();
  }
  bool put(json value) {
    insert(std::move(value));
    return true;
  }
  bool open(json container, bool object) {
    // stack_ holds one entry per open container. With max_depth 2, "[[[]]]" opens at sizes 0 and
    // 1, then fails at size 2, so the outermost value counts as depth 1.
    if (stack_.size() >= max_depth_) return fail("nesting deeper than " + std::to_string(max_depth_));
    stack_.push_back(insert(std::move(container)));
    // Only objects get a key set, so keys_ tracks open objects, not arrays.
    if (object) keys_.emplace_back();
    return true;
  }
  bool close() {
    // Pops the key set only for an object, matching open.
    if (stack_.back()->is_object()) keys_.pop_back();
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  std::vector<json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;
};

template <class json>
support::Result<json, std::string> parse_strict(std::string_view text, std::size_t max_depth) {
  StrictBuilder<json> builder(max_depth);
  bool ok = false;
  try {
    // The final true is strict mode, which makes anything after the document other than whitespace
    // an error.
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return support::err(std::string(e.what()));
  }
  // Falls back to a generic text when the parse stopped without leaving a message.
  if (!ok) return support::err(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

}  // namespace

support::Result<nlohmann::json, std::string> parse_json_strict(std::string_view text, std::size_t max_depth) {
  return parse_strict<nlohmann::json>(text, max_depth);
}

support::Result<nlohmann::ordered_json, std::string> parse_json_strict_ordered(std::string_view text,
                                                                               std::size_t max_depth) {
  return parse_strict<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace corvane::http_client
