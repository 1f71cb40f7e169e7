/*
 * Maps each HttpError alternative to an HTTP status and a message, and builds the JSON error,
 * JSON, plain-text and empty responses that handlers and the frame return.
 */
#include "node/http/error.hpp"

#include <nlohmann/json.hpp>

namespace corvane::node::http {

namespace {
// Merges several lambdas into one visitor, so std::visit can choose a branch per alternative; the
// deduction guide lets it be built from the lambdas alone.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

unsigned status_of(const HttpError& e) {
  return std::visit(Overload{[](const http_error::NotFound&) { return 404u; },
                             [](const http_error::BadRequest&) { return 400u; },
                             [](const http_error::PayloadTooLarge&) { return 413u; },
                             [](const http_error::Unavailable&) { return 503u; },
                             [](const http_error::Internal&) { return 500u; }},
                    e);
}

std::string_view message_of(const HttpError& e) {
  // PayloadTooLarge carries no text, so it gets a fixed message; the generic lambda returns the
  // message member of every other alternative. The view points into e, so it is valid only while e
  // lives.
  return std::visit(Overload{[](const http_error::PayloadTooLarge&) -> std::string_view { return "payload too large"; },
                             [](const auto& v) -> std::string_view { return v.message; }},
                    e);
}

Response error_response(const HttpError& e) {
  // The body has exactly one key, error, holding the message.
  nlohmann::ordered_json body;
  body["error"] = std::string(message_of(e));
  Response r;
  r.status = status_of(e);
  r.content_type = CONTENT_TYPE_JSON;
  // Messages may carry bytes a client sent; never let the writer throw on them.
  r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

Response json_response(std::string body) {
  Response r;
  r.status = 200;
  r.content_type = CONTENT_TYPE_JSON;
  r.body = std::move(body);
  return r;
}

Response text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = CONTENT_TYPE_TEXT;
  r.body = std::move(body);
  return r;
}

// Only the status is set; body and content type stay as a default Response leaves them.
Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace corvane::node::http
