#pragma once
// The corvane-miner process: command line, checks, start-up order, the
// mining engine and status panel, the solo or pool client raced against
// Ctrl-C, and the ordered shutdown. The executable under apps/ only calls
// miner_main.
//
// Start-up and shutdown run on the program's one I/O thread; the workers run
// on their own threads (coordinator.hpp), every dataset generation on a
// thread of its own that Ctrl-C does not wait for (dataset.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "miner/stats.hpp"

namespace corvane::miner {

// The option checks of the command line, in this order; the error text or
// nothing. In solo mode the node URL must be one the HTTP client can reach
// (http, a host), and the pool and TLS options are not looked at; in pool
// mode the node URL is not.
std::optional<std::string> validate_args_inner(MinerMode mode, const std::optional<std::string>& pool,
                                               const std::optional<std::string>& node, bool pool_tls,
                                               const std::optional<std::string>& tls_server_name,
                                               const std::optional<std::string>& tls_ca_cert);

// corvane_data/<the chain's storage segment, as the node names its
// directory>/miner/solo_pending, relative to the working directory.
std::filesystem::path default_solo_pending_dir_for_chain(std::string_view chain_id);

// The whole program; returns the process status (0 or 1).
int miner_main(int argc, char** argv);

}  // namespace corvane::miner
