/*
 * Tests PeerTable's admission limits, its per-address bad-share counting and banning, the pruning
 * of lapsed entries, and the saturating deadline_after helper. Each test builds a table from
 * limits(), then drives admit_peer, release_peer, record_bad_share and clear_bad_shares with
 * explicit times offset from T0. It checks the returned refusals and flags, total() and
 * entry_count(), and the fields of entry(). The time is always passed in, so every deadline in
 * these tests can be traced exactly.
 */
#include "stratum/peer_table.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace qb {
namespace {

using std::chrono::seconds;

// Every test time is T0 plus an offset, a day past the clock's zero.
const MonotonicTime T0 = MonotonicTime{} + std::chrono::hours(24);
const IpAddress A = boost::asio::ip::make_address("192.0.2.1");
const IpAddress B = boost::asio::ip::make_address("192.0.2.2");
// A_MAPPED is the IPv4-mapped IPv6 form of A; AddressFamiliesAreSeparateKeys shows the table
// counts it under its own key.
const IpAddress A_MAPPED = boost::asio::ip::make_address("::ffff:192.0.2.1");
const IpAddress A6 = boost::asio::ip::make_address("2001:db8::1");

// Sets only the four limits the tests vary; ban_after and ban_secs default to 20 shares and 600
// seconds.
StratumConfig limits(std::size_t max_connections, std::size_t per_address, std::uint32_t ban_after = 20,
                     std::uint64_t ban_secs = 600) {
    StratumConfig config;
    config.max_connections = max_connections;
    config.max_connections_per_address = per_address;
    config.ban_after_bad_shares = ban_after;
    config.ban_secs = ban_secs;
    return config;
}

// Turns admit_peer's result into nullopt on admission or the Refusal otherwise, so a test can
// compare it with EXPECT_EQ; an admission still takes a slot.
std::optional<Refusal> refusal(PeerTable& table, const IpAddress& address, MonotonicTime now) {
    const auto admitted = table.admit_peer(address, now);
    if (admitted) return std::nullopt;
    return admitted.error();
}

TEST(Refusal, Texts) {
    EXPECT_EQ(Refusal(Refusal::MaxConnections).text(), "max_connections reached");
    EXPECT_EQ(Refusal(Refusal::MaxConnectionsPerAddress).text(), "max_connections_per_address reached");
    EXPECT_EQ(Refusal(Refusal::AddressBanned).text(), "address banned for bad shares");
}

// Even with both limits at zero, one connection is admitted at a time: B is refused while A holds
// the slot and fits once A is released.
TEST(Admission, ZeroLimitsAdmitOneAtATime) {
    PeerTable table(limits(0, 0));
    EXPECT_EQ(refusal(table, A, T0), std::nullopt);
    EXPECT_EQ(refusal(table, B, T0), Refusal::MaxConnections);
    table.release_peer(A, T0);
    EXPECT_EQ(refusal(table, B, T0), std::nullopt);
    EXPECT_EQ(table.total(), 1u);
}

// When several refusals apply, a ban is named before the total limit, and the total before the
// per-address limit.
TEST(Admission, RefusalsInTheirOrder) {
    // Both limits reached: the total is named.
    PeerTable full(limits(2, 2));
    ASSERT_TRUE(full.admit_peer(A, T0));
    ASSERT_TRUE(full.admit_peer(A, T0));
    EXPECT_EQ(refusal(full, A, T0), Refusal::MaxConnections);
    EXPECT_EQ(refusal(full, B, T0), Refusal::MaxConnections);

    // Only the address's limit reached.
    PeerTable per_address(limits(10, 2));
    ASSERT_TRUE(per_address.admit_peer(A, T0));
    ASSERT_TRUE(per_address.admit_peer(A, T0));
    EXPECT_EQ(refusal(per_address, A, T0), Refusal::MaxConnectionsPerAddress);
    EXPECT_EQ(refusal(per_address, B, T0), std::nullopt);
    EXPECT_EQ(per_address.total(), 3u);  // refusals change nothing

    // A banned address is refused as banned even when the server is full.
    PeerTable banned(limits(1, 1, 1));
    ASSERT_TRUE(banned.admit_peer(B, T0));
    ASSERT_TRUE(banned.record_bad_share(A, T0));
    EXPECT_EQ(refusal(banned, A, T0), Refusal::AddressBanned);
}

TEST(Admission, AddressFamiliesAreSeparateKeys) {
    PeerTable table(limits(10, 1));
    ASSERT_TRUE(table.admit_peer(A, T0));
    EXPECT_EQ(refusal(table, A, T0), Refusal::MaxConnectionsPerAddress);
    EXPECT_EQ(refusal(table, A_MAPPED, T0), std::nullopt);
    EXPECT_EQ(refusal(table, A6, T0), std::nullopt);
    // A, A_MAPPED and A6 each hold their own entry.
    EXPECT_EQ(table.entry_count(), 3u);
}

TEST(Release, CountsStayAtZeroAndForgettableEntriesGo) {
    PeerTable table(limits(4, 4));
    // Releasing an address that holds no connection leaves the total at zero.
    table.release_peer(A, T0);  // never admitted
    EXPECT_EQ(table.total(), 0u);

    ASSERT_TRUE(table.admit_peer(A, T0));
    ASSERT_TRUE(table.admit_peer(A, T0));
    table.release_peer(A, T0);
    EXPECT_EQ(table.entry(A)->connections, 1u);
    table.release_peer(A, T0);
    // The last release of an address with no bad shares removes its entry.
    EXPECT_EQ(table.entry(A), std::nullopt);
    EXPECT_EQ(table.total(), 0u);
}

TEST(BadShares, BanAfterCountWithinBanSecs) {
    struct Case {
        const char* name;
        std::uint32_t ban_after;
        std::int64_t gap_secs;
        int shares;
        int banning_share;  // 0: none
    };
    // In the first case each share comes within 600 s of the previous one, so the count reaches 20
    // at the 20th. At a gap of 600 s the count lapses and restarts at 1 each time. A ban_after of
    // 0 disables counting.
    constexpr Case cases[] = {
        {"20 shares 599 s apart ban at the 20th", 20, 599, 20, 20},
        {"20 shares 600 s apart never ban", 20, 600, 40, 0},
        {"one bad share bans", 1, 0, 1, 1},
        {"counting off", 0, 1, 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerTable table(limits(32, 8, c.ban_after, 600));
        int banned_at = 0;
        MonotonicTime now = T0;
        for (int i = 1; i <= c.shares; ++i) {
            if (i > 1) now += seconds(c.gap_secs);
            if (table.record_bad_share(A, now) && banned_at == 0) banned_at = i;
        }
        EXPECT_EQ(banned_at, c.banning_share);
        if (c.banning_share == 0) {
            EXPECT_TRUE(table.admit_peer(A, now));
            // With no ban, a lapsed count leaves at most the latest share counted.
            EXPECT_LE(table.entry(A)->bad_shares, 1u);
            continue;
        }
        // The ban runs ban_secs from the banning share: now + 600.
        EXPECT_EQ(table.entry(A)->banned_until, now + seconds(600));
        EXPECT_EQ(refusal(table, A, now + seconds(599)), Refusal::AddressBanned);
        // The ban ends exactly at its end, and takes the count with it.
        EXPECT_EQ(refusal(table, A, now + seconds(600)), std::nullopt);
        // An admission after the ban has ended clears the count and the last bad time as well.
        EXPECT_EQ(table.entry(A)->bad_shares, 0u);
        EXPECT_EQ(table.entry(A)->last_bad, std::nullopt);
    }
}

TEST(BadShares, CountingOffRecordsNothing) {
    PeerTable table(limits(32, 8, 0));
    EXPECT_FALSE(table.record_bad_share(A, T0));
    EXPECT_EQ(table.entry(A), std::nullopt);
}

TEST(BadShares, CountIsPerAddressAcrossConnections) {
    PeerTable table(limits(32, 8, 3));
    ASSERT_TRUE(table.admit_peer(A, T0));
    ASSERT_TRUE(table.admit_peer(A, T0));
    EXPECT_FALSE(table.record_bad_share(A, T0));
    EXPECT_FALSE(table.record_bad_share(B, T0));
    EXPECT_FALSE(table.record_bad_share(A, T0 + seconds(1)));
    EXPECT_TRUE(table.record_bad_share(A, T0 + seconds(2)));
}

TEST(BadShares, ClearingResetsCountButNotBan) {
    PeerTable table(limits(32, 8, 2));
    EXPECT_FALSE(table.record_bad_share(A, T0));
    table.clear_bad_shares(A);
    EXPECT_FALSE(table.record_bad_share(A, T0 + seconds(1)));  // a count of 1 again
    EXPECT_TRUE(table.record_bad_share(A, T0 + seconds(2)));
    table.clear_bad_shares(A);
    EXPECT_EQ(table.entry(A)->bad_shares, 0u);
    EXPECT_EQ(refusal(table, A, T0 + seconds(3)), Refusal::AddressBanned);
    // Clearing an address with no entry creates none.
    table.clear_bad_shares(B);  // no entry: nothing happens
    EXPECT_EQ(table.entry(B), std::nullopt);
}

TEST(BadShares, FurtherBadShareDuringBanExtendsIt) {
    PeerTable table(limits(32, 8, 2));
    ASSERT_TRUE(table.admit_peer(A, T0));
    EXPECT_FALSE(table.record_bad_share(A, T0));
    EXPECT_TRUE(table.record_bad_share(A, T0 + seconds(1)));
    EXPECT_TRUE(table.record_bad_share(A, T0 + seconds(300)));
    // The share at T0+1 bans until T0+601; the share at T0+300 moves the end to T0+300+600 =
    // T0+900, so it is counted from the latest share and not added to what remains.
    EXPECT_EQ(table.entry(A)->banned_until, T0 + seconds(900));
    EXPECT_EQ(refusal(table, A, T0 + seconds(899)), Refusal::AddressBanned);
}

TEST(Lifecycle, EntryOutlivesConnectionWhileCountIsLive) {
    PeerTable table(limits(32, 8, 3));
    ASSERT_TRUE(table.admit_peer(A, T0));
    EXPECT_FALSE(table.record_bad_share(A, T0));
    EXPECT_FALSE(table.record_bad_share(A, T0 + seconds(1)));
    table.release_peer(A, T0 + seconds(2));
    // The entry stays after the release because its count of 2 is still live.
    ASSERT_TRUE(table.entry(A).has_value());
    // Reconnecting does not reset the count.
    ASSERT_TRUE(table.admit_peer(A, T0 + seconds(3)));
    EXPECT_TRUE(table.record_bad_share(A, T0 + seconds(4)));
}

TEST(Lifecycle, PruningRunsAtMostEveryMinute) {
    PeerTable table(limits(32, 8, 20, 600));
    // The trace: a pass at T0 sets the next one due at +60. The pass at +599 keeps A, since its
    // count from T0 is still live, and sets the next due at +659. At +620 A has lapsed but no pass
    // runs, so A stays until +659. The one entry left is B's admitted connection.
    EXPECT_FALSE(table.record_bad_share(A, T0));  // prunes; the next pass is due at T0 + 60
    ASSERT_TRUE(table.admit_peer(B, T0 + seconds(599)));  // count of A still live; next due at +659
    table.release_peer(B, T0 + seconds(599));
    ASSERT_TRUE(table.admit_peer(B, T0 + seconds(620)));  // A's count lapsed, but no pass is due
    EXPECT_TRUE(table.entry(A).has_value());
    table.release_peer(B, T0 + seconds(620));
    ASSERT_TRUE(table.admit_peer(B, T0 + seconds(659)));
    EXPECT_EQ(table.entry(A), std::nullopt);
    EXPECT_EQ(table.entry_count(), 1u);
}

TEST(Lifecycle, BanTooLargeForTheClockLastsForTheRun) {
    PeerTable table(limits(32, 8, 1, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_TRUE(table.record_bad_share(A, T0));
    // A ban_secs too large for the clock saturates to MonotonicTime::max.
    EXPECT_EQ(table.entry(A)->banned_until, MonotonicTime::max());
    EXPECT_EQ(refusal(table, A, T0 + std::chrono::hours(24 * 365 * 100)), Refusal::AddressBanned);
}

TEST(SaturatingAdd, Table) {
    struct Case {
        MonotonicTime start;
        std::uint64_t secs;
        MonotonicTime expected;
    };
    const auto max = MonotonicTime::max();
    // The whole seconds from T0 to max; the fraction below a second is dropped.
    const auto max_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(max - T0).count());
    // One second under max_secs adds exactly. max_secs itself, any larger value and any start
    // already at max all give max.
    const Case cases[] = {
        {T0, 0, T0},
        {T0, 600, T0 + seconds(600)},
        {T0, max_secs - 1, T0 + seconds(max_secs - 1)},
        {T0, max_secs, max},
        {T0, std::numeric_limits<std::uint64_t>::max(), max},
        {max, 1, max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        EXPECT_EQ(deadline_after(c.start, c.secs), c.expected);
    }
}

}  // namespace
}  // namespace qb
