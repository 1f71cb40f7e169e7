#pragma once
// The request and answer records that pass between the node's HTTP server
// (which owns the sockets) and the routes (which never see one).
//
// Plain values: a request is owned by the one connection that read it and
// moved to the handler that serves it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace corvane::node::http {

enum class Method : std::uint8_t { Get, Post, Other };

struct Request {
  Method method = Method::Get;
  std::string path;   // the URI path, without the query
  std::string query;  // after the first '?', still percent-encoded; empty when none
  // Path parameters of the matched route, percent-decoded, in pattern order.
  std::vector<std::string> params;
  std::string body;
  // The IP part of the client's TCP address.
  boost::asio::ip::address client;
};

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  // Further header fields, such as Allow on a 405.
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace corvane::node::http
