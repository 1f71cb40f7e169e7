#pragma once
// The error value of the node's HTTP handlers and the answers the frame
// itself gives before a handler runs. A handler failure always reaches the
// client as a JSON object whose one key `error` holds the message; the
// frame's own refusals (rate limit, size limits, unknown path, wrong method,
// unparsable path or query) keep their plain forms.
//
// Plain values and pure functions: usable from any thread.

#include <string>
#include <string_view>
#include <variant>

#include "node/http/message.hpp"

namespace corvane::node::http {

namespace http_error {
// A record that was looked up is absent; the text names what is missing.
struct NotFound {
  std::string message;
};
// Input the handler could not use (bad hex, wrong length, undecodable body).
struct BadRequest {
  std::string message;
};
// A body above a handler's own size limit.
struct PayloadTooLarge {};
// A temporary condition; the client may try again later.
struct Unavailable {
  std::string message;
};
// A store failure (its diagnostic text) or an inconsistency between indexes.
struct Internal {
  std::string message;
};
}  // namespace http_error

using HttpError = std::variant<http_error::NotFound, http_error::BadRequest, http_error::PayloadTooLarge,
                               http_error::Unavailable, http_error::Internal>;

inline HttpError not_found(std::string message) { return http_error::NotFound{std::move(message)}; }
inline HttpError bad_request(std::string message) { return http_error::BadRequest{std::move(message)}; }
inline HttpError unavailable(std::string message) { return http_error::Unavailable{std::move(message)}; }
inline HttpError internal(std::string message) { return http_error::Internal{std::move(message)}; }

unsigned status_of(const HttpError& e);
std::string_view message_of(const HttpError& e);

// Status of the variant, body {"error":"<message>"}, content type JSON.
Response error_response(const HttpError& e);

// ---- answers of the frame

inline constexpr std::string_view CONTENT_TYPE_JSON = "application/json";
inline constexpr std::string_view CONTENT_TYPE_TEXT = "text/plain; charset=utf-8";

// 200 with a JSON body.
Response json_response(std::string body);
// A status with a plain-text body.
Response text_response(unsigned status, std::string body);
// A status with no body and no content type.
Response empty_response(unsigned status);

}  // namespace corvane::node::http
