#pragma once
// A small synchronous HTTP/1.1 client for tests that talk to a running
// server: keep-alive by default, reconnects when the server closed the
// connection, an optional local address to bind (to appear as another
// client), and raw writes for malformed requests. Every read has a timeout,
// so a server that never answers fails the test instead of hanging it.
//
// One client per thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testkit {

struct HttpReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;  // field names in lower case
  bool keep_alive = true;
};

class HttpClient {
 public:
  // `host` is an IP literal (127.0.0.1, ::1); `local` one to bind before connecting.
  // The default timeout leaves room for an answer that waits for a dataset
  // generation: many seconds under the sanitizers on a loaded machine.
  HttpClient(std::string host, std::uint16_t port, std::optional<std::string> local = std::nullopt,
             std::chrono::milliseconds timeout = std::chrono::seconds(120));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpReply get(std::string_view target);
  HttpReply post(std::string_view target, std::string body);
  HttpReply request(std::string_view method, std::string_view target, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

  // Writes `bytes` as they are and reads one answer; none when the server
  // closes the connection (or stays silent past the timeout) instead.
  std::optional<HttpReply> raw(std::string_view bytes);
  // Writes `bytes` (several requests back to back) and reads `count`
  // answers; fewer when the server closes the connection first.
  std::vector<HttpReply> pipeline(std::string_view bytes, std::size_t count);
  // Writes `bytes` without reading anything.
  void send_raw(std::string_view bytes);
  // True when the server closed the connection (read gives end of stream)
  // within `wait`.
  bool closed_by_server(std::chrono::milliseconds wait);

  void disconnect();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testkit
