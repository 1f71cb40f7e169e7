/*
 * Parses the node's command line into a NodeConfig and resolves its values per chain.
 * parse_node_config registers each option with CLI11, binding most directly into a default
 * NodeConfig, and turns help, version and parse errors into a CliExit carrying an exit status and
 * text. The NodeConfig methods then derive what start-up uses: bind and listen settings left at
 * their defaults become the chain's own, the default data directory gains the profile's storage
 * segment, and the parameter set id comes from the chain id alone through chain_defaults.
 */
#include "node/app/config.hpp"

#include <exception>
#include <sstream>

#include <CLI/CLI.hpp>

#include "consensus/params.hpp"
#include "profile/network_profile.hpp"

namespace corvane::node::app {

namespace {

struct ChainDefaults {
  std::string_view rpc_bind;
  std::string_view p2p_listen;
  std::uint32_t params_id;
};

// Unknown chain ids fall through to the same values as CHAIN_V1, parameter set 1 included;
// start-up refuses unknown ids before using them.
ChainDefaults chain_defaults(std::string_view chain_id) {
  if (chain_id == consensus::CHAIN_MAINNET) return {"127.0.0.1:9934", "/ip4/0.0.0.0/tcp/30335", 1};
  if (chain_id == consensus::CHAIN_TESTNET) return {"127.0.0.1:8080", "/ip4/0.0.0.0/tcp/30334", 2};
  if (chain_id == consensus::CHAIN_C6_LAB)
    return {"127.0.0.1:19933", "/ip4/127.0.0.1/tcp/31333", consensus::C6_LAB_PARAMS_ID};
  if (chain_id == consensus::CHAIN_V1) return {DEFAULT_RPC_BIND, DEFAULT_P2P_LISTEN, 1};
  return {DEFAULT_RPC_BIND, DEFAULT_P2P_LISTEN, 1};
}

// The components a path is compared by: repeated and trailing separators
// and every "." but a leading one carry no meaning.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    // Iterating a path yields an empty element for a trailing separator; it and any "." after the
    // first component are dropped, so "a/./b/" compares as a, b.
    if (c.empty() || (c == "." && !out.empty())) continue;
    out.push_back(c.string());
  }
  return out;
}

// Path equality by components: "./corvane_data/" and ".//corvane_data"
// equal "./corvane_data"; "corvane_data" does not.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

// The command line's boolean environment value: exactly "true" or "false".
std::string check_bool_text(const std::string& value) {
  if (value == "true" || value == "false") return {};
  return "expected true or false, got '" + value + "'";
}

}  // namespace

bool NodeConfig::data_dir_is_default() const {
  return same_components(data_dir, std::filesystem::path(std::string(DEFAULT_DATA_DIR)));
}

std::filesystem::path NodeConfig::resolved_data_dir() const {
  // An explicit directory is used as given; only the default one gains the profile's storage
  // segment, so each network keeps its own chain.db there.
  if (!data_dir_is_default()) return data_dir;
  return data_dir / profile::NetworkProfile::for_chain(chain_id).storage_segment();
}

std::string NodeConfig::resolved_rpc_bind() const {
  // Compared as text: a value equal to DEFAULT_RPC_BIND, even one given explicitly, is replaced by
  // the chain's default.
  if (rpc_bind != DEFAULT_RPC_BIND) return rpc_bind;
  return std::string(chain_defaults(chain_id).rpc_bind);
}

std::string NodeConfig::resolved_p2p_listen() const {
  if (p2p_listen != DEFAULT_P2P_LISTEN) return p2p_listen;
  return std::string(chain_defaults(chain_id).p2p_listen);
}

std::filesystem::path NodeConfig::p2p_profile_dir() const {
  return resolved_data_dir() / "p2p" / profile::NetworkProfile::for_chain(chain_id).storage_segment();
}

std::filesystem::path NodeConfig::p2p_identity_path() const { return p2p_profile_dir() / "node_key.bin"; }

// Depends on chain_id alone; no option overrides it.
std::uint32_t NodeConfig::effective_vporam_params_id() const { return chain_defaults(chain_id).params_id; }

bool NodeConfig::experimental_tier_dataset_size_enabled() const {
  return consensus::effective_tier_dataset_size(chain_id, experimental_tier_dataset_size);
}

ParseOutcome parse_node_config(const std::vector<std::string>& args) {
  NodeConfig cfg;
  CLI::App app{"", "corvane-node"};
  app.set_version_flag("--version", std::string(NODE_VERSION));
  // Parsed into a local string and copied into cfg.data_dir only after a successful parse.
  std::string data_dir{DEFAULT_DATA_DIR};
  app.add_option("--data-dir", data_dir,
                 "Diretório de dados (chain.db e marcador de perfil; P2P fica em p2p/<perfil>/)")
      ->type_name("DATA_DIR")
      ->envname("CORVANE_DATA_DIR")
      ->capture_default_str();
  app.add_option("--p2p-listen", cfg.p2p_listen, "Endereço P2P para listen")
      ->type_name("P2P_LISTEN")
      ->envname("CORVANE_P2P_LISTEN")
      ->capture_default_str();
  app.add_option("--rpc-bind", cfg.rpc_bind, "Endereço HTTP RPC (Fase 2)")
      ->type_name("RPC_BIND")
      ->envname("CORVANE_RPC_BIND")
      ->capture_default_str();
  app.add_option("--log-level", cfg.log_level, "Nível de log (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL")
      ->envname("CORVANE_LOG")
      ->capture_default_str();
  app.add_flag("--standalone", cfg.standalone,
               "Modo standalone: não carrega bootstrap nodes (útil para testes locais)");
  // One value per occurrence, all occurrences kept; allow_extra_args(false) stops a single
  // --bootstrap from taking the words that follow.
  app.add_option("--bootstrap", cfg.bootstrap,
                 "Bootstrap P2P público/oficial. Pode ser repetido. Cada valor deve ser multiaddr "
                 "/ip4/.../tcp/... com /p2p/<peer_id> quando o peer oficial for conhecido")
      ->type_name("MULTIADDR")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_option("--chain-id", cfg.chain_id,
                 "Identificador da chain. Default seguro para preparação/testnet pública: `corvane-v1`. "
                 "Mainnet exige `--chain-id corvane-mainnet` explícito")
      ->type_name("CHAIN_ID")
      ->envname("CORVANE_CHAIN_ID")
      ->capture_default_str();
  // The check applies to the environment variable's value, so only the exact texts true or false
  // pass there.
  app.add_flag("--experimental-tier-dataset-size", cfg.experimental_tier_dataset_size,
               "Override de laboratório para amarrar o dataset ao vporam_tier em chains legadas. Na chain V1 o "
               "binding é SEMPRE obrigatório por regra de consenso (`tier_consensus_enabled`), independente "
               "deste flag. Default false")
      ->envname("CORVANE_EXPERIMENTAL_TIER_DATASET_SIZE")
      ->check(CLI::Validator(check_bool_text, "BOOL"));

  // CLI11 reads the arguments from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // CLI11's exit writes help or version text to out and returns 0; any other parse error writes
    // to err and is reported with status 2 whatever CLI11 returned.
    const int status = app.exit(e, out, err);
    if (status == 0) return support::err(CliExit{0, out.str()});
    return support::err(CliExit{2, err.str()});
  } catch (const std::exception& e) {
    // Any other exception during parsing also becomes status 2, with its message and a line end.
    return support::err(CliExit{2, std::string(e.what()) + "\n"});
  }
  cfg.data_dir = data_dir;
  return cfg;
}

}  // namespace corvane::node::app
