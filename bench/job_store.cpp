// The job store under many sessions: the cost of one operation should not grow with the
// number of sessions. The store is sized as `run` sizes it for that many connections
// (2 jobs each with the default keep_jobs) and starts full: two template cuts for every
// session.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "stratum/job_store.h"

namespace {

constexpr std::size_t KEEP_JOBS = 64;  // the default

qb::SharedJobTemplate job_template(std::uint64_t serial) {
    auto block = std::make_shared<qb::BlockTemplate>();
    block->height = 1000;
    return std::make_shared<const qb::JobTemplate>(qb::JobTemplate{
        .block_template = block,
        .seed_hash = {},
        .network_target = qb::U256::MAX,
        .share_target = qb::U256::MAX,
        .serial = serial,
        .algorithm = qb::Algorithm::V1,
    });
}

// Session ids of the form new_session draws: 16 lower-case hex digits.
std::vector<std::string> session_ids(std::size_t count) {
    std::vector<std::string> ids;
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) ids.push_back(fmt::format("{:016x}", 0x9e3779b97f4a7c15ULL * (i + 1)));
    return ids;
}

struct FullStore {
    explicit FullStore(std::size_t sessions)
        : ids(session_ids(sessions)), templates{job_template(1), job_template(2)} {
        const qb::JobQuota quota = qb::jobs_per_connection(KEEP_JOBS, sessions);
        store = std::make_unique<qb::JobStore>(quota.total, quota.per);
        for (const auto& t : templates) cut_for_everyone(t);
    }

    // One template reaching every session; gives the ids of the jobs cut.
    std::vector<std::string> cut_for_everyone(const qb::SharedJobTemplate& t) {
        std::vector<std::string> job_ids;
        job_ids.reserve(ids.size());
        for (const auto& id : ids) job_ids.push_back(store->insert_job(id, t, blob));
        return job_ids;
    }

    std::vector<std::string> ids;
    std::vector<qb::SharedJobTemplate> templates;
    qb::HeaderBlob blob{};
    std::unique_ptr<qb::JobStore> store;
};

// One job cut per call, the sessions in turn, as the fan-out of a new template does; each
// insert evicts that session's oldest job.
void BM_InsertJob(benchmark::State& state) {
    FullStore full(static_cast<std::size_t>(state.range(0)));
    std::size_t next = 0;
    for (auto _ : state) {
        auto id = full.store->insert_job(full.ids[next], full.templates[next & 1], full.blob);
        benchmark::DoNotOptimize(id);
        if (++next == full.ids.size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// An accepted share on the newest job of each session in turn, each with a new nonce.
void BM_CheckShare(benchmark::State& state) {
    FullStore full(static_cast<std::size_t>(state.range(0)));
    const auto job_ids = full.cut_for_everyone(job_template(3));
    const qb::Bytes32 result{};
    std::size_t next = 0;
    std::uint32_t nonce = 0;
    for (auto _ : state) {
        auto checked = full.store->check_share(full.ids[next], job_ids[next], nonce, result, qb::Algorithm::V1);
        if (!checked) {
            state.SkipWithError("a share the benchmark expected to pass was refused");
            break;
        }
        benchmark::DoNotOptimize(checked);
        if (++next == job_ids.size()) next = 0, ++nonce;
    }
    state.SetItemsProcessed(state.iterations());
}

// Sessions leaving one after another; once all have left the store is filled again with
// the clock stopped.
void BM_RemoveSessionJobs(benchmark::State& state) {
    FullStore full(static_cast<std::size_t>(state.range(0)));
    std::size_t next = 0;
    for (auto _ : state) {
        full.store->remove_session_jobs(full.ids[next]);
        if (++next == full.ids.size()) {
            state.PauseTiming();
            for (const auto& t : full.templates) full.cut_for_everyone(t);
            next = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_InsertJob)->Arg(1000)->Arg(10000);
BENCHMARK(BM_CheckShare)->Arg(1000)->Arg(10000);
BENCHMARK(BM_RemoveSessionJobs)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
