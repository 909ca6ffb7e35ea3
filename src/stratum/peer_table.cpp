/*
 * Tracks per-address connection counts, a total, and bad-share counts with bans, all in one State
 * behind a PoisonMutex so that each public call reads and changes it under the lock. admit_peer
 * and release_peer bracket each connection; record_bad_share and clear_bad_shares follow share
 * results. An entry with no connections, no running ban and no live bad-share count is forgotten,
 * either on its release or in a sweep run at most once per PEER_PRUNE_INTERVAL.
 */
#include "stratum/peer_table.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "stratum/random.h"

namespace qb {

std::string Refusal::text() const {
    switch (kind) {
        case MaxConnections: return "max_connections reached";
        case MaxConnectionsPerAddress: return "max_connections_per_address reached";
        case AddressBanned: return "address banned for bad shares";
    }
    return "refused";
}

// Under the process key, an IPv4 address hashes 5 bytes (4, then its four octets) and an IPv6 one
// 17 bytes; a v4-mapped IPv6 address keeps family 6, so it never shares a key with its IPv4 form.
std::size_t IpAddressHash::operator()(const IpAddress& address) const {
    // A family byte first, so that no IPv4 address hashes like an IPv6 one by design.
    std::array<std::uint8_t, 17> key{};
    std::size_t length = 0;
    if (address.is_v4()) {
        key[0] = 4;
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
        length = 1 + bytes.size();
    } else {
        key[0] = 6;
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
        length = 1 + bytes.size();
    }
    return static_cast<std::size_t>(keyed_hash(std::span<const std::uint8_t>(key.data(), length)));
}

// Limits of 0 are raised to 1; ban_secs and ban_after_bad_shares stay as given, and a threshold of
// 0 turns bad-share counting off.
PeerTable::PeerTable(const StratumConfig& config)
    : ban_secs_(config.ban_secs),
      max_connections_(std::max<std::size_t>(config.max_connections, 1)),
      max_connections_per_address_(std::max<std::size_t>(config.max_connections_per_address, 1)),
      ban_after_bad_shares_(config.ban_after_bad_shares),
      state_(std::string(PEER_TABLE_POISONED), State{}) {}

bool PeerTable::running_ban(const PeerEntry& entry, MonotonicTime now) const {
    return entry.banned_until && now < *entry.banned_until;
}

// A count is live while its last bad share is younger than ban_secs; with ban_secs 600, a bad
// share at t=100 keeps the count until t=700.
bool PeerTable::live_count(const PeerEntry& entry, MonotonicTime now) const {
    return entry.bad_shares != 0 && entry.last_bad && now < deadline_after(*entry.last_bad, ban_secs_);
}

bool PeerTable::forgettable(const PeerEntry& entry, MonotonicTime now) const {
    return entry.connections == 0 && !running_ban(entry, now) && !live_count(entry, now);
}

void PeerTable::prune_peers(State& state, MonotonicTime now) const {
    // The sweep runs on calls that may add entries, so the map does not keep addresses that left
    // long ago.
    if (state.next_prune && now < *state.next_prune) return;
    std::erase_if(state.peers, [&](const auto& item) { return forgettable(item.second, now); });
    state.next_prune = deadline_after(now, PEER_PRUNE_INTERVAL.count());
}

std::expected<void, Refusal> PeerTable::admit_peer(const IpAddress& address, MonotonicTime now) {
    auto state = state_.lock();
    prune_peers(*state, now);
    auto found = state->peers.find(address);
    if (found != state->peers.end() && found->second.banned_until) {
        if (now < *found->second.banned_until) return std::unexpected(Refusal::AddressBanned);
        // The ban is over: it takes its count with it.
        found->second.banned_until.reset();
        found->second.bad_shares = 0;
        found->second.last_bad.reset();
    }
    // The total limit is checked first, so when both limits are reached the refusal is
    // MaxConnections.
    if (state->total >= max_connections_) return std::unexpected(Refusal::MaxConnections);
    const std::size_t connections = found == state->peers.end() ? 0 : found->second.connections;
    if (connections >= max_connections_per_address_) return std::unexpected(Refusal::MaxConnectionsPerAddress);
    state->total += 1;
    state->peers[address].connections += 1;
    return {};
}

void PeerTable::release_peer(const IpAddress& address, MonotonicTime now) {
    auto state = state_.lock();
    // Both decrements stop at zero, so an extra release cannot wrap the counters.
    if (state->total > 0) state->total -= 1;
    auto found = state->peers.find(address);
    if (found == state->peers.end()) return;
    if (found->second.connections > 0) found->second.connections -= 1;
    if (forgettable(found->second, now)) state->peers.erase(found);
}

bool PeerTable::record_bad_share(const IpAddress& address, MonotonicTime now) {
    // With a threshold of 0, no entry is created and nothing is counted.
    if (ban_after_bad_shares_ == 0) return false;
    auto state = state_.lock();
    prune_peers(*state, now);
    PeerEntry& entry = state->peers[address];
    // A stale count starts over: with threshold 3 and ban_secs 600, bad shares at t=0, 100 and 650
    // give counts 1, 2, 3 and a ban until 1250, while shares at t=0 and t=700 give counts 1 and 1.
    if (!live_count(entry, now)) entry.bad_shares = 0;
    if (entry.bad_shares < UINT32_MAX) entry.bad_shares += 1;
    entry.last_bad = now;
    if (entry.bad_shares < ban_after_bad_shares_) return false;
    // Each bad share at or past the threshold sets a fresh deadline, so one recorded during a ban
    // extends it.
    entry.banned_until = deadline_after(now, ban_secs_);
    return true;
}

void PeerTable::clear_bad_shares(const IpAddress& address) {
    auto state = state_.lock();
    auto found = state->peers.find(address);
    // Only the count is cleared; last_bad and banned_until stay.
    if (found != state->peers.end()) found->second.bad_shares = 0;
}

std::optional<PeerEntry> PeerTable::entry(const IpAddress& address) {
    auto state = state_.lock();
    auto found = state->peers.find(address);
    if (found == state->peers.end()) return std::nullopt;
    return found->second;
}

std::size_t PeerTable::total() { return state_.lock()->total; }

std::size_t PeerTable::entry_count() { return state_.lock()->peers.size(); }

}  // namespace qb
