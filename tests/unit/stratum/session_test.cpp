/*
 * Tests how sessions are created, how jobs are cut from templates, and how the login and keepalive
 * handlers answer. The SessionTest fixture sends every log line into a vector through a custom
 * sink. It also owns a job store and a template watch pair. Tests decide whether a template exists
 * by publishing through the sender, while handle_login reads the receiver. make_template builds
 * templates whose share and network targets are equal. blob_bytes and u32_at decode a cut job's
 * hex blob so header fields can be read at the HeaderBlob offsets. Each test then checks session
 * fields, stored jobs, exact reply JSON and captured log lines.
 */
#include "stratum/session.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job/header.h"
#include "job/target.h"
#include "log/log.h"

namespace qb {
namespace {

using nlohmann::json;

// Default share target for the templates built here; a cut job's target is expected to equal
// stratum_target of it.
const U256 SHARE_TARGET{0, 0, 0, 0x00000000ffffffffULL};

// Times are fixed at 100, 150 and 200, so only a mintime above 200 inverts the range (one test
// passes 300). Height is 5000 + serial, so serial 1 gives the 5001 that the job and login tests
// expect. The network target is set to the share target, so both checks see the same value.
SharedJobTemplate make_template(std::uint64_t serial, Algorithm algorithm = Algorithm::V2,
                                U256 share_target = SHARE_TARGET, std::uint32_t mintime = 100) {
    auto block = std::make_shared<BlockTemplate>();
    block->version = 4;
    block->mintime = mintime;
    block->curtime = 150;
    block->maxtime = 200;
    block->bits = 0x1f07ffff;
    block->height = 5000 + static_cast<std::uint32_t>(serial);
    Bytes32 seed{};
    // The seed bytes run 0, 1, ..., 31, so the seed hash hex a job carries is fixed and can be
    // compared with bytes_hex of it.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    return std::make_shared<const JobTemplate>(JobTemplate{
        .block_template = block,
        .seed_hash = seed,
        .network_target = share_target,
        .share_target = share_target,
        .serial = serial,
        .algorithm = algorithm,
    });
}

// Decodes the blob two hex characters at a time, so "0a1f" gives {0x0a, 0x1f}. The i + 1 < size
// bound drops a trailing odd character, and std::stoul throws on a pair that is not hex.
std::vector<std::uint8_t> blob_bytes(const JobParams& job) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < job.blob.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(job.blob.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Reads four bytes little-endian, so 01 00 00 00 gives 1. The top byte is cast before the 24-bit
// shift because an int-promoted byte of 0x80 or more would overflow a signed shift.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// A session with a job store, a template watch and the log lines of the stratum target.
class SessionTest : public testing::Test {
protected:
    SessionTest() : watch(new_template_watch()) {}

    // The sink captures this, so every formatted Debug-or-above line lands in lines, where
    // lines_with counts it.
    void SetUp() override {
        log::install(log::Settings{.filter = {{"", log::Level::Debug}},
                                   .color = false,
                                   .stream = stdout,
                                   .sink = [this](std::string_view line) { lines.emplace_back(line); }});
    }
    // Drops the sink and goes back to Warn, so logging after this fixture is destroyed cannot
    // write into its vector.
    void TearDown() override {
        log::install(log::Settings{.filter = {{"", log::Level::Warn}}, .color = false, .stream = stdout, .sink = {}});
    }

    // Uses request id 1, which the exact reply strings below expect. A missing reply fails the
    // expectation and yields an empty string, so later comparisons fail instead of dereferencing
    // nothing.
    std::string login(const std::string& params) {
        Request request{.id = json(1), .method = "login", .params = json::parse(params)};
        auto reply = handle_login(request, session, store, watch.second);
        EXPECT_TRUE(reply.has_value());
        return reply ? *reply : std::string();
    }

    // ASSERT stops the test if the watch refuses the template, because later steps depend on it
    // being current.
    void publish(SharedJobTemplate t) { ASSERT_TRUE(watch.first.send(std::move(t)).has_value()); }

    // Counts matching lines, not matches: a line that holds the text twice adds one.
    std::size_t lines_with(std::string_view text) const {
        std::size_t count = 0;
        for (const auto& line : lines) count += line.find(text) != std::string::npos;
        return count;
    }

    std::size_t jobs_in_store() { return store->read([](const JobStore::State& s) { return s.jobs.size(); }); }

    SharedJobStore store = std::make_shared<JobStore>(100, 50);
    std::pair<TemplateSender, TemplateReceiver> watch;
    Session session = new_session();
    std::vector<std::string> lines;
};

// Eight sessions must have 16 lowercase hex digit ids that are all distinct. The tags only need
// more than one distinct value, so a chance repeat between tags passes while a constant tag fails.
// The remaining checks pin the fresh-session defaults.
TEST(NewSession, IdAndTagAreDrawnIndependently) {
    std::set<std::string> ids;
    std::set<std::uint32_t> tags;
    for (int i = 0; i < 8; ++i) {
        const Session s = new_session();
        ASSERT_EQ(s.id.size(), 16u);
        EXPECT_EQ(s.id.find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(s.id);
        tags.insert(s.tag);
        EXPECT_FALSE(s.logged_in);
        EXPECT_EQ(s.counter, 0u);
        EXPECT_EQ(s.peer, boost::asio::ip::make_address("127.0.0.1"));
        EXPECT_EQ(s.job, std::nullopt);
    }
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_GT(tags.size(), 1u);
}

// Three cuts from one template: the job id is the counter in 16 hex digits (n = 1 gives
// "0000000000000001"), and the header holds the session tag, the counter n and a zero nonce. 280
// hex characters decode to 140 bytes.
TEST_F(SessionTest, JobsShareTheTagAndDifferInCounterAndRandomBytes) {
    const auto t = make_template(1);
    std::vector<std::vector<std::uint8_t>> blobs;
    for (std::uint32_t n = 1; n <= 3; ++n) {
        auto job = make_job(session, t, store);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->job_id, fmt::format("{:016x}", n));
        EXPECT_EQ(job->target, *stratum_target(SHARE_TARGET));
        EXPECT_EQ(job->seed_hash, bytes_hex(t->seed_hash));
        EXPECT_EQ(job->algo, "rx/quorlan2");
        EXPECT_EQ(job->height, 5001u);
        ASSERT_EQ(job->blob.size(), 280u);
        EXPECT_EQ(session.job->job_id, job->job_id);
        blobs.push_back(blob_bytes(*job));
        EXPECT_EQ(u32_at(blobs.back(), HeaderBlob::SESSION_TAG), session.tag);
        EXPECT_EQ(u32_at(blobs.back(), HeaderBlob::JOB_COUNTER), n);
        EXPECT_EQ(u32_at(blobs.back(), HeaderBlob::NONCE), 0u);
    }
    // The bytes from offset 120 onward must change between two cuts of the same template, which is
    // where the random bytes differ.
    EXPECT_NE(std::vector(blobs[0].begin() + 120, blobs[0].end()), std::vector(blobs[1].begin() + 120, blobs[1].end()));
    // Jobs 1 and 3 carry counters 1 and 3 yet match in the first 116 bytes, so the test relies on
    // the counter lying past them.
    EXPECT_EQ(std::vector(blobs[0].begin(), blobs[0].begin() + 116), std::vector(blobs[2].begin(), blobs[2].begin() + 116));
    // The stored job records the session id, linking store entries back to the session that cut
    // them.
    EXPECT_EQ(store->read([](const JobStore::State& s) { return s.jobs.back().session_id; }), session.id);
}

// From UINT32_MAX the next cut writes 0, because the counter wraps, and the cut after that writes
// 1. The blobs still differ.
TEST_F(SessionTest, CounterWrapsAndContinues) {
    session.counter = UINT32_MAX;
    const auto t = make_template(1);
    auto wrapped = make_job(session, t, store);
    auto next = make_job(session, t, store);
    ASSERT_TRUE(wrapped && next);
    EXPECT_EQ(u32_at(blob_bytes(*wrapped), HeaderBlob::JOB_COUNTER), 0u);
    EXPECT_EQ(u32_at(blob_bytes(*next), HeaderBlob::JOB_COUNTER), 1u);
    EXPECT_NE(wrapped->blob, next->blob);
}

// The algos list holds only the V1 name and warned_algo is V1, so a V2 cut that got as far as the
// algorithm check would change warned_algo. Each case must leave it, the current job and the
// single stored job untouched.
TEST_F(SessionTest, FailedCutMovesOnlyTheCounter) {
    ASSERT_TRUE(make_job(session, make_template(1), store));
    session.algos = std::vector<std::string>{"rx/quorlan"};
    session.warned_algo = Algorithm::V1;
    const JobParams before = *session.job;

    struct Case {
        const char* name;
        SharedJobTemplate t;
        bool bits;
    };
    // A mintime of 300 exceeds maxtime 200 and gives TimeRange. The second target has a zero
    // fourth word and gives a Bits error; bits selects which error is expected.
    const Case cases[] = {
        {"inverted time range", make_template(2, Algorithm::V2, SHARE_TARGET, 300), false},
        {"share target below 2^192", make_template(2, Algorithm::V2, U256{~0ULL, ~0ULL, ~0ULL, 0}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read every iteration because each failed cut still advances the counter by one.
        const std::uint32_t counter = session.counter;
        auto job = make_job(session, c.t, store);
        ASSERT_FALSE(job.has_value());
        EXPECT_EQ(job.error().is<TemplateError::Bits>(), c.bits);
        EXPECT_EQ(job.error().is<TemplateError::TimeRange>(), !c.bits);
        EXPECT_EQ(session.counter, counter + 1);
        EXPECT_EQ(session.job->job_id, before.job_id);
        EXPECT_EQ(session.warned_algo, Algorithm::V1);
        EXPECT_EQ(jobs_in_store(), 1u);
    }
}

// Without a template, login answers the "No work" error with its explanation and logs nothing, yet
// the label "w" is already stored. After a publish, the same session logs in with job 1 at height
// 5001. The reply text puts "error":null before the result.
TEST_F(SessionTest, LoginBeforeAnyTemplateIsNoWork) {
    EXPECT_EQ(login(R"({"login":"w"})"),
              R"({"id":1,"jsonrpc":"2.0","error":{"code":-1,"message":"No work: the bridge has no block template yet"}})");
    EXPECT_FALSE(session.logged_in);
    EXPECT_EQ(session.miner, "w");
    EXPECT_TRUE(lines.empty());

    publish(make_template(1));
    const std::string reply = login(R"({"login":"w","agent":"xmrig/6.21"})");
    EXPECT_TRUE(session.logged_in);
    const json parsed = json::parse(reply);
    EXPECT_EQ(parsed["result"]["id"], session.id);
    EXPECT_EQ(parsed["result"]["job"]["job_id"], "0000000000000001");
    EXPECT_EQ(reply.find(R"({"id":1,"jsonrpc":"2.0","error":null,"result":{"id":")"), 0u);
    ASSERT_EQ(lines_with(": miner logged in "), 1u);
    EXPECT_EQ(lines_with(fmt::format(R"(miner="w" agent="xmrig/6.21" session="{}" height=5001)", session.id)), 1u);
}

// A second login on a logged-in session sends the result again unchanged, even though template 2
// was published. It keeps the first login's label and algos, stores no new job, and logs the
// "again" line with the first label.
TEST_F(SessionTest, RepeatedLoginResendsTheCurrentJob) {
    publish(make_template(1));
    const std::string first = login(R"({"login":"first","algo":["rx/quorlan2"]})");
    publish(make_template(2));
    const std::string again = login(R"({"login":"second","algo":["other"]})");
    EXPECT_EQ(json::parse(again)["result"], json::parse(first)["result"]);
    EXPECT_EQ(session.miner, "first");
    EXPECT_EQ(session.algos, std::vector<std::string>{"rx/quorlan2"});
    EXPECT_EQ(jobs_in_store(), 1u);
    EXPECT_EQ(lines_with(": miner logged in "), 1u);
    EXPECT_EQ(lines_with(R"(a miner logged in again, sending its current job miner="first")"), 1u);
}

// An empty login falls back to the agent, and a non-empty login wins over it. Control characters
// are dropped and 80 characters are cut to 64. A non-string login makes all params unreadable,
// giving an empty label. Line separators and bidi overrides are removed, while other non-ASCII
// characters survive.
TEST_F(SessionTest, LabelRules) {
    struct Case {
        std::string params;
        std::string label;
    };
    const Case cases[] = {
        {R"({"login":"","agent":"xmrig/6.21"})", "xmrig/6.21"},
        {R"({"login":"wallet","agent":"xmrig/6.21"})", "wallet"},
        {R"({"login":"\u0001\u0002","agent":"xmrig"})", ""},
        {R"({"login":")" + std::string(80, 'w') + R"("})", std::string(64, 'w')},
        {R"({"login":5,"agent":"xmrig"})", ""},  // unreadable params: all defaults
        {R"({})", ""},
        {R"({"login":"rig\u2028forged\u202e1"})", "rigforged1"},
        {R"({"login":"\u00e9\u4e2d\ud83d\ude00"})", "\u00e9\u4e2d\U0001f600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        Session fresh = new_session();
        // A fresh session per case stops the previous case's label from showing through when a
        // case sets none.
        std::swap(session, fresh);
        login(c.params);  // no template yet: the label is still set
        EXPECT_EQ(session.miner, c.label);
    }
    // With the params unreadable, the algo list is discarded too and algos stays unset.
    login(R"({"login":5,"algo":["rx/quorlan"]})");
    EXPECT_EQ(session.algos, std::nullopt);
}

TEST_F(SessionTest, TheLoginLineCarriesNoLayoutControlOfTheMiner) {
    // A line separator would start a forged line; an override reorders how the rest of
    // the line is shown.
    publish(make_template(1));
    login(R"({"login":"rig\u2028 INFO forged\u202e1","agent":"xmrig\u2066/6\u2069"})");
    ASSERT_TRUE(session.logged_in);
    // The stripped characters leave their neighbours joined, so the label reads rig INFO forged1
    // on a single line.
    EXPECT_EQ(lines_with(R"(miner logged in miner="rig INFO forged1" agent="xmrig/6" session=")"), 1u);
    for (const auto& line : lines) {
        for (const std::string_view raw : {"\u2028", "\u202e", "\u2066", "\u2069"})
            EXPECT_EQ(line.find(raw), std::string::npos) << line;
    }
}

// A warning is logged when a job's algorithm is missing from a listed algo member. A repeat of the
// same unlisted algorithm is not warned again, but a listed job in between re-arms it, giving 2 in
// the third case. Without the member nothing is warned. With an empty list, V1 then V2 warns
// twice, and name matching is case-sensitive.
TEST_F(SessionTest, AlgorithmWarningOncePerRun) {
    struct Case {
        const char* name;
        std::string algo;  // the "algo" member, or empty for none
        std::vector<Algorithm> jobs;  // the login job, then pushes
        std::size_t warnings;
    };
    const Case cases[] = {
        {"no list never warns", "", {Algorithm::V2, Algorithm::V1}, 0},
        {"unlisted: once per run", R"(["rx/quorlan"])", {Algorithm::V2, Algorithm::V2, Algorithm::V2}, 1},
        {"again after a listed job", R"(["rx/quorlan"])", {Algorithm::V2, Algorithm::V1, Algorithm::V2}, 2},
        {"both listed", R"(["rx/quorlan","rx/quorlan2"])", {Algorithm::V2, Algorithm::V1}, 0},
        {"empty list", R"([])", {Algorithm::V1, Algorithm::V2}, 2},
        {"case matters", R"(["RX/QUORLAN2"])", {Algorithm::V2}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session fresh = new_session();
        std::swap(session, fresh);
        lines.clear();
        // The first template uses the first job's algorithm, so the login's own job decides the
        // first warning.
        publish(make_template(1, c.jobs[0]));
        login(c.algo.empty() ? R"({"login":"w"})" : R"({"login":"w","algo":)" + c.algo + "}");
        ASSERT_TRUE(session.logged_in);
        // Later jobs are cut straight from new templates with serials 2 and up.
        for (std::size_t i = 1; i < c.jobs.size(); ++i) ASSERT_TRUE(make_job(session, make_template(1 + i, c.jobs[i]), store));
        EXPECT_EQ(lines_with("the miner did not list the node's algorithm and will not mine it: update xmrig-quorlan "
                             "(rx/quorlan2 is the proof of work from NU2 on)"),
                  c.warnings);
    }
    // lines is cleared per case, so only the last case's detail line remains, listing the
    // upper-case name as given.
    EXPECT_EQ(lines_with(R"(miner="w" algorithm="rx/quorlan2" listed=["RX/QUORLAN2"])"), 1u);
}

TEST(ListedAlgorithms, Form) {
    EXPECT_EQ(listed_algorithms({}), "[]");
    EXPECT_EQ(listed_algorithms({"rx/quorlan", "a\"b\\c\n\x01"}), R"(["rx/quorlan", "a\"b\\c\n\u{1}"])");
    // C1 controls (U+009B is CSI to a terminal), DEL and ESC never reach the line raw.
    EXPECT_EQ(listed_algorithms({"\xc2\x9b" "2J", "\x7f\x1b[0m\xc2\x85"}), R"(["\u{9b}2J", "\u{7f}\u{1b}[0m\u{85}"])");
    // Nor do line separators and bidirectional controls.
    EXPECT_EQ(listed_algorithms({"\u202erx\u2028", "\u2067x"}), R"(["\u{202e}rx\u{2028}", "\u{2067}x"])");
}

// A share target of U256{0, 0, 1, 0} has no stratum form. Login then answers a bare "No work" and
// logs the NoStratumForm error text. Once template 2 works, a later cut with U256{5} fails and
// leaves the session's job id unchanged.
TEST_F(SessionTest, LoginWhoseJobCannotBeCut) {
    publish(make_template(1, Algorithm::V2, U256{0, 0, 1, 0}));
    EXPECT_EQ(login(R"({"login":"w"})"), R"({"id":1,"jsonrpc":"2.0","error":{"code":-1,"message":"No work"}})");
    EXPECT_FALSE(session.logged_in);
    ASSERT_EQ(lines_with("could not cut a job for a miner that just logged in"), 1u);
    EXPECT_EQ(lines_with(fmt::format(R"(error="{}")", TemplateError(BitsError::NoStratumForm{U256{0, 0, 1, 0}}).text())), 1u);

    // Then a usable template: a new login succeeds, and a later bad template keeps the job.
    publish(make_template(2));
    login(R"({"login":"w"})");
    ASSERT_TRUE(session.logged_in);
    const std::string job_id = session.job->job_id;
    EXPECT_FALSE(make_job(session, make_template(3, Algorithm::V2, U256{5}), store));
    EXPECT_EQ(session.job->job_id, job_id);
}

// Keepalive is refused until login. After login it takes the id as an object member or as the
// first array element. It compares the id case-sensitively, refuses a non-string id or null
// params, and logs nothing.
TEST_F(SessionTest, Keepalive) {
    const auto keepalive = [&](const json& params) {
        auto reply = handle_keepalived(json(7), params, session);
        EXPECT_TRUE(reply.has_value());
        return reply ? *reply : std::string();
    };
    const std::string accepted = R"({"id":7,"jsonrpc":"2.0","error":null,"result":{"status":"KEEPALIVED"}})";
    const std::string refused = R"({"id":7,"jsonrpc":"2.0","error":{"code":-1,"message":"Unauthenticated"}})";
    std::string upper = session.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-casing an all-digit id changes nothing, so forcing 'A' guarantees an id that differs
    // only in form.
    if (upper == session.id) upper[0] = 'A';  // an id of digits only has no upper case

    EXPECT_EQ(keepalive(json{{"id", session.id}}), refused);
    publish(make_template(1));
    login(R"({"login":"w"})");
    EXPECT_EQ(keepalive(json{{"id", session.id}}), accepted);
    EXPECT_EQ(keepalive(json::array({session.id})), accepted);
    EXPECT_EQ(keepalive(json{{"id", upper}}), refused);
    EXPECT_EQ(keepalive(json{{"id", 5}}), refused);
    EXPECT_EQ(keepalive(json(nullptr)), refused);
    EXPECT_EQ(lines_with("keepalive"), 0u);
}

}  // namespace
}  // namespace qb
