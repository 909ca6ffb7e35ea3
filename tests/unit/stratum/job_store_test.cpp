/*
 * Exercises the job store that sessions share: it issues job ids, keeps each session's jobs within
 * per-session and total quotas, and checks submitted shares against the stored jobs. Helpers build
 * templates and header blobs, snapshot the store's State through read(), and turn a check_share
 * outcome into an optional refusal. The cases pin the order of refusals, the per-job nonce
 * records, retirement by template serial, the per-session index, and the lock turning unusable
 * once a holder throws.
 */
#include "stratum/job_store.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qb {
namespace {

const U256 SHARE_TARGET{0, 0, 0, 0x0000ffffffffffffULL};
const Bytes32 GOOD_RESULT{};  // zero meets any target
// The largest 256-bit value, so this result lies above any target smaller than U256::MAX.
const Bytes32 HIGH_RESULT = U256::MAX.to_le_bytes();

// Each template gets its serial and a height of 1000 plus the serial, with network and share
// targets both SHARE_TARGET, so any result up to that target is accepted.
SharedJobTemplate make_template(std::uint64_t serial, Algorithm algorithm = Algorithm::V1) {
    auto block = std::make_shared<BlockTemplate>();
    block->height = 1000 + static_cast<std::uint32_t>(serial);
    return std::make_shared<const JobTemplate>(JobTemplate{
        .block_template = block,
        .seed_hash = {},
        .network_target = SHARE_TARGET,
        .share_target = SHARE_TARGET,
        .serial = serial,
        .algorithm = algorithm,
    });
}

// The blob is filled with one byte except the four nonce bytes, which are zeroed so it matches a
// stored blob whose nonce slot is still empty.
HeaderBlob blob_with(std::uint8_t fill) {
    HeaderBlob blob;
    blob.bytes.fill(fill);
    for (std::size_t i = HeaderBlob::NONCE; i < HeaderBlob::NONCE + 4; ++i) blob.bytes[i] = 0;
    return blob;
}

// A copy of what the store holds, read under its lock.
JobStore::State state_of(const JobStore& store) {
    return store.read([](const JobStore::State& state) { return state; });
}

// The two trailing hex digits of each 16-digit id are kept, so "0000000000000002" cut for session
// b reads "b:02", in store order.
std::vector<std::string> ids_of(const JobStore& store) {
    std::vector<std::string> ids;
    for (const auto& job : state_of(store).jobs) ids.push_back(job.session_id + ":" + job.job_id.substr(14));
    return ids;
}

// The per-session index as "session:live jobs"; every list keeps at most twice the places
// it needs.
std::vector<std::string> index_of(const JobStore& store) {
    std::vector<std::string> index;
    for (const auto& session : state_of(store).sessions) {
        EXPECT_LE(session.held, 2 * session.live) << "the list of session " << session.session_id;
        index.push_back(fmt::format("{}:{}", session.session_id, session.live));
    }
    return index;
}

// std::nullopt means the share was accepted; otherwise the ShareError that check_share returned is
// passed back.
std::optional<ShareError> refusal(JobStore& store, std::string_view session, std::string_view job_id,
                                  std::uint32_t nonce, const Bytes32& result = GOOD_RESULT,
                                  std::optional<Algorithm> algorithm = std::nullopt) {
    auto checked = store.check_share(session, job_id, nonce, result, algorithm);
    if (checked) return std::nullopt;
    return checked.error();
}

// text() and the fmt formatter must give the same wording for every ShareError value.
TEST(ShareError, Texts) {
    struct Case {
        ShareError error;
        std::string_view text;
    };
    constexpr Case cases[] = {
        {ShareError::InvalidJobId, "Invalid job id"},
        {ShareError::JobNotFound, "Job not found"},
        {ShareError::DuplicateShare, "Duplicate share"},
        {ShareError::LowDifficulty, "Low difficulty share"},
        {ShareError::InvalidShare, "Invalid share"},
        {ShareError::TooManyShares, "Too many shares for this job"},
        {ShareError::WrongAlgorithm, "Wrong algorithm"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

// The rows fit per = max(2, keep_jobs / max(connections, 1)) and total = max(keep_jobs, per ×
// connections). For example, 40 jobs over 32 connections gives 1, which is raised to 2, for a
// total of 64, and 65 jobs gives 2 each but keeps the total at 65.
TEST(Sizing, JobsPerConnection) {
    struct Case {
        std::size_t keep_jobs, max_connections, per, total;
    };
    constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();
    // With zero connections the division uses one connection, so {10, 0} gives 10 and 10. A
    // product of 2 × huge saturates at the size_t maximum instead of wrapping.
    constexpr Case cases[] = {
        {64, 32, 2, 64}, {65, 32, 2, 65}, {100, 32, 3, 100}, {40, 32, 2, 64},
        {0, 32, 2, 64},  {10, 0, 10, 10}, {0, 0, 2, 2},      {0, huge, 2, huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keep_jobs << " / " << c.max_connections);
        EXPECT_EQ(jobs_per_connection(c.keep_jobs, c.max_connections), (JobQuota{.total = c.total, .per = c.per}));
    }
}

TEST(Sizing, LimitsRaisedToOne) {
    // Zero limits from the constructor and set_max_nonces are stored as 1. This is not what
    // jobs_per_connection(0, 0) gives, which is 2 and 2.
    JobStore store(0, 0);
    store.set_max_nonces(0);
    const JobStore::State state = state_of(store);
    EXPECT_EQ(state.max_total, 1u);
    EXPECT_EQ(state.max_per_session, 1u);
    EXPECT_EQ(state.max_nonces, 1u);
    // A store whose nonce limit was never set uses DEFAULT_MAX_NONCES.
    EXPECT_EQ(state_of(JobStore(5, 2)).max_nonces, DEFAULT_MAX_NONCES);
}

// Ids come from one counter shared by every session, written as 16 lowercase hex digits and
// starting at 1.
TEST(Insert, IdsCountUpAcrossSessions) {
    JobStore store(10, 5);
    const auto t = make_template(1);
    EXPECT_EQ(store.insert_job("s1", t, blob_with(1)), "0000000000000001");
    EXPECT_EQ(store.insert_job("s2", t, blob_with(2)), "0000000000000002");
    const JobStore::State state = state_of(store);
    EXPECT_EQ(state.counter, 2u);
    EXPECT_EQ(state.jobs.back().blob, blob_with(2));
    EXPECT_TRUE(state.jobs.back().nonces.empty());
}

TEST(Insert, EvictsSessionsOldestThenOldestOfAll) {
    const auto t = make_template(1);
    JobStore per_session(10, 2);
    per_session.insert_job("a", t, {});
    per_session.insert_job("b", t, {});
    // Session a's limit is 2, so its third job evicts its own oldest job, 01, and b's job 02
    // stays.
    per_session.insert_job("a", t, {});
    per_session.insert_job("a", t, {});
    EXPECT_EQ(ids_of(per_session), (std::vector<std::string>{"b:02", "a:03", "a:04"}));

    JobStore total(3, 3);
    total.insert_job("a", t, {});
    total.insert_job("b", t, {});
    // The total limit is 3, so b's third job evicts the oldest job of all, a's 01, even though b
    // is the session going over.
    total.insert_job("b", t, {});
    total.insert_job("b", t, {});
    EXPECT_EQ(ids_of(total), (std::vector<std::string>{"b:02", "b:03", "b:04"}));
}

// A store with: a's jobs 02, 04 and 05, b's job 03, the removed job 01 of d, the job 06
// of a cut from an older template after retirement, and ids issued up to 0a.
class CheckShare : public testing::Test {
protected:
    void SetUp() override {
        store.insert_job("d", v1, {});                    // 01, removed below
        store.insert_job("a", v1, blob_with(7));          // 02
        store.insert_job("b", v1, {});                    // 03
        store.insert_job("a", v1, {});                    // 04
        store.insert_job("a", v1, {});                    // 05
        store.remove_session_jobs("d");
        // The retirement keeps all of a's and b's jobs (serial 2). Job 06 is inserted afterwards
        // from serial 1, below min_serial, so it is stored but counts as retired when a share is
        // checked.
        store.retire_jobs(2);                             // drops nothing: all serial 2
        store.insert_job("a", make_template(1), {});      // 06
        for (int i = 0; i < 4; ++i) store.insert_job("c", v1, {});  // 07 to 0a
    }

    SharedJobTemplate v1 = make_template(2, Algorithm::V1);
    JobStore store{100, 10};
};

// The rows show the order of checks. First the id's form is checked: exactly 16 lowercase hex
// digits, not zero, and not above the counter. Next comes whether the job still exists, then which
// session owns it, then whether its template is retired, then the algorithm, and last the
// difficulty.
TEST_F(CheckShare, RefusalsInTheirOrder) {
    struct Case {
        const char* name;
        std::string_view session;
        std::string_view job_id;
        Bytes32 result;
        std::optional<Algorithm> algorithm;
        std::optional<ShareError> expected;
    };
    // The rows that pair a foreign job with a HIGH_RESULT and a wrong algorithm show that
    // ownership is decided before either of those checks. A removed job reads as not found because
    // its owner is no longer known.
    const Case cases[] = {
        {"all zero id", "a", "0000000000000000", GOOD_RESULT, {}, ShareError::InvalidJobId},
        {"short id", "a", "000000000000002", GOOD_RESULT, {}, ShareError::InvalidJobId},
        {"long id", "a", "00000000000000002", GOOD_RESULT, {}, ShareError::InvalidJobId},
        {"upper-case id of an issued job", "c", "000000000000000A", GOOD_RESULT, {}, ShareError::InvalidJobId},
        {"id above the counter", "a", "000000000000000b", GOOD_RESULT, {}, ShareError::InvalidJobId},
        {"not hex", "a", "00000000000000g2", GOOD_RESULT, {}, ShareError::InvalidJobId},
        {"removed job", "a", "0000000000000001", GOOD_RESULT, {}, ShareError::JobNotFound},
        {"another session's job", "a", "0000000000000003", HIGH_RESULT, Algorithm::V2, ShareError::InvalidJobId},
        {"job of a retired template", "a", "0000000000000006", HIGH_RESULT, Algorithm::V2, ShareError::JobNotFound},
        {"another session's job of a retired template", "b", "0000000000000006", GOOD_RESULT, {},
         ShareError::InvalidJobId},
        {"wrong algorithm before difficulty", "a", "0000000000000002", HIGH_RESULT, Algorithm::V2,
         ShareError::WrongAlgorithm},
        {"result above the target", "a", "0000000000000002", HIGH_RESULT, Algorithm::V1, ShareError::LowDifficulty},
        {"result equal to the target", "a", "0000000000000002", SHARE_TARGET.to_le_bytes(), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(store, c.session, c.job_id, 42, c.result, c.algorithm), c.expected);
    }
}

// A refused share records nothing, so the same nonce can be accepted later. After that it is a
// duplicate for that job only.
TEST_F(CheckShare, NonceRecordedOnlyWhenAccepted) {
    EXPECT_EQ(refusal(store, "a", "0000000000000002", 9, HIGH_RESULT), ShareError::LowDifficulty);
    EXPECT_EQ(refusal(store, "a", "0000000000000002", 9), std::nullopt);  // a refused nonce may come again
    EXPECT_EQ(refusal(store, "a", "0000000000000002", 9), ShareError::DuplicateShare);
    EXPECT_EQ(refusal(store, "a", "0000000000000004", 9), std::nullopt);  // per job
}

TEST_F(CheckShare, CheckedShareCarriesHeaderWithNonce) {
    Bytes32 result{};
    result[5] = 0x11;
    auto checked = store.check_share("a", "0000000000000002", 0x04030201, result, Algorithm::V1);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->job_template, v1);
    EXPECT_EQ(checked->result, result);
    HeaderBlob expected = blob_with(7);
    // The nonce 0x04030201 is written little-endian into bytes 108 to 111, so this expectation
    // assumes HeaderBlob::NONCE is 108.
    expected.bytes[108] = 1, expected.bytes[109] = 2, expected.bytes[110] = 3, expected.bytes[111] = 4;
    EXPECT_EQ(checked->header, expected);
    // jobs[0] is job 02 because job 01 was removed in SetUp. The nonce goes only into the returned
    // header.
    EXPECT_EQ(state_of(store).jobs[0].blob, blob_with(7));  // the stored blob keeps a zero slot
}

TEST(NonceLimit, DuplicateBeforeTooMany) {
    JobStore store(4, 4);
    store.set_max_nonces(2);
    const std::string id = store.insert_job("a", make_template(1), {});
    EXPECT_EQ(refusal(store, "a", id, 1), std::nullopt);
    EXPECT_EQ(refusal(store, "a", id, 2), std::nullopt);
    // The job already holds its limit of 2 nonces, yet a repeated nonce is still reported as a
    // duplicate. Only a new nonce gets TooManyShares.
    EXPECT_EQ(refusal(store, "a", id, 2), ShareError::DuplicateShare);
    EXPECT_EQ(refusal(store, "a", id, 3), ShareError::TooManyShares);

    JobStore single(4, 4);
    // A limit of 0 is stored as 1, so the first nonce is accepted and every later new one is
    // refused.
    single.set_max_nonces(0);
    const std::string only = single.insert_job("a", make_template(1), {});
    EXPECT_EQ(refusal(single, "a", only, 1), std::nullopt);
    EXPECT_EQ(refusal(single, "a", only, 2), ShareError::TooManyShares);
}

TEST(Retire, DropsOlderTemplatesAndKeepsOrder) {
    JobStore store(10, 10);
    store.insert_job("a", make_template(1), {});
    store.insert_job("b", make_template(2), {});
    store.insert_job("a", make_template(1), {});
    store.insert_job("a", make_template(3), {});
    // Serials 1, 2, 1 and 3 were cut. Retiring below 2 drops jobs 01 and 03, and the rest keep
    // their order.
    store.retire_jobs(2);
    EXPECT_EQ(state_of(store).min_serial, 2u);
    EXPECT_EQ(ids_of(store), (std::vector<std::string>{"b:02", "a:04"}));

    store.remove_session_jobs("a");
    EXPECT_EQ(ids_of(store), (std::vector<std::string>{"b:02"}));
    EXPECT_EQ(refusal(store, "a", "0000000000000004", 1), ShareError::JobNotFound);
    // Removals never lower the counter, so a removed id is not issued again.
    EXPECT_EQ(state_of(store).counter, 4u);
}

// A session's entry in the index lasts as long as it holds a live job, whichever way its
// last job goes, and a session that cuts jobs for ever keeps a list of its quota's size.
TEST(Index, FollowsTheLiveJobs) {
    const auto older = make_template(1), newer = make_template(2);

    // With a quota of 3, a thousand cuts leave three live jobs, and index_of checks that at most
    // six places are held.
    JobStore long_life(8, 3);
    for (int i = 0; i < 1000; ++i) long_life.insert_job("a", newer, {});
    EXPECT_EQ(index_of(long_life), (std::vector<std::string>{"a:3"}));

    // Total eviction takes b's only job, so b's index entry goes with it.
    JobStore total(2, 2);
    total.insert_job("b", newer, {});
    total.insert_job("a", newer, {});
    total.insert_job("a", newer, {});  // b's only job is the oldest of all
    EXPECT_EQ(ids_of(total), (std::vector<std::string>{"a:02", "a:03"}));
    EXPECT_EQ(index_of(total), (std::vector<std::string>{"a:2"}));

    // Only b's serial-2 job survives retire_jobs(2). Session a, whose only job was retired, drops
    // out of the index.
    JobStore retired(8, 4);
    retired.insert_job("a", older, {});
    retired.insert_job("b", older, {});
    retired.insert_job("b", newer, {});
    retired.insert_job("b", older, {});
    retired.retire_jobs(2);
    EXPECT_EQ(ids_of(retired), (std::vector<std::string>{"b:03"}));
    EXPECT_EQ(index_of(retired), (std::vector<std::string>{"b:1"}));

    retired.remove_session_jobs("b");
    EXPECT_EQ(index_of(retired), std::vector<std::string>{});
}

TEST(Lock, PoisonedByAnExceptionLeavingAHolder) {
    SharedJobStore shared = std::make_shared<JobStore>(4, 4);
    shared->insert_job("a", make_template(1), {});
    EXPECT_EQ(state_of(*shared).jobs.size(), 1u);  // an ordinary release leaves it usable

    const auto failing_holder = [](const JobStore::State&) -> bool {
        throw std::runtime_error("a holder fails half-way");
    };
    // A holder that throws inside read() leaves the lock poisoned. Every later call, reads
    // included, throws PoisonedLock.
    EXPECT_THROW(shared->read(failing_holder), std::runtime_error);
    try {
        shared->insert_job("a", make_template(1), {});
        FAIL() << "a poisoned lock was taken";
    } catch (const PoisonedLock& poisoned) {
        // The message text is fixed exactly as written here.
        EXPECT_STREQ(poisoned.what(), "job store lock is never poisoned");
    }
    // The throwing locker released the mutex, so others fail the same way instead of hanging.
    EXPECT_THROW(shared->check_share("a", "0000000000000001", 1, GOOD_RESULT, std::nullopt), PoisonedLock);
    EXPECT_THROW(shared->retire_jobs(2), PoisonedLock);
    EXPECT_THROW(shared->remove_session_jobs("a"), PoisonedLock);
    EXPECT_THROW(shared->set_max_nonces(1), PoisonedLock);
    EXPECT_THROW(state_of(*shared), PoisonedLock);
}

}  // namespace
}  // namespace qb
