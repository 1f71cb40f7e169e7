/*
 * Checks how parse_node_config combines command-line options, CORVANE_ environment variables and
 * built-in defaults into a NodeConfig. It also checks which values NodeConfig derives per chain
 * id: data directory, RPC and P2P addresses, profile paths, params id and the tier dataset switch.
 * ScopedEnv and ConfigTest::SetUp keep the process environment from leaking between cases. Errors
 * and informational exits come back as a failed result that carries a status and text instead of a
 * config.
 */
#include "node/app/config.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace corvane::node::app {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // Saves any current value before overwriting it, so the destructor can put it back; setenv's
  // last argument 1 replaces an existing value.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Restores the saved value, or removes the variable if none existed when the constructor ran.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name string must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigTest : public ::testing::Test {
 protected:
  // Clears every variable the parser reads, so values from the shell running the tests cannot
  // change the expected defaults.
  void SetUp() override {
    for (const char* v : {"CORVANE_DATA_DIR", "CORVANE_P2P_LISTEN", "CORVANE_RPC_BIND", "CORVANE_LOG",
                          "CORVANE_CHAIN_ID", "CORVANE_EXPERIMENTAL_TIER_DATASET_SIZE"})
      ::unsetenv(v);
  }

  // Reports a parse failure with its text and still returns a default NodeConfig, so the caller's
  // checks run and fail instead of reading an absent value.
  static NodeConfig parse(const std::vector<std::string>& args) {
    auto r = parse_node_config(args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    return r.ok() ? r.value() : NodeConfig{};
  }
};

struct DefaultsCase {
  std::vector<std::string> args;
  std::string data_dir;
  std::string rpc_bind;
  std::string p2p_listen;
  std::string p2p_profile_dir;
  std::uint32_t params_id;
  bool tier_dataset;
};

// The rows show the rules. Only a data directory equal to the default gets a chain-id
// subdirectory. A space in the chain id becomes a hyphen in paths. RPC and P2P addresses left at
// the generic default are swapped for the chain's own. The tier dataset switch is on for
// corvane-v1 and corvane-c6-lab, or when the flag is given.
TEST_F(ConfigTest, DerivedValuesPerChainId) {
  const std::vector<DefaultsCase> cases = {
      {{}, "./corvane_data/corvane-v1", "127.0.0.1:9933", "/ip4/0.0.0.0/tcp/30333",
       "./corvane_data/corvane-v1/p2p/corvane-v1", 1, true},
      {{"--chain-id", "corvane-mainnet"}, "./corvane_data/corvane-mainnet", "127.0.0.1:9934",
       "/ip4/0.0.0.0/tcp/30335", "./corvane_data/corvane-mainnet/p2p/corvane-mainnet", 1, false},
      {{"--chain-id", "corvane-testnet"}, "./corvane_data/corvane-testnet", "127.0.0.1:8080",
       "/ip4/0.0.0.0/tcp/30334", "./corvane_data/corvane-testnet/p2p/corvane-testnet", 2, false},
      {{"--chain-id", "corvane-c6-lab"}, "./corvane_data/corvane-c6-lab", "127.0.0.1:19933",
       "/ip4/127.0.0.1/tcp/31333", "./corvane_data/corvane-c6-lab/p2p/corvane-c6-lab", 3, true},
      {{"--chain-id", "other chain"}, "./corvane_data/other-chain", "127.0.0.1:9933", "/ip4/0.0.0.0/tcp/30333",
       "./corvane_data/other-chain/p2p/other-chain", 1, false},
      {{"--chain-id", "corvane-testnet", "--experimental-tier-dataset-size"}, "./corvane_data/corvane-testnet",
       "127.0.0.1:8080", "/ip4/0.0.0.0/tcp/30334", "./corvane_data/corvane-testnet/p2p/corvane-testnet", 2, true},
      // A typed value equal to the option's default is still "the default".
      {{"--chain-id", "corvane-mainnet", "--rpc-bind", "127.0.0.1:9933", "--p2p-listen", "/ip4/0.0.0.0/tcp/30333"},
       "./corvane_data/corvane-mainnet", "127.0.0.1:9934", "/ip4/0.0.0.0/tcp/30335",
       "./corvane_data/corvane-mainnet/p2p/corvane-mainnet", 1, false},
      // Any other text stays, even one that means the same address.
      {{"--chain-id", "corvane-mainnet", "--rpc-bind", "127.0.0.1:09933", "--p2p-listen", "/ip4/0.0.0.0/tcp/30333/"},
       "./corvane_data/corvane-mainnet", "127.0.0.1:09933", "/ip4/0.0.0.0/tcp/30333/",
       "./corvane_data/corvane-mainnet/p2p/corvane-mainnet", 1, false},
      {{"--chain-id", "corvane-mainnet", "--rpc-bind", "127.0.0.1:9935"}, "./corvane_data/corvane-mainnet",
       "127.0.0.1:9935", "/ip4/0.0.0.0/tcp/30335", "./corvane_data/corvane-mainnet/p2p/corvane-mainnet", 1, false},
      // An explicit data directory is not scoped.
      {{"--chain-id", "corvane-mainnet", "--data-dir", "/srv/node"}, "/srv/node", "127.0.0.1:9934",
       "/ip4/0.0.0.0/tcp/30335", "/srv/node/p2p/corvane-mainnet", 1, false},
      // The default compares by path components.
      {{"--data-dir", "./corvane_data/"}, "./corvane_data/corvane-v1", "127.0.0.1:9933", "/ip4/0.0.0.0/tcp/30333",
       "./corvane_data/corvane-v1/p2p/corvane-v1", 1, true},
      {{"--data-dir", ".//corvane_data"}, ".//corvane_data/corvane-v1", "127.0.0.1:9933", "/ip4/0.0.0.0/tcp/30333",
       ".//corvane_data/corvane-v1/p2p/corvane-v1", 1, true},
      {{"--data-dir", "././corvane_data/."}, "././corvane_data/./corvane-v1", "127.0.0.1:9933",
       "/ip4/0.0.0.0/tcp/30333", "././corvane_data/./corvane-v1/p2p/corvane-v1", 1, true},
      {{"--data-dir", "corvane_data"}, "corvane_data", "127.0.0.1:9933", "/ip4/0.0.0.0/tcp/30333",
       "corvane_data/p2p/corvane-v1", 1, true},
  };
  for (const auto& c : cases) {
    std::string label;
    // Joins the arguments so that a failure names its row; the default row has an empty label.
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    const auto cfg = parse(c.args);
    EXPECT_EQ(cfg.resolved_data_dir(), std::filesystem::path(c.data_dir));
    EXPECT_EQ(cfg.resolved_rpc_bind(), c.rpc_bind);
    EXPECT_EQ(cfg.resolved_p2p_listen(), c.p2p_listen);
    EXPECT_EQ(cfg.p2p_profile_dir(), std::filesystem::path(c.p2p_profile_dir));
    // In every row the identity key file sits directly in the P2P profile directory.
    EXPECT_EQ(cfg.p2p_identity_path(), std::filesystem::path(c.p2p_profile_dir) / "node_key.bin");
    EXPECT_EQ(cfg.effective_vporam_params_id(), c.params_id);
    EXPECT_EQ(cfg.experimental_tier_dataset_size_enabled(), c.tier_dataset);
    EXPECT_FALSE(cfg.skip_p2p);
  }
}

TEST_F(ConfigTest, NoOptionsGiveTheDocumentedDefaults) {
  const auto cfg = parse({});
  EXPECT_EQ(cfg.data_dir, std::filesystem::path("./corvane_data"));
  EXPECT_EQ(cfg.chain_id, "corvane-v1");
  EXPECT_EQ(cfg.log_level, "info");
  EXPECT_FALSE(cfg.standalone);
  EXPECT_TRUE(cfg.bootstrap.empty());
  EXPECT_FALSE(cfg.experimental_tier_dataset_size);
}

// The environment supplies every value not given on the command line; the second parse overrides
// only chain id and RPC bind.
TEST_F(ConfigTest, CommandLineBeatsEnvironmentBeatsDefault) {
  ScopedEnv chain("CORVANE_CHAIN_ID", "corvane-testnet");
  ScopedEnv rpc("CORVANE_RPC_BIND", "127.0.0.1:7000");
  ScopedEnv dir("CORVANE_DATA_DIR", "/var/lib/corvane");
  ScopedEnv level("CORVANE_LOG", "debug");
  ScopedEnv p2p("CORVANE_P2P_LISTEN", "/ip4/127.0.0.1/tcp/1");
  const auto from_env = parse({});
  EXPECT_EQ(from_env.chain_id, "corvane-testnet");
  EXPECT_EQ(from_env.rpc_bind, "127.0.0.1:7000");
  EXPECT_EQ(from_env.data_dir, std::filesystem::path("/var/lib/corvane"));
  EXPECT_EQ(from_env.log_level, "debug");
  EXPECT_EQ(from_env.p2p_listen, "/ip4/127.0.0.1/tcp/1");
  const auto from_cli = parse({"--chain-id", "corvane-v1", "--rpc-bind", "127.0.0.1:7001"});
  EXPECT_EQ(from_cli.chain_id, "corvane-v1");
  EXPECT_EQ(from_cli.rpc_bind, "127.0.0.1:7001");
}

// A value equal to the generic default still counts as unset even when it comes from the
// environment, so it is replaced by the testnet's port.
TEST_F(ConfigTest, EnvironmentValueEqualToTheDefaultIsReplacedPerChain) {
  ScopedEnv rpc("CORVANE_RPC_BIND", "127.0.0.1:9933");
  EXPECT_EQ(parse({"--chain-id", "corvane-testnet"}).resolved_rpc_bind(), "127.0.0.1:8080");
}

// Only the exact words true and false are accepted; anything else fails with status 2, the same
// status as a bad option.
TEST_F(ConfigTest, TierDatasetSwitchFromEnvironmentTakesTrueOrFalseOnly) {
  {
    ScopedEnv on("CORVANE_EXPERIMENTAL_TIER_DATASET_SIZE", "true");
    EXPECT_TRUE(parse({"--chain-id", "corvane-testnet"}).experimental_tier_dataset_size_enabled());
  }
  {
    ScopedEnv off("CORVANE_EXPERIMENTAL_TIER_DATASET_SIZE", "false");
    EXPECT_FALSE(parse({"--chain-id", "corvane-testnet"}).experimental_tier_dataset_size_enabled());
  }
  {
    ScopedEnv bad("CORVANE_EXPERIMENTAL_TIER_DATASET_SIZE", "yes");
    const auto r = parse_node_config({"--chain-id", "corvane-testnet"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 2);
  }
}

// A --standalone between two --bootstrap values does not reset the list, and the values keep the
// order given.
TEST_F(ConfigTest, BootstrapIsRepeatableAndKeepsOrder) {
  const auto cfg = parse({"--bootstrap", "A", "--standalone", "--bootstrap", "B"});
  EXPECT_EQ(cfg.bootstrap, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(cfg.standalone);
}

// Each row must fail. --version and --help exit with status 0 and their text; errors exit with
// status 2 and a text naming the offending argument.
TEST_F(ConfigTest, ParserErrorsAndInformationalExits) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string contains;
  };
  // --chain-id with no value is an error, and so is a second bare word after --bootstrap:
  // --bootstrap takes exactly one value per use.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "0.1.0"},
      {{"--help"}, 0, "Diretório de dados (chain.db e marcador de perfil; P2P fica em p2p/<perfil>/)"},
      {{"--unknown"}, 2, "--unknown"},
      {{"--chain-id"}, 2, "--chain-id"},
      {{"-d", "x"}, 2, "-d"},
      {{"--bootstrap", "A", "B"}, 2, "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto r = parse_node_config(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_NE(r.error().text.find(c.contains), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace corvane::node::app
