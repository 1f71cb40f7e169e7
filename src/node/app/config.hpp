#pragma once
// The whole configuration of the node program: filled once from the command
// line (environment variables as fallbacks, then defaults), moved into the
// shared state at start-up and never changed afterwards. The derived values
// apply the per-chain defaults and the data-directory scoping.
//
// A plain value: no locks, safe to read from any thread once built. Parsing
// checks only the form of the command line; chain id and addresses are
// checked at start-up and when the listeners are bound.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace corvane::node::app {

inline constexpr std::string_view NODE_VERSION = "0.1.0";
inline constexpr std::string_view DEFAULT_DATA_DIR = "./corvane_data";
inline constexpr std::string_view DEFAULT_P2P_LISTEN = "/ip4/0.0.0.0/tcp/30333";
inline constexpr std::string_view DEFAULT_RPC_BIND = "127.0.0.1:9933";
inline constexpr std::string_view DEFAULT_LOG_LEVEL = "info";
inline constexpr std::string_view DEFAULT_CHAIN_ID = "corvane-v1";

struct NodeConfig {
  std::filesystem::path data_dir{std::string(DEFAULT_DATA_DIR)};
  std::string p2p_listen{DEFAULT_P2P_LISTEN};
  std::string rpc_bind{DEFAULT_RPC_BIND};
  std::string log_level{DEFAULT_LOG_LEVEL};
  bool standalone = false;
  std::vector<std::string> bootstrap;
  std::string chain_id{DEFAULT_CHAIN_ID};
  bool experimental_tier_dataset_size = false;
  // Not an option: set only by code that runs the node without its P2P layer.
  bool skip_p2p = false;

  // The default data directory is scoped by the chain's storage segment
  // (./corvane_data/<segment>); an explicitly chosen one is used as it is.
  // "Default" compares paths component by component, not where they came from.
  std::filesystem::path resolved_data_dir() const;
  // The per-chain address when the configured text is exactly the option's
  // default (wherever that text came from); otherwise the text unchanged.
  std::string resolved_rpc_bind() const;
  std::string resolved_p2p_listen() const;
  // <resolved data dir>/p2p/<segment>
  std::filesystem::path p2p_profile_dir() const;
  // <p2p profile dir>/node_key.bin
  std::filesystem::path p2p_identity_path() const;
  std::uint32_t effective_vporam_params_id() const;
  bool experimental_tier_dataset_size_enabled() const;

  // Whether data_dir is the default "./corvane_data" (path equality by components).
  bool data_dir_is_default() const;
};

// What parsing the command line produced: a configuration, or the text to
// print and the exit status (help and version: status 0 on standard output;
// a usage error: status 2 on standard error).
struct CliExit {
  int status = 0;
  std::string text;
};
using ParseOutcome = support::Result<NodeConfig, CliExit>;

// `args` excludes the program name. Environment fallbacks are read from the
// process environment.
ParseOutcome parse_node_config(const std::vector<std::string>& args);

}  // namespace corvane::node::app
