#include "p2p/start.hpp"

#include "p2p/block_sync_member.hpp"
#include "p2p/gossip.hpp"
#include "p2p/identity.hpp"
#include "p2p/swarm_adapter.hpp"
#include "p2p/sync_engine.hpp"
#include "support_io/log.hpp"

namespace corvane::p2p {

namespace log = support_io::log;

namespace {

PeerTable load_table(const P2pConfig& config) {
  if (!config.p2p_dir) return PeerTable(config.peer_table_capacity, config.peer_max_age_secs);
  auto loaded = load_peer_table(*config.p2p_dir / PEERS_FILE_NAME, config.peer_table_capacity,
                                config.peer_max_age_secs);
  if (!loaded) {
    log::event(log::Level::Warn, P2P_LOG_TARGET, "failed to load peers.dat: " + loaded.error(), {});
    return PeerTable(config.peer_table_capacity, config.peer_max_age_secs);
  }
  return std::move(loaded).value();
}

}  // namespace

std::string listen_error_text(const libp2p::TransportError& error, const libp2p::Multiaddr& address) {
  if (std::holds_alternative<libp2p::transport_error::Unsupported>(error)) {
    return "Multiaddr is not supported: " + address.to_string();
  }
  // An operating-system error (the port is taken, say): where and why, so
  // that an operator can tell which of the node's addresses to change.
  if (const auto* io = std::get_if<libp2p::transport_error::Io>(&error)) {
    return "listening on " + address.to_string() + ": " + io->value;
  }
  return "listening on " + address.to_string() + ": " + support::debug_string(error);
}

support::Result<std::unique_ptr<P2pNode>, P2pError> start_node(boost::asio::any_io_executor owner,
                                                               const libp2p::Ed25519Keypair& key,
                                                               const P2pConfig& config) {
  // 1, 2.
  CORVANE_TRY(validate_multiaddr(config.listen_addr));
  const profile::NetworkProfile& profile = config.profile;
  const std::string identify = profile.identify_protocol();
  const std::string reqresp = profile.reqresp_protocol();
  const profile::GossipTopics topics = profile.gossip_topics();

  // 3-5. The transport (TCP with no-delay and a backlog of 1024, Noise,
  // Yamux) is the swarm's; idle connections close after a ping interval.
  BehaviourSettings settings{.identity = key, .identify_protocol = identify, .agent_version = config.agent_version};
  settings.ping_interval = config.ping_interval;
  settings.ping_timeout = PING_TIMEOUT;
  settings.idle_timeout = config.ping_interval;
  settings.setup_timeout = config.connection_timeout;
  auto behaviour = std::make_shared<CorvaneBehaviour>(
      owner, std::move(settings), std::vector<std::string>{reqresp},
      [&](libp2p::Swarm& swarm) { return std::make_unique<BlockSyncMember>(owner, swarm, reqresp); });

  // 6, 7. The router takes every topic name; nothing here can be refused.
  for (const std::string* topic : {&topics.blocks, &topics.txs, &topics.headers}) {
    behaviour->swarm().gossip_subscribe(*topic);
  }
  CORVANE_LOG_INFO(P2P_LOG_TARGET, "gossipsub: subscribed to 3 topics", log::kv("chain_id", profile.chain_id),
                   log::kv("p2p_profile", profile.p2p_profile), log::kv("identify", identify),
                   log::kv("reqresp", reqresp),
                   log::kv("topics", topics.blocks + ", " + topics.txs + ", " + topics.headers));

  // 8. A trailing peer id (the node's own full address) is not bound.
  const libp2p::PeerId& own_id = behaviour->swarm().local_peer_id();
  const auto& parts = config.listen_addr.components();
  if (parts.size() > 2 && parts[2].as_peer_id() && *parts[2].as_peer_id() != own_id) {
    return support::err(P2pError(p2p_error::Transport{"listen address names peer " +
                                                      parts[2].as_peer_id()->to_base58() +
                                                      ", not this node's " + own_id.to_base58()}));
  }
  const libp2p::Multiaddr bind_addr({parts[0], parts[1]});
  if (auto listening = behaviour->swarm().listen_on(bind_addr); !listening) {
    return support::err(P2pError(p2p_error::Transport{listen_error_text(listening.error(), bind_addr)}));
  }

  // 9-12.
  const std::uint64_t now = system_now_secs();
  PeerTable table = load_table(config);
  table.evict_expired(now);
  auto control = std::make_shared<LiveSwarmControl>(behaviour->shared_swarm());
  auto node = std::make_unique<P2pNode>(config, control, std::move(table));
  node->source = behaviour;
  node->behaviour = behaviour;
  node->local_peer_id = behaviour->swarm().local_peer_id();
  install_gossip(*node);
  install_sync_engine(*node);
  node->execute_sync_action_fn = [](P2pNode& n, SyncAction&& action) {
    return p2p::execute_sync_action(n, std::move(action));
  };
  node->request_sender = std::make_shared<MemberRequestSender>(behaviour);
  const auto records = node->peer_table.all_records();
  for (const auto& peer : load_persistent_bans(records, now)) control->block(peer);

  // 13, 14. One dial per /16 network, loopback and non-IPv4 addresses
  // exempt; the outbound limit does not apply to this first round.
  node->bootstrap_addrs = load_bootstrap(config.p2p_dir);
  std::set<std::uint16_t> dialled_subnets;
  for (const auto& address : node->bootstrap_addrs) {
    const auto subnet = extract_ipv4_subnet16(address);
    const bool exempt = !subnet || (*subnet & 0xFF) == 127;
    if (!exempt && !dialled_subnets.insert(*subnet).second) continue;
    if (control->dial(address)) node->pending_dials[dial_addr_key(address)] = now;
  }

  // 15.
  if (node->bootstrap_addrs.empty()) {
    node->pending_events.push_back(p2p_event::BootstrapNoNodes{});
  } else {
    node->pending_events.push_back(p2p_event::BootstrapStarted{node->bootstrap_addrs.size()});
  }

  // 16-19. The rate limiter, the sync state and the sync manager came with the node.
  node->start_timers();
  return node;
}

}  // namespace corvane::p2p
