// Admission of connections per source address, bad-share counting and bans.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "config/config.h"
#include "config/seconds.h"
#include "stratum/poison_mutex.h"

namespace qb {

using IpAddress = boost::asio::ip::address;

inline constexpr std::chrono::seconds PEER_PRUNE_INTERVAL{60};
inline constexpr std::string_view PEER_TABLE_POISONED = "peer table lock is never poisoned";

struct Refusal {
    enum Kind : std::uint8_t { MaxConnections, MaxConnectionsPerAddress, AddressBanned };
    Kind kind;
    constexpr Refusal(Kind k) : kind(k) {}
    std::string text() const;
    bool operator==(const Refusal&) const = default;
};

struct PeerEntry {
    std::optional<MonotonicTime> last_bad;
    std::optional<MonotonicTime> banned_until;
    std::size_t connections = 0;
    std::uint32_t bad_shares = 0;
    bool operator==(const PeerEntry&) const = default;
};

// Keyed by the address alone: IPv4 and IPv6 (v4-mapped included) stay apart.
struct IpAddressHash {
    std::size_t operator()(const IpAddress& address) const;
};

// All times are monotonic readings taken by the caller.
class PeerTable {
public:
    // Limits from the configuration, each raised to at least 1.
    explicit PeerTable(const StratumConfig& config);

    std::expected<void, Refusal> admit_peer(const IpAddress& address, MonotonicTime now);
    // Once per admitted connection, when it ends.
    void release_peer(const IpAddress& address, MonotonicTime now);
    // True when this bad share bans the address.
    bool record_bad_share(const IpAddress& address, MonotonicTime now);
    // An accepted share: the count starts over; a running ban stays.
    void clear_bad_shares(const IpAddress& address);

    // Read-only views, for tests and diagnostics.
    std::optional<PeerEntry> entry(const IpAddress& address);
    std::size_t total();
    std::size_t entry_count();

    std::size_t max_connections() const { return max_connections_; }
    std::size_t max_connections_per_address() const { return max_connections_per_address_; }
    std::uint32_t ban_after_bad_shares() const { return ban_after_bad_shares_; }

private:
    struct State {
        std::unordered_map<IpAddress, PeerEntry, IpAddressHash> peers;
        std::size_t total = 0;
        std::optional<MonotonicTime> next_prune;
    };

    bool running_ban(const PeerEntry& entry, MonotonicTime now) const;
    bool live_count(const PeerEntry& entry, MonotonicTime now) const;
    bool forgettable(const PeerEntry& entry, MonotonicTime now) const;
    void prune_peers(State& state, MonotonicTime now) const;

    std::uint64_t ban_secs_;
    std::size_t max_connections_;
    std::size_t max_connections_per_address_;
    std::uint32_t ban_after_bad_shares_;
    PoisonMutex<State> state_;
};

}  // namespace qb
