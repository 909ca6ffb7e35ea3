// The job store against a plain model of its rules: one deque of jobs, scanned from the
// front by every operation. A long seeded run of random operations goes to both, and after
// each one their answers and their live jobs must agree.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stratum/job_store.h"

namespace qb {
namespace {

struct ModelJob {
    std::string job_id;
    std::string session_id;
    SharedJobTemplate job_template;
    std::set<std::uint32_t> nonces;
    HeaderBlob blob;
};

struct ModelShare {
    SharedJobTemplate job_template;
    Bytes32 result{};
    HeaderBlob header;
};

// Every rule done the plain way: each operation walks the whole deque.
class ModelStore {
public:
    ModelStore(std::size_t total, std::size_t per, std::size_t max_nonces)
        : max_total_(std::max<std::size_t>(total, 1)),
          max_per_session_(std::max<std::size_t>(per, 1)),
          max_nonces_(std::max<std::size_t>(max_nonces, 1)) {}

    std::string insert_job(const std::string& session_id, SharedJobTemplate job_template, const HeaderBlob& blob) {
        ++counter_;
        std::string job_id = fmt::format("{:016x}", counter_);
        const auto own = [&](const ModelJob& job) { return job.session_id == session_id; };
        if (static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), own)) >= max_per_session_)
            jobs_.erase(std::find_if(jobs_.begin(), jobs_.end(), own));
        jobs_.push_back(ModelJob{job_id, session_id, std::move(job_template), {}, blob});
        while (jobs_.size() > max_total_) jobs_.pop_front();
        return job_id;
    }

    std::expected<ModelShare, ShareError> check_share(const std::string& session_id, const std::string& job_id,
                                                      std::uint32_t nonce, const Bytes32& result,
                                                      std::optional<Algorithm> algorithm) {
        const bool well_formed = job_id.size() == 16 &&
                                 job_id.find_first_not_of("0123456789abcdef") == std::string::npos &&
                                 std::stoull(job_id, nullptr, 16) >= 1 && std::stoull(job_id, nullptr, 16) <= counter_;
        auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const ModelJob& j) { return j.job_id == job_id; });
        if (job == jobs_.end()) return std::unexpected(well_formed ? ShareError::JobNotFound : ShareError::InvalidJobId);
        if (job->session_id != session_id) return std::unexpected(ShareError::InvalidJobId);
        if (job->job_template->serial < min_serial_) return std::unexpected(ShareError::JobNotFound);
        if (algorithm && *algorithm != job->job_template->algorithm) return std::unexpected(ShareError::WrongAlgorithm);
        if (U256::from_le_bytes(result) > job->job_template->share_target)
            return std::unexpected(ShareError::LowDifficulty);
        if (job->nonces.contains(nonce)) return std::unexpected(ShareError::DuplicateShare);
        if (job->nonces.size() >= max_nonces_) return std::unexpected(ShareError::TooManyShares);
        job->nonces.insert(nonce);
        ModelShare share{job->job_template, result, job->blob};
        for (int i = 0; i < 4; ++i) share.header.bytes[HeaderBlob::NONCE + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
        return share;
    }

    void retire_jobs(std::uint64_t serial) {
        min_serial_ = serial;
        std::erase_if(jobs_, [&](const ModelJob& job) { return job.job_template->serial < serial; });
    }

    void remove_session_jobs(const std::string& session_id) {
        std::erase_if(jobs_, [&](const ModelJob& job) { return job.session_id == session_id; });
    }

    const std::deque<ModelJob>& jobs() const { return jobs_; }
    std::size_t nonces_of(const std::string& job_id) const {
        auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const ModelJob& j) { return j.job_id == job_id; });
        return job == jobs_.end() ? 0 : job->nonces.size();
    }
    std::uint64_t counter() const { return counter_; }
    std::uint64_t min_serial() const { return min_serial_; }

private:
    std::deque<ModelJob> jobs_;
    std::size_t max_total_, max_per_session_, max_nonces_;
    std::uint64_t min_serial_ = 0;
    std::uint64_t counter_ = 0;
};

// Everything the store shows against the model: limits' effects, order, owners, nonces.
void expect_same_jobs(const JobStore& store, const ModelStore& model) {
    store.read([&](const JobStore::State& state) {
        EXPECT_EQ(state.counter, model.counter());
        EXPECT_EQ(state.min_serial, model.min_serial());
        ASSERT_EQ(state.jobs.size(), model.jobs().size());
        for (std::size_t i = 0; i < state.jobs.size(); ++i) {
            const JobEntry& real = state.jobs[i];
            const ModelJob& expected = model.jobs()[i];
            SCOPED_TRACE(testing::Message() << "job " << i << " of " << state.jobs.size());
            ASSERT_EQ(real.job_id, expected.job_id);
            ASSERT_EQ(real.session_id, expected.session_id);
            ASSERT_EQ(real.job_template, expected.job_template);
            ASSERT_EQ(real.blob, expected.blob);
            ASSERT_EQ(std::set<std::uint32_t>(real.nonces.begin(), real.nonces.end()), expected.nonces);
        }

        // The per-session index names exactly the sessions that hold a live job, each with
        // its count, and keeps at most twice the places it needs: an entry left empty or a
        // list that only grows is memory lost for as long as the bridge runs.
        std::map<std::string, std::size_t> live;
        for (const ModelJob& job : model.jobs()) ++live[job.session_id];
        std::vector<std::pair<std::string, std::size_t>> indexed;
        for (const JobStore::SessionIndex& index : state.sessions) indexed.emplace_back(index.session_id, index.live);
        ASSERT_EQ(indexed, (std::vector<std::pair<std::string, std::size_t>>(live.begin(), live.end())))
            << "the index against the sessions with live jobs";
        for (const JobStore::SessionIndex& index : state.sessions)
            ASSERT_LE(index.held, 2 * index.live) << "the list of session " << index.session_id << " for " << index.live
                                                  << " live jobs";
    });
}

struct RandomRun {
    const char* name;
    std::uint64_t seed;
    std::size_t total, per, max_nonces, sessions;
    int operations;
    friend void PrintTo(const RandomRun& run, std::ostream* out) { *out << run.name << ", seed " << run.seed; }
};

class JobStoreModel : public testing::TestWithParam<RandomRun> {};

// Random operations, weighted so that every rule fires often: evictions of both kinds,
// retirements with older templates still being cut, foreign, gone and mangled ids,
// duplicates and full nonce sets.
TEST_P(JobStoreModel, AgreesWithThePlainRulesOnARandomRun) {
    const RandomRun run = GetParam();
    std::mt19937_64 random(run.seed);
    const auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random); };

    JobStore store(run.total, run.per);
    store.set_max_nonces(run.max_nonces);
    ModelStore model(run.total, run.per, run.max_nonces);

    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < run.sessions; ++i) sessions.push_back(fmt::format("{:016x}", random()));

    // Share targets: any result, a middle one, and one that most results miss.
    const U256 targets[] = {U256::MAX, U256{0, 0, 0, 0x0000ffffffffffffULL}, U256{0, 0, 0x1234, 0}};
    std::uint64_t serial = 1;
    std::vector<SharedJobTemplate> templates;  // by serial - 1
    const auto new_template = [&] {
        auto block = std::make_shared<BlockTemplate>();
        block->height = static_cast<std::uint32_t>(serial);
        templates.push_back(std::make_shared<const JobTemplate>(JobTemplate{
            .block_template = block,
            .seed_hash = {},
            .network_target = U256::MAX,
            .share_target = targets[below(3)],
            .serial = serial,
            .algorithm = below(2) ? Algorithm::V1 : Algorithm::V2,
        }));
    };
    new_template();

    const auto random_result = [&](const U256& target) {
        switch (below(5)) {
            case 0: return Bytes32{};
            case 1: return target.to_le_bytes();
            case 2: {  // just above the target (the targets here have a zero low limb)
                auto limbs = target.limbs();
                if (target != U256::MAX) limbs[0] += 1;
                return U256(limbs[0], limbs[1], limbs[2], limbs[3]).to_le_bytes();
            }
            case 3: return U256::MAX.to_le_bytes();
            default: {
                Bytes32 bytes;
                for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
                bytes[31] = 0;
                bytes[30] = static_cast<std::uint8_t>(below(2));  // near the middle target
                return bytes;
            }
        }
    };
    const auto mangled_id = [&]() -> std::string {
        const std::uint64_t counter = model.counter();
        std::string live = model.jobs().empty() ? fmt::format("{:016x}", counter + 1)
                                                : model.jobs()[below(model.jobs().size())].job_id;
        switch (below(7)) {
            case 0: return "0000000000000000";
            case 1: return fmt::format("{:016x}", counter + 1 + below(3));
            case 2: {
                std::string upper = fmt::format("{:016X}", std::stoull(live, nullptr, 16) | 0xa);
                return upper;
            }
            case 3: return live.substr(1);
            case 4: return live + "0";
            case 5: live[below(16)] = "gxz -"[below(5)]; return live;
            default: return "";
        }
    };

    // A burst: good shares on one job until its nonce set is full and past it, a few at a
    // time so that the job is still live when a large set fills. Most nonces are new, the
    // rest repeat one sent before in the burst.
    std::pair<std::string, std::string> burst;  // job id and owner
    std::size_t burst_left = 0;
    const std::size_t burst_step = 1 + run.max_nonces / 8;
    std::uint32_t burst_base = 0, burst_sent = 0;
    const auto burst_nonce = [&] {
        if (burst_sent > 0 && below(4) == 0) return burst_base + static_cast<std::uint32_t>(below(burst_sent));
        return burst_base + burst_sent++;
    };
    int inserts = 0, accepted = 0, retirements = 0, removals = 0;
    std::size_t fullest_duplicate = 0;  // the most nonces a job held when one came again
    std::set<ShareError::Kind> refusals;
    for (int op = 0; op < run.operations; ++op) {
        SCOPED_TRACE(testing::Message() << run.name << " seed " << run.seed << " operation " << op);
        const std::uint64_t kind = below(100);
        if (kind < 35) {
            const std::string& session = sessions[below(sessions.size())];
            // Now and then a session that cut its job from an older template.
            const std::size_t age = below(10) == 0 ? below(std::min<std::size_t>(templates.size(), 3)) : 0;
            const SharedJobTemplate& t = templates[templates.size() - 1 - age];
            HeaderBlob blob;
            for (auto& b : blob.bytes) b = static_cast<std::uint8_t>(random());
            for (std::size_t i = 0; i < 4; ++i) blob.bytes[HeaderBlob::NONCE + i] = 0;
            ASSERT_EQ(store.insert_job(session, t, blob), model.insert_job(session, t, blob));
            ++inserts;
        } else if (kind < 88) {
            if (burst_left == 0 && below(20) == 0 && !model.jobs().empty()) {
                const ModelJob& job = model.jobs()[below(model.jobs().size())];
                burst = {job.job_id, job.session_id};
                burst_left = run.max_nonces + run.max_nonces / 2 + 4;
                burst_base = static_cast<std::uint32_t>(random());
                burst_sent = 0;
            }
            const std::size_t shares = burst_left > 0 ? std::min(burst_step, burst_left) : 1;
            for (std::size_t share = 0; share < shares; ++share) {
                std::string session = sessions[below(sessions.size())];
                std::string job_id;
                const std::uint64_t pick = below(10);
                const bool in_burst = burst_left > 0;
                if (in_burst) {
                    --burst_left;
                    job_id = burst.first;
                    session = burst.second;
                } else if (pick < 6 && !model.jobs().empty()) {
                    const ModelJob& job = model.jobs()[below(model.jobs().size())];
                    job_id = job.job_id;
                    if (below(5) != 0) session = job.session_id;  // mostly the owner
                } else if (pick < 8 && model.counter() > 0) {
                    job_id = fmt::format("{:016x}", 1 + below(model.counter()));  // issued, live or gone
                } else {
                    job_id = mangled_id();
                }
                const U256& target = templates[below(templates.size())]->share_target;
                const Bytes32 result = in_burst ? Bytes32{} : random_result(target);
                const std::uint32_t nonce =
                    in_burst ? burst_nonce() : static_cast<std::uint32_t>(below(run.max_nonces + 3));
                const std::uint64_t algo_pick = below(4);
                const std::optional<Algorithm> algorithm =
                    in_burst || algo_pick == 0 ? std::nullopt
                                               : std::optional(algo_pick == 1 ? Algorithm::V2 : Algorithm::V1);

                auto real = store.check_share(session, job_id, nonce, result, algorithm);
                auto expected = model.check_share(session, job_id, nonce, result, algorithm);
                ASSERT_EQ(real.has_value(), expected.has_value())
                    << "job " << job_id << ": store " << (real ? "accepted" : real.error().text()) << ", model "
                    << (expected ? "accepted" : expected.error().text());
                if (real) {
                    EXPECT_EQ(real->job_template, expected->job_template);
                    EXPECT_EQ(real->result, expected->result);
                    EXPECT_EQ(real->header, expected->header);
                    ++accepted;
                } else {
                    ASSERT_EQ(real.error(), expected.error()) << "job " << job_id << ": store " << real.error().text()
                                                              << ", model " << expected.error().text();
                    refusals.insert(real.error().kind);
                    if (real.error() == ShareError::DuplicateShare)
                        fullest_duplicate = std::max(fullest_duplicate, model.nonces_of(job_id));
                }
            }
        } else if (kind < 94) {
            // New work that calls for retirement; sometimes the same serial again.
            if (below(4) != 0) {
                ++serial;
                new_template();
            }
            store.retire_jobs(serial);
            model.retire_jobs(serial);
            ++retirements;
        } else if (kind < 97) {
            ++serial;  // new work that retires nothing
            new_template();
        } else {
            const std::string& session = sessions[below(sessions.size())];
            store.remove_session_jobs(session);
            model.remove_session_jobs(session);
            ++removals;
        }
        ASSERT_NO_FATAL_FAILURE(expect_same_jobs(store, model));
        if (HasFailure()) return;
    }

    // The run reached every rule, or it proves little.
    EXPECT_GT(inserts, run.operations / 4);
    EXPECT_GT(accepted, run.operations / 50);
    EXPECT_GT(retirements, 0);
    EXPECT_GT(removals, 0);
    for (auto kind : {ShareError::InvalidJobId, ShareError::JobNotFound, ShareError::DuplicateShare,
                      ShareError::LowDifficulty, ShareError::TooManyShares, ShareError::WrongAlgorithm})
        EXPECT_TRUE(refusals.contains(kind)) << ShareError(kind).text() << " never came up";
    EXPECT_EQ(fullest_duplicate, run.max_nonces) << "no nonce came again on a full job";
}

// Per-session eviction dominant, total eviction dominant, a store of one job, and jobs that
// fill nonce sets of hundreds.
INSTANTIATE_TEST_SUITE_P(Runs, JobStoreModel,
                         testing::Values(RandomRun{"per-session quota", 20260101, 64, 3, 4, 8, 100000},
                                         RandomRun{"total quota", 20260102, 10, 6, 3, 6, 100000},
                                         RandomRun{"one job", 20260103, 1, 1, 2, 3, 20000},
                                         RandomRun{"many nonces", 20260104, 64, 16, 300, 4, 20000}),
                         [](const testing::TestParamInfo<RandomRun>& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace qb
