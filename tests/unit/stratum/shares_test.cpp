// Shares from real miner sockets through the real proof-of-work service, bad-share
// counting and bans, and blocks submitted to a scripted node once per template.
#include "stratum/shares.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/stratum/stratum_fixture.h"

namespace qb {
namespace {

using namespace qb::testing;
using nlohmann::json;

// Every test miner connects from here, so the peer table entry for this address sums the bad
// shares of all a test's connections.
const IpAddress LOOPBACK = boost::asio::ip::make_address("127.0.0.1");

// Only the two exact names map to an algorithm; a different case, a trailing space or any other
// name gives nullopt.
TEST(ShareAlgorithmTest, OnlyTheExactNamesAreKnown) {
    EXPECT_EQ(share_algorithm("rx/quorlan"), Algorithm::V1);
    EXPECT_EQ(share_algorithm("rx/quorlan2"), Algorithm::V2);
    for (std::string_view other : {"", "RX/QUORLAN", "rx/Quorlan2", "rx/0", "rx/quorlan ", "rx/quorlan3"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(share_algorithm(other), std::nullopt);
    }
}

struct NonceCase {
    std::string_view text;
    std::optional<std::uint32_t> nonce;
};
// Eight hex digits in either case are read as bytes in text order into a little-endian value, so
// "01000000" is 1 and "deadbeef" is 0xefbeadde. Seven or nine digits, a non-hex digit, a leading
// sign or empty text are refused.
constexpr NonceCase NONCE_CASES[] = {
    {"deadbeef", 0xefbeaddeu},
    {"DEADBEEF", 0xefbeaddeu},
    {"01000000", 1},
    {"000000ff", 0xff000000u},
    {"0000000", std::nullopt},
    {"000000000", std::nullopt},
    {"0000000g", std::nullopt},
    {"+0000000", std::nullopt},
    {"", std::nullopt},
};

TEST(ShareParsingTest, NonceIsEightHexDigitsInHeaderOrder) {
    for (const auto& c : NONCE_CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_share_nonce(c.text), c.nonce);
    }
    HeaderBlob blob;
    // set_nonce stores the value little-endian, so the nonce bytes read back as the original text.
    blob.set_nonce(*parse_share_nonce("a1b2c3d4"));
    EXPECT_EQ(hex(std::span(blob.bytes).subspan(HeaderBlob::NONCE, 4)), "a1b2c3d4") << "lands in text order";
}

// Byte i comes from digits 2i and 2i + 1, so index 10 is "AA", or 0xaa, and upper-case digits are
// accepted. 63 or 65 digits, or a non-hex digit, are refused.
TEST(ShareParsingTest, ResultIsSixtyFourHexDigits) {
    const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    const auto result = parse_share_result(upper);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)[0], 0x00);
    EXPECT_EQ((*result)[10], 0xaa);
    EXPECT_EQ((*result)[31], 0xff);
    EXPECT_FALSE(parse_share_result(upper.substr(1)));
    EXPECT_FALSE(parse_share_result(upper + "0"));
    EXPECT_FALSE(parse_share_result(std::string(63, '0') + "x"));
}

// Builds the header from the template with a default tail and nonce 0x01020304, and carries result
// as the miner's claim.
CheckedShare checked_share(const SharedJobTemplate& t, const Bytes32& result) {
    auto blob = header_blob(*t->block_template, NonceTail{});
    EXPECT_TRUE(blob);
    blob->set_nonce(0x01020304);
    return CheckedShare{.job_template = t, .result = result, .header = *blob};
}

// Byte 31 set makes the little-endian value 2^248. A claim with its lowest bit flipped differs
// from the recomputed value and is InvalidShare. The next target's top word is 2^56 - 1 and its
// others are all ones, which is 2^248 - 1, so the share is not a block. A target equal to the
// value makes a block.
TEST(JudgeShareTest, ValueMustEqualTheClaimAndMeetTheNetworkTargetToBeABlock) {
    Bytes32 value{};
    value[31] = 0x01;  // little-endian: 2^248
    const U256 exactly = U256::from_le_bytes(value);

    Bytes32 other = value;
    other[0] ^= 1;
    const auto t = job_template(5, exactly);
    EXPECT_EQ(std::get<ShareError>(judge_share(checked_share(t, other), value)), ShareError::InvalidShare);

    EXPECT_FALSE(std::get<AcceptedShare>(judge_share(checked_share(job_template(5, U256{~0ULL, ~0ULL, ~0ULL, (1ULL << 56) - 1}), value), value)).block)
        << "one below the value is not met";

    const CheckedShare share = checked_share(t, value);
    const auto verdict = judge_share(share, value);
    const auto& block = std::get<AcceptedShare>(verdict).block;
    ASSERT_TRUE(block) << "a value equal to the target meets it";
    // The block is the assembled header and template, and height 7005 is what the fixture's
    // template with serial 5 is expected to carry.
    EXPECT_EQ(block->block, bytes_hex(assemble_block(share.header, *t->block_template)));
    EXPECT_EQ(block->hash, block_hash(share.header));
    EXPECT_EQ(block->serial, 5u);
    EXPECT_EQ(block->height, 7005u);
    EXPECT_EQ(block->algorithm, Algorithm::V1);
}

class SharesTest : public StratumServerFixture {
protected:
    // A logged-in miner on a template whose shares are never blocks.
    struct Mining {
        std::unique_ptr<Miner> miner;
        json login;
        json job;
    };
    // Connects, logs in under name, and keeps both the login result and the job it carried for
    // building shares.
    Mining mine(std::string name = "rig") {
        Mining m{connect(), {}, {}};
        m.login = login(*m.miner, name);
        m.job = m.login["job"];
        return m;
    }
    // Reads zero when the address has no entry, so a test that counts nothing still compares equal
    // to 0.
    std::uint32_t peer_bad_shares() {
        auto entry = server_->peer_table.entry(LOOPBACK);
        return entry ? entry->bad_shares : 0;
    }
    json submit(Mining& m, json params, int id = 1) { return m.miner->call("submit", std::move(params), id); }
};

// One fresh session per case, so the limit of five never interferes.
struct RefusalCase {
    const char* name;
    const char* key;    // the share field to change ("" for none)
    json value;         // its new value (discarded when null and `erase`)
    bool erase;
    const char* message;
    std::uint32_t counted;  // bad shares added for the address
};

// The counts are differences, since every session shares the loopback entry. A foreign session id
// and an unknown job id are refused uncounted, and so is the other known algorithm. An unknown
// algorithm name, such as capitals or empty, is Unauthenticated but counted and warned. Malformed
// fields and a wrong result are counted.
TEST_F(SharesTest, EveryRefusalHasItsReplyAndOnlyBadSharesAreCounted) {
    StratumConfig config = test_config();
    config.ban_after_bad_shares = 1000;  // counting on, no ban in reach
    start(config);
    publish(job_template(1, U256{}));

    const RefusalCase cases[] = {
        {"params missing", "job_id", nullptr, true, "Malformed share", 1},
        {"nonce is a number", "nonce", 5, false, "Malformed share", 1},
        {"other session id", "id", "0000000000000000", false, "Unauthenticated", 0},
        {"algorithm in capitals", "algo", "RX/QUORLAN", false, "Unauthenticated", 1},
        {"empty algorithm", "algo", "", false, "Unauthenticated", 1},
        {"the other algorithm", "algo", "rx/quorlan2", false, "Wrong algorithm", 0},
        {"seven nonce digits", "nonce", "0000000", false, "Malformed share", 1},
        {"nine nonce digits", "nonce", "000000000", false, "Malformed share", 1},
        {"nonce not hex", "nonce", "0000000g", false, "Malformed share", 1},
        {"short result", "result", std::string(63, '0'), false, "Malformed share", 1},
        {"job id never issued", "job_id", "ffffffffffffffff", false, "Invalid job id", 0},
        {"wrong result", "", nullptr, false, "Invalid share", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mining m = mine();
        // The base share uses nonce 7 and an all-zero result, which never matches the proof of
        // work, so the "wrong result" case needs no change.
        json params = share(m.login, m.job, 7, std::string(64, '0'));
        // erase removes the field, a non-empty key overwrites it, and an empty key leaves the base
        // share as it is.
        if (c.erase) {
            params.erase(c.key);
        } else if (*c.key) {
            params[c.key] = c.value;
        }
        const std::uint32_t before = peer_bad_shares();
        const json reply = submit(m, params, 11);
        EXPECT_EQ(reply, json({{"id", 11}, {"jsonrpc", "2.0"}, {"error", {{"code", -1}, {"message", c.message}}}}));
        EXPECT_EQ(peer_bad_shares() - before, c.counted);
    }
    EXPECT_TRUE(wait_for_log({"WARN", "a miner submitted a share for another algorithm", "algo=\"RX/QUORLAN\""}));
    EXPECT_TRUE(wait_for_log({"INFO", "rejected a share", "miner=\"rig\"", "error=\"Invalid share\""}));

    // Before a login, unreadable params are still counted; readable ones are not.
    auto fresh = connect();
    std::uint32_t before = peer_bad_shares();
    // An empty object cannot be read, so it is counted even from a connection that never logged
    // in.
    EXPECT_EQ(fresh->call("submit", json::object())["error"]["message"], "Malformed share");
    EXPECT_EQ(peer_bad_shares() - before, 1u);
    before = peer_bad_shares();
    // Params of the right shape from a connection without a login are Unauthenticated and leave
    // the count unchanged.
    EXPECT_EQ(fresh->call("submit", json{{"id", "a"}, {"job_id", "b"}, {"nonce", "c"}, {"result", "d"}})["error"]["message"],
              "Unauthenticated");
    EXPECT_EQ(peer_bad_shares(), before);
}

// A share that breaks two rules is answered, and counted, by the first rule it breaks.
struct TwoFaultCase {
    const char* name;
    std::vector<std::pair<const char*, json>> changes;  // share fields and their new values
    const char* message;
    std::uint32_t counted;
    bool algo_warning;
};

// The cases fix the order of checks: the session id comes first and then whether the algorithm
// name is known. Nonce and result format come next. Unknown job id and algorithm mismatch come
// after the format and before the result itself. Only the first failed rule decides the reply, the
// count and whether the warning is logged.
TEST_F(SharesTest, AShareThatBreaksTwoRulesIsJudgedByTheFirst) {
    StratumConfig config = test_config();
    config.ban_after_bad_shares = 1000;
    start(config);
    publish(job_template(1, U256{}));  // rx/quorlan; the base share's all-zero result is wrong

    const std::string never_issued = "ffffffffffffffff";
    const TwoFaultCase cases[] = {
        {"other session id, unknown algorithm", {{"id", "0000000000000000"}, {"algo", "rx/0"}}, "Unauthenticated", 0, false},
        {"other session id, bad nonce", {{"id", "0000000000000000"}, {"nonce", "0000000g"}}, "Unauthenticated", 0, false},
        {"unknown algorithm, bad nonce", {{"algo", "rx/0"}, {"nonce", "0000000g"}}, "Unauthenticated", 1, true},
        {"unknown algorithm, short result", {{"algo", "rx/0"}, {"result", std::string(63, '0')}}, "Unauthenticated", 1, true},
        {"unknown algorithm, job never issued", {{"algo", "rx/0"}, {"job_id", never_issued}}, "Unauthenticated", 1, true},
        {"bad nonce, job never issued", {{"nonce", "0000000g"}, {"job_id", never_issued}}, "Malformed share", 1, false},
        {"short result, the other algorithm", {{"result", std::string(63, '0')}, {"algo", "rx/quorlan2"}}, "Malformed share", 1, false},
        {"job never issued, wrong result", {{"job_id", never_issued}}, "Invalid job id", 0, false},
        {"the other algorithm, wrong result", {{"algo", "rx/quorlan2"}}, "Wrong algorithm", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mining m = mine();
        json params = share(m.login, m.job, 7, std::string(64, '0'));
        for (const auto& [key, value] : c.changes) params[key] = value;
        const std::uint32_t before = peer_bad_shares();
        // Taken before the submit so only this share's warning is counted.
        const std::size_t warnings = count_logs({"WARN", "a miner submitted a share for another algorithm"});
        EXPECT_EQ(submit(m, params)["error"]["message"], c.message);
        EXPECT_EQ(peer_bad_shares() - before, c.counted);
        EXPECT_EQ(count_logs({"WARN", "a miner submitted a share for another algorithm"}) - warnings,
                  c.algo_warning ? 1u : 0u);
    }
}

TEST_F(SharesTest, AcceptedDuplicateAndStaleShares) {
    StratumConfig config = test_config();
    config.ban_after_bad_shares = 1000;
    start(config);
    publish(job_template(1, U256{}));
    Mining m = mine();
    const std::string right = pow_hex(m.job, 7);

    // The wrong result is counted and still records nonce 7, so the right result for nonce 7 is
    // then refused as a duplicate.
    EXPECT_EQ(submit(m, share(m.login, m.job, 7, std::string(64, '0')))["error"]["message"], "Invalid share");
    EXPECT_EQ(peer_bad_shares(), 1u);
    EXPECT_EQ(submit(m, share(m.login, m.job, 7, right))["error"]["message"], "Duplicate share")
        << "the failed share left its nonce recorded";

    // Upper-case digits and a null algo are judged like the miner's job.
    json params = share(m.login, m.job, 8, pow_hex(m.job, 8));
    // Upper-cases the result digits in place; a null algo is taken as the job's own algorithm.
    for (auto& c : params["result"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
    params["algo"] = nullptr;
    EXPECT_EQ(submit(m, params, 4), json::parse(R"({"id":4,"jsonrpc":"2.0","error":null,"result":{"status":"OK"}})"));
    EXPECT_EQ(peer_bad_shares(), 0u) << "an accepted share resets the address's count";
    EXPECT_TRUE(wait_for_log({"INFO", "share accepted", "miner=\"rig\"", fmt::format("job_id=\"{}\"", m.job["job_id"].get<std::string>())}));

    // A new template retires the old job's template: its shares are stale.
    publish(job_template(2, U256{}));
    // Publishing template 2 pushes a job to the logged-in miner, which must be read off before the
    // next reply.
    EXPECT_EQ(m.miner->read_json()["method"], "job");
    job_store_->retire_jobs(2);
    // After retire_jobs(2) the template 1 job is no longer stored, so a correct share for it is
    // "Job not found", not "Invalid job id". The zero network target means no block is ever sent.
    EXPECT_EQ(submit(m, share(m.login, m.job, 9, pow_hex(m.job, 9)))["error"]["message"], "Job not found");
    EXPECT_TRUE(node_.submitted().empty());
}

// The session count still runs at the default ban setting of 0. Four bad shares and then an
// accepted one reset it. Four more bad shares and a fifth one reach the limit: the fifth is
// answered, then the connection closes.
TEST_F(SharesTest, TheFifthBadShareSinceTheLastAcceptedOneClosesTheSession) {
    start();  // ban_after_bad_shares 0: the address is never counted, the session still is
    publish(job_template(1, U256{}));
    Mining m = mine();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(submit(m, json::object())["error"]["message"], "Malformed share");
    EXPECT_EQ(submit(m, share(m.login, m.job, 1, pow_hex(m.job, 1)))["result"]["status"], "OK");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(submit(m, json::object())["error"]["message"], "Malformed share");
    EXPECT_EQ(submit(m, json::object(), 5)["error"]["message"], "Malformed share") << "the fifth is still answered";
    EXPECT_TRUE(m.miner->closed());
    ASSERT_TRUE(wait_for_log({"INFO", "miner disconnected"}));
    EXPECT_EQ(peer_bad_shares(), 0u) << "ban_after_bad_shares 0 counts nothing for the address";
}

// A block is accepted like any other share: it takes the session and the address back to
// a clean count. Each case starts one bad share short of the session's limit, so two more
// after the accepted share close the session unless its count went back to zero.
struct ResetCase {
    const char* name;
    U256 network_target;
    std::size_t blocks;  // sent to the node by the accepted share
};

TEST_F(SharesTest, AnAcceptedShareResetsTheSessionAndAddressCounts) {
    StratumConfig config = test_config();
    config.ban_after_bad_shares = 1000;
    start(config);

    const ResetCase cases[] = {
        {"plain share", U256{}, 0},
        {"block share", U256::MAX, 1},
    };
    std::uint64_t serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(job_template(++serial, c.network_target));
        Mining m = mine();
        // Leaves the session one bad share short of SESSION_BAD_SHARE_LIMIT.
        for (std::uint32_t i = 1; i < SESSION_BAD_SHARE_LIMIT; ++i)
            EXPECT_EQ(submit(m, json::object())["error"]["message"], "Malformed share");
        const std::size_t blocks = node_.submitted().size();
        EXPECT_EQ(submit(m, share(m.login, m.job, 1, pow_hex(m.job, 1)))["result"]["status"], "OK");
        EXPECT_EQ(node_.submitted().size() - blocks, c.blocks);
        EXPECT_EQ(peer_bad_shares(), 0u) << "an accepted share resets the address's count";
        // Two more would reach the limit had the accepted share not reset the session's count.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(submit(m, json::object())["error"]["message"], "Malformed share")
                << "an accepted share resets the session's count: the session stays open";
        EXPECT_EQ(peer_bad_shares(), 2u) << "and counts again from there";
    }
}

// With a ban at 3, bad shares from both sessions add up at one address: first's malformed share,
// then second's invalid and malformed shares. The third bans the address and closes second, and a
// new connection is refused outright.
TEST_F(SharesTest, EnoughBadSharesBanTheAddress) {
    StratumConfig config = test_config();
    config.ban_after_bad_shares = 3;
    start(config);
    publish(job_template(1, U256{}));
    Mining first = mine("first");
    EXPECT_EQ(submit(first, json::object())["error"]["message"], "Malformed share");
    Mining second = mine("second");
    EXPECT_EQ(submit(second, share(second.login, second.job, 1, std::string(64, '1')))["error"]["message"],
              "Invalid share");
    EXPECT_EQ(submit(second, json{{"algo", "x"}})["error"]["message"], "Malformed share");
    EXPECT_TRUE(second.miner->closed()) << "the banning share is the connection's last";
    EXPECT_TRUE(wait_for_log({"WARN", "banning an address for bad shares", "addr=127.0.0.1"}));

    auto refused = connect();
    EXPECT_TRUE(refused->closed());
    EXPECT_TRUE(wait_for_log({"WARN", "refusing a miner", "reason=\"address banned for bad shares\""}));

    // A bad share on a connection that was open before the ban bans again and closes it.
    EXPECT_EQ(submit(first, json::object())["error"]["message"], "Malformed share");
    EXPECT_TRUE(first.miner->closed());
}

// U256::MAX makes every share a block. The node must receive the block assembled from the job blob
// with nonce 1, against a template built the same way. A block share logs the block lines rather
// than "share accepted".
TEST_F(SharesTest, ABlockGoesToTheNodeOncePerTemplate) {
    start();
    publish(job_template(1, U256::MAX));
    Mining a = mine("a");
    Mining b = mine("b");

    const std::string result = pow_hex(a.job, 1);
    EXPECT_EQ(submit(a, share(a.login, a.job, 1, result))["result"]["status"], "OK");
    ASSERT_EQ(node_.submitted().size(), 1u);
    HeaderBlob header = blob_of(a.job["blob"].get<std::string>());
    header.set_nonce(1);
    const auto t = job_template(1, U256::MAX);
    EXPECT_EQ(node_.submitted()[0], bytes_hex(assemble_block(header, *t->block_template)));
    const std::string shown = block_hash_hex(block_hash(header));
    EXPECT_TRUE(wait_for_log({"INFO", "share meets the network target, submitting the block", "miner=\"a\"",
                              "height=7001", "algorithm=rx/quorlan", fmt::format("block={}", shown)}));
    EXPECT_TRUE(wait_for_log({"INFO", "the node accepted the block", "height=7001", fmt::format("block={}", shown)}));
    EXPECT_EQ(count_logs({"share accepted"}), 0u);

    // Another session's block from the same template is answered but not sent.
    EXPECT_EQ(submit(b, share(b.login, b.job, 2, pow_hex(b.job, 2)))["result"]["status"], "OK");
    EXPECT_EQ(node_.submitted().size(), 1u);
    EXPECT_TRUE(wait_for_log({"INFO", "a block from this template already went to the node, not submitting another",
                              "miner=\"b\"", "height=7001"}));

    // A newer template's block is sent, whatever the node says; then an older one is not.
    node_.script({"rejected"});
    publish(job_template(2, U256::MAX));
    // The push for template 2 arrives as a job notification whose params are the new job.
    const json job2 = a.miner->read_json()["params"];
    EXPECT_EQ(submit(a, share(a.login, job2, 3, pow_hex(job2, 3)))["result"]["status"], "OK");
    EXPECT_EQ(node_.submitted().size(), 2u);
    EXPECT_TRUE(wait_for_log({"ERROR", "the node rejected the block", "height=7002", "outcome=\"rejected\""}));
    EXPECT_EQ(submit(a, share(a.login, a.job, 4, pow_hex(a.job, 4)))["result"]["status"], "OK")
        << "a job of template 1 is still in the store";
    EXPECT_EQ(node_.submitted().size(), 2u);
}

TEST_F(SharesTest, TwoBlocksAtOnceAgainstASlowNodeGoToItOnce) {
    StratumConfig config = test_config();
    config.ban_after_bad_shares = 1000;  // the address's count shows where b's share is
    start(config);
    publish(job_template(1, U256::MAX));
    Mining a = mine("a");
    Mining b = mine("b");
    const json share_a = share(a.login, a.job, 1, pow_hex(a.job, 1));
    const json share_b = share(b.login, b.job, 2, pow_hex(b.job, 2));
    // Builds a raw request line so a share can be sent without waiting for its reply, which is
    // blocked while the node holds a's block.
    const auto submit_line = [](const json& params) {
        return json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "submit"}, {"params", params}}.dump();
    };

    // The node holds a's block, so a's share holds the last-block lock.
    node_.hold_blocks();
    a.miner->send_line(submit_line(share_a));
    ASSERT_TRUE(node_.wait_for_held_blocks(1));

    // An accepted share clears the address's count right before it goes for the lock:
    // with a bad share of b's on the count, its clearing shows b's block arrived there
    // while the node still held a's.
    EXPECT_EQ(submit(b, json::object())["error"]["message"], "Malformed share");
    // b's bad share puts the address count at 1, so its return to 0 marks b's accepted share
    // reaching the point just before the block lock.
    ASSERT_EQ(peer_bad_shares(), 1u);
    b.miner->send_line(submit_line(share_b));
    EXPECT_TRUE(wait_until([this] { return peer_bad_shares() == 0; }))
        << "b's block did not reach the lock while the node held a's";
    node_.release_blocks();

    // Once the node is released both shares are answered OK, but only a's block reaches the node
    // and b's is logged as already sent.
    EXPECT_EQ(a.miner->read_json()["result"]["status"], "OK");
    EXPECT_EQ(b.miner->read_json()["result"]["status"], "OK");
    EXPECT_EQ(node_.submitted().size(), 1u);
    EXPECT_EQ(count_logs({"share meets the network target, submitting the block"}), 1u);
    EXPECT_EQ(count_logs({"a block from this template already went to the node, not submitting another",
                          "miner=\"b\""}),
              1u);
}

// A dropped submission reaches no node and is logged as an error, and the share is still answered
// OK. The failure does not mark the template, so the next block from it is sent, and the node's
// "duplicate" outcome is a warning.
TEST_F(SharesTest, AFailedSubmissionLeavesTheWayOpenForTheNextBlock) {
    start();
    publish(job_template(1, U256::MAX));
    Mining m = mine();
    node_.drop_next();
    EXPECT_EQ(submit(m, share(m.login, m.job, 1, pow_hex(m.job, 1)))["result"]["status"], "OK");
    EXPECT_TRUE(node_.submitted().empty());
    EXPECT_TRUE(wait_for_log({"ERROR", "could not submit the block to the node", "height=7001", "error="}));

    node_.script({"duplicate"});
    EXPECT_EQ(submit(m, share(m.login, m.job, 2, pow_hex(m.job, 2)))["result"]["status"], "OK");
    EXPECT_EQ(node_.submitted().size(), 1u);
    EXPECT_TRUE(wait_for_log({"WARN", "the node did not take the block", "outcome=\"duplicate\""}));
}

// On a V2 template a share whose result is the V2 hash is accepted. For nonce 2, a V1 hash is
// refused as "Invalid share".
TEST_F(SharesTest, VersionTwoSharesAreCheckedAgainstTheCommitment) {
    start();
    publish(job_template(1, U256{}, U256::MAX, Algorithm::V2));
    Mining m = mine();
    ASSERT_EQ(m.job["algo"], "rx/quorlan2");
    json params = share(m.login, m.job, 1, pow_hex(m.job, 1, Algorithm::V2));
    params["algo"] = "rx/quorlan2";
    EXPECT_EQ(submit(m, params)["result"]["status"], "OK");
    EXPECT_EQ(submit(m, share(m.login, m.job, 2, pow_hex(m.job, 2, Algorithm::V1)))["error"]["message"],
              "Invalid share")
        << "the version 1 hash is not the version 2 value";
}

// With the proof-of-work service stopped, every share is "Server error" and logged. None is
// counted for the session or the address, so six of them leave the session open.
TEST_F(SharesTest, WithTheProofOfWorkThreadStoppedSharesAreAnsweredServerError) {
    StratumConfig config = test_config();
    config.ban_after_bad_shares = 1000;
    start(config, 2, PowHandle::stopped());
    publish(job_template(1, U256::MAX));  // every share would be a block
    Mining m = mine();

    // More than the five bad shares that would close the session: none is counted.
    for (std::uint32_t nonce = 1; nonce <= SESSION_BAD_SHARE_LIMIT + 1; ++nonce) {
        SCOPED_TRACE(nonce);
        EXPECT_EQ(submit(m, share(m.login, m.job, nonce, std::string(64, '0')), 3),
                  json({{"id", 3}, {"jsonrpc", "2.0"}, {"error", {{"code", -1}, {"message", "Server error"}}}}));
    }
    EXPECT_EQ(count_logs({"ERROR", "could not recompute the proof of work of a share",
                          "error=\"the RandomX thread has stopped\""}),
              SESSION_BAD_SHARE_LIMIT + 1);
    EXPECT_EQ(peer_bad_shares(), 0u);

    // The nonce stays recorded, and refusals before the proof of work keep their answers.
    EXPECT_EQ(submit(m, share(m.login, m.job, 1, std::string(64, '0')))["error"]["message"], "Duplicate share");
    json stale = share(m.login, m.job, 9, std::string(64, '0'));
    stale["job_id"] = "ffffffffffffffff";
    // The job id check comes before the proof of work and answers as usual; no block is sent and
    // no "Invalid share" refusal is logged.
    EXPECT_EQ(submit(m, stale)["error"]["message"], "Invalid job id");
    EXPECT_TRUE(node_.submitted().empty());
    EXPECT_EQ(count_logs({"rejected a share", "error=\"Invalid share\""}), 0u);
}

}  // namespace
}  // namespace qb
