#pragma once
// The error of the pool server's start-up, its node link and its PPLNS
// snapshot file: one of four kinds, each shown with a fixed prefix. A plain
// value; no shared state.

#include <string>
#include <system_error>
#include <variant>

#include "support/debug.hpp"

namespace corvane::pool {

class PoolError {
 public:
  // An operating-system failure (listener, snapshot file). The code stays
  // available so callers can tell a refused connection from a timeout; the
  // text is the system's description, or a fuller one naming the file.
  struct Io {
    std::error_code code;
    std::string text;
    bool operator==(const Io&) const = default;
  };
  // Every failure of the node client.
  struct NodeHttp {
    std::string text;
    bool operator==(const NodeHttp&) const = default;
  };
  // Tier and dataset failures.
  struct Dataset {
    std::string text;
    bool operator==(const Dataset&) const = default;
  };
  // Configuration, storage and key failures, start-up checks, snapshot JSON.
  struct Config {
    std::string text;
    bool operator==(const Config&) const = default;
  };
  using Kind = std::variant<Io, NodeHttp, Dataset, Config>;

  static PoolError io(std::error_code code);
  static PoolError io(std::error_code code, std::string text);
  static PoolError node_http(std::string text) { return PoolError(NodeHttp{std::move(text)}); }
  static PoolError dataset(std::string text) { return PoolError(Dataset{std::move(text)}); }
  static PoolError config(std::string text) { return PoolError(Config{std::move(text)}); }

  const Kind& kind() const { return kind_; }
  bool is_io() const { return std::holds_alternative<Io>(kind_); }
  bool is_node_http() const { return std::holds_alternative<NodeHttp>(kind_); }
  bool is_dataset() const { return std::holds_alternative<Dataset>(kind_); }
  bool is_config() const { return std::holds_alternative<Config>(kind_); }
  // The system error of an Io value; empty for the other kinds.
  std::error_code io_code() const;

  // "I/O error: …", "node HTTP error: …", "dataset error: …", "config error: …".
  std::string message() const;

  bool operator==(const PoolError&) const = default;

 private:
  explicit PoolError(Kind k) : kind_(std::move(k)) {}
  Kind kind_;
};

void debug_fmt(support::DebugOut& out, const PoolError& e);

}  // namespace corvane::pool
