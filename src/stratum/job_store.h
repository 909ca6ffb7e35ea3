// Every recent job that a session was given, so that a share can be traced to its job,
// owner and template, and a nonce is counted once per job.
//
// One store serves the whole bridge behind one mutex: each operation takes it for its
// own run only, so no caller can hold it across a wait. Every session cuts a job from
// every template, so no operation may walk the whole store: jobs are kept by number and
// each session's jobs are indexed apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/u256.h"
#include "job/algorithm.h"
#include "job/header.h"
#include "job/job_template.h"
#include "stratum/poison_mutex.h"
#include "stratum/random.h"

namespace qb {

inline constexpr std::size_t DEFAULT_MAX_NONCES = 100000;
inline constexpr std::string_view JOB_STORE_POISONED = "job store lock is never poisoned";

struct ShareError {
    enum Kind : std::uint8_t {
        InvalidJobId,
        JobNotFound,
        DuplicateShare,
        LowDifficulty,
        InvalidShare,
        TooManyShares,
        WrongAlgorithm,
    };
    Kind kind;
    constexpr ShareError(Kind k) : kind(k) {}
    // Both the reply's message and the log field `error`.
    std::string text() const;
    bool operator==(const ShareError&) const = default;
};

struct JobEntry {
    std::string job_id;
    std::string session_id;
    SharedJobTemplate job_template;
    std::unordered_set<std::uint32_t, NonceHash> nonces;
    HeaderBlob blob;  // as sent, nonce slot zero
};

// What the proof-of-work step needs of a share that passed the cheap checks.
struct CheckedShare {
    SharedJobTemplate job_template;
    Bytes32 result{};  // as the miner sent it
    HeaderBlob header;  // the job's blob with the share's nonce
};

struct JobQuota {
    std::size_t total;
    std::size_t per;
    bool operator==(const JobQuota&) const = default;
};

// Room for every allowed connection: total is never below keep_jobs.
JobQuota jobs_per_connection(std::size_t keep_jobs, std::size_t max_connections);

class JobStore {
public:
    // One session's list of its jobs, the index that eviction and a session's end go by.
    // Only a session with a live job has one, and it keeps at most twice the places it
    // needs, so a session that lives long costs no more than one that has just come.
    struct SessionIndex {
        std::string session_id;
        std::size_t live = 0;  // the live jobs it names
        std::size_t held = 0;  // the places it keeps, those of jobs already gone among them
        bool operator==(const SessionIndex&) const = default;
    };

    // What the store holds, as `read` shows it.
    struct State {
        std::deque<JobEntry> jobs;  // oldest first; ids increase towards the back
        std::vector<SessionIndex> sessions;  // by session id
        std::size_t max_total = 1;
        std::size_t max_per_session = 1;
        std::size_t max_nonces = DEFAULT_MAX_NONCES;
        std::uint64_t min_serial = 0;
        std::uint64_t counter = 0;
    };

    // An empty store; limits of 0 are raised to 1.
    JobStore(std::size_t total, std::size_t per);
    ~JobStore();
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    // The most nonces one job records; 0 is raised to 1.
    void set_max_nonces(std::size_t max_nonces_per_job);

    // Records a new job and gives its id; evicts the session's oldest job past its quota,
    // then the oldest jobs of all past the total.
    std::string insert_job(std::string_view session_id, SharedJobTemplate job_template, const HeaderBlob& blob);

    // The cheap tests before any proof of work; on success the nonce is recorded.
    std::expected<CheckedShare, ShareError> check_share(std::string_view session_id, std::string_view job_id,
                                                        std::uint32_t nonce, const Bytes32& result,
                                                        std::optional<Algorithm> algorithm);

    // Jobs of templates below `serial` stop taking shares and are dropped.
    void retire_jobs(std::uint64_t serial);

    void remove_session_jobs(std::string_view session_id);

    // Runs `reader` under the lock on a copy of the state, the live jobs in order; for
    // tests and diagnostics, as the copy costs a walk of the whole store.
    template <typename Reader>
    auto read(Reader&& reader) const {
        auto contents = contents_.lock();
        const State state = snapshot(**contents);
        return std::forward<Reader>(reader)(state);
    }

private:
    // The jobs with their indexes; only the store's own code sees inside.
    struct Contents;
    static State snapshot(const Contents& contents);

    // Every operation takes this lock; one that a holder left by an exception throws
    // PoisonedLock ("job store lock is never poisoned") at every later taker.
    mutable PoisonMutex<std::unique_ptr<Contents>> contents_;
};

using SharedJobStore = std::shared_ptr<JobStore>;

}  // namespace qb

template <>
struct fmt::formatter<qb::ShareError> : fmt::formatter<std::string_view> {
    auto format(const qb::ShareError& error, format_context& ctx) const {
        return formatter<std::string_view>::format(error.text(), ctx);
    }
};
