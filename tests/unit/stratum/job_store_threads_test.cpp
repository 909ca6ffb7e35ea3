// The job store shared by many threads at once, as sessions and the template task share
// it: sessions cut jobs, check shares and leave while templates are retired. Run under
// ThreadSanitizer by `make tsan`.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stratum/job_store.h"

namespace qb {
namespace {

constexpr std::size_t SESSION_THREADS = 12;
constexpr int LIVES = 3;             // sessions each thread runs, one after the other
constexpr int CUTS_PER_LIFE = 200;
// A retirement is made only for a session that has not seen one since it started, so
// there are at most as many as sessions; the first template is there from the start.
constexpr std::uint64_t TEMPLATES = SESSION_THREADS * LIVES + 1;

SharedJobTemplate make_template(std::uint64_t serial) {
    auto block = std::make_shared<BlockTemplate>();
    block->height = static_cast<std::uint32_t>(serial);
    return std::make_shared<const JobTemplate>(JobTemplate{
        .block_template = block,
        .seed_hash = {},
        .network_target = U256::MAX,
        .share_target = U256::MAX,
        .serial = serial,
        .algorithm = Algorithm::V1,
    });
}

// At most `total` jobs, at most `per` for one session, ids increasing (so none repeats),
// and an index entry for exactly the sessions with live jobs, none of them overgrown.
bool keeps_invariants(const JobStore::State& state, std::size_t total, std::size_t per) {
    if (state.jobs.size() > total) return false;
    std::map<std::string, std::size_t> per_session;
    std::string previous;
    for (const auto& job : state.jobs) {
        if (job.job_id <= previous) return false;
        previous = job.job_id;
        if (++per_session[job.session_id] > per) return false;
    }
    if (state.sessions.size() != per_session.size()) return false;
    for (const auto& index : state.sessions) {
        const auto live = per_session.find(index.session_id);
        if (live == per_session.end() || live->second != index.live || index.held > 2 * index.live) return false;
    }
    return true;
}

TEST(JobStoreThreads, SessionsAndRetirementsKeepTheInvariants) {
    // Smaller than the sessions need, so total eviction takes other threads' jobs too.
    JobStore store(24, 3);
    store.set_max_nonces(1000);

    std::vector<SharedJobTemplate> templates;
    for (std::uint64_t serial = 1; serial <= TEMPLATES; ++serial) templates.push_back(make_template(serial));
    std::atomic<std::uint64_t> current{1};  // serial of the template being published
    std::atomic<int> faults{0};

    // Each session lives until a retirement made after its start, so that retirements
    // overlap the sessions however the threads are scheduled, on one core as on many.
    std::mutex pace_mutex;
    std::condition_variable paced;
    std::size_t waiting = 0;  // sessions started since the last retirement
    bool sessions_over = false;
    const auto begin_life = [&] {
        std::lock_guard lock(pace_mutex);
        ++waiting;
        paced.notify_all();
        return current.load();
    };
    const auto await_retirement_since = [&](std::uint64_t serial) {
        std::unique_lock lock(pace_mutex);
        paced.wait(lock, [&] { return current.load() > serial; });
    };

    const auto session_thread = [&](std::size_t thread) {
        std::uint32_t nonce = 0;
        for (int life = 0; life < LIVES; ++life) {
            const std::uint64_t born_at = begin_life();
            const std::string id = fmt::format("{:08x}{:08x}", thread, life);
            std::vector<std::string> own;
            for (int cut = 0; cut < CUTS_PER_LIFE; ++cut) {
                const std::uint64_t serial = current.load();
                own.push_back(store.insert_job(id, templates[serial - 1], HeaderBlob{}));
                // The newest job and an older one; either may be gone by now, but never
                // foreign, and an accepted nonce is never accepted again.
                for (const std::string& job : {own.back(), own[own.size() / 2]}) {
                    ++nonce;
                    auto first = store.check_share(id, job, nonce, Bytes32{}, Algorithm::V1);
                    if (!first) {
                        if (first.error() != ShareError::JobNotFound) ++faults;
                        continue;
                    }
                    if (first->job_template->serial > current.load()) ++faults;
                    auto again = store.check_share(id, job, nonce, Bytes32{}, std::nullopt);
                    if (again || (again.error() != ShareError::DuplicateShare && again.error() != ShareError::JobNotFound))
                        ++faults;
                }
                // Another session's id is never ours to use.
                auto foreign = store.check_share(fmt::format("{:08x}{:08x}", thread + 1, life), own.back(), ++nonce,
                                                 Bytes32{}, std::nullopt);
                if (foreign || (foreign.error() != ShareError::InvalidJobId && foreign.error() != ShareError::JobNotFound))
                    ++faults;
            }
            await_retirement_since(born_at);
            store.remove_session_jobs(id);
            for (const std::string& job : own) {
                auto gone = store.check_share(id, job, ++nonce, Bytes32{}, std::nullopt);
                if (gone || gone.error() != ShareError::JobNotFound) ++faults;
            }
        }
    };

    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < SESSION_THREADS; ++t) threads.emplace_back(session_thread, t);
    // The template task: new work and a retirement whenever a session has started since
    // the last one, until the sessions are over.
    std::thread template_task([&] {
        for (std::uint64_t serial = 2;; ++serial) {
            {
                std::unique_lock lock(pace_mutex);
                paced.wait(lock, [&] { return waiting > 0 || sessions_over; });
                if (waiting == 0) return;
                waiting = 0;
            }
            store.retire_jobs(serial);
            {
                std::lock_guard lock(pace_mutex);
                current.store(serial);
            }
            paced.notify_all();
            if (!store.read([](const JobStore::State& state) { return keeps_invariants(state, 24, 3); })) ++faults;
        }
    });
    for (auto& thread : threads) thread.join();
    {
        std::lock_guard lock(pace_mutex);
        sessions_over = true;
    }
    paced.notify_all();
    template_task.join();

    EXPECT_EQ(faults.load(), 0);
    store.read([&](const JobStore::State& state) {
        EXPECT_TRUE(state.jobs.empty()) << "every session left";
        EXPECT_TRUE(state.sessions.empty()) << "every session left";
        EXPECT_EQ(state.counter, SESSION_THREADS * LIVES * CUTS_PER_LIFE);
        EXPECT_EQ(state.min_serial, current.load());
        return true;
    });

    // After it all the store still takes and keeps jobs by its rules.
    for (int i = 0; i < 40; ++i) store.insert_job(fmt::format("s{}", i % 10), templates.back(), HeaderBlob{});
    store.read([](const JobStore::State& state) {
        EXPECT_EQ(state.jobs.size(), 24u);
        EXPECT_TRUE(keeps_invariants(state, 24, 3));
        return true;
    });
}

}  // namespace
}  // namespace qb
