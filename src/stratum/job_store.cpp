#include "stratum/job_store.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "job/target.h"

namespace qb {

std::string ShareError::text() const {
    switch (kind) {
        case InvalidJobId: return "Invalid job id";
        case JobNotFound: return "Job not found";
        case DuplicateShare: return "Duplicate share";
        case LowDifficulty: return "Low difficulty share";
        case InvalidShare: return "Invalid share";
        case TooManyShares: return "Too many shares for this job";
        case WrongAlgorithm: return "Wrong algorithm";
    }
    return "Invalid share";
}

JobQuota jobs_per_connection(std::size_t keep_jobs, std::size_t max_connections) {
    const std::size_t conns = std::max<std::size_t>(max_connections, 1);
    const std::size_t per = std::max<std::size_t>(keep_jobs / conns, 2);
    const std::size_t room = conns > std::numeric_limits<std::size_t>::max() / per
                                 ? std::numeric_limits<std::size_t>::max()
                                 : conns * per;
    return JobQuota{.total = std::max(room, keep_jobs), .per = per};
}

JobStore::JobStore(std::size_t total, std::size_t per)
    : state_(std::string(JOB_STORE_POISONED),
             State{.jobs = {},
                   .max_total = std::max<std::size_t>(total, 1),
                   .max_per_session = std::max<std::size_t>(per, 1),
                   .max_nonces = DEFAULT_MAX_NONCES,
                   .min_serial = 0,
                   .counter = 0}) {}

void JobStore::set_max_nonces(std::size_t max_nonces_per_job) {
    state_.lock()->max_nonces = std::max<std::size_t>(max_nonces_per_job, 1);
}

std::string JobStore::insert_job(std::string_view session_id, SharedJobTemplate job_template,
                                 const HeaderBlob& blob) {
    auto store = state_.lock();
    store->counter += 1;
    std::string job_id = fmt::format("{:016x}", store->counter);

    const auto own = [&](const JobEntry& job) { return job.session_id == session_id; };
    if (static_cast<std::size_t>(std::count_if(store->jobs.begin(), store->jobs.end(), own)) >=
        store->max_per_session)
        store->jobs.erase(std::find_if(store->jobs.begin(), store->jobs.end(), own));

    store->jobs.push_back(JobEntry{
        .job_id = job_id,
        .session_id = std::string(session_id),
        .job_template = std::move(job_template),
        .nonces = {},
        .blob = blob,
    });
    while (store->jobs.size() > store->max_total) store->jobs.pop_front();
    return job_id;
}

namespace {

// Exactly 16 lower-case hex digits spelling an id that was issued (1 to counter).
bool well_formed_job_id(std::string_view job_id, std::uint64_t counter) {
    if (job_id.size() != 16) return false;
    std::uint64_t value = 0;
    for (char c : job_id) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        value = (value << 4) | digit;
    }
    return value >= 1 && value <= counter;
}

}  // namespace

std::expected<CheckedShare, ShareError> JobStore::check_share(std::string_view session_id, std::string_view job_id,
                                                              std::uint32_t nonce, const Bytes32& result,
                                                              std::optional<Algorithm> algorithm) {
    auto store = state_.lock();
    const bool well_formed = well_formed_job_id(job_id, store->counter);
    const auto found = std::find_if(store->jobs.begin(), store->jobs.end(),
                                    [&](const JobEntry& job) { return job.job_id == job_id; });
    if (found == store->jobs.end())
        return std::unexpected(well_formed ? ShareError::JobNotFound : ShareError::InvalidJobId);
    JobEntry& job = *found;
    if (job.session_id != session_id) return std::unexpected(ShareError::InvalidJobId);
    if (job.job_template->serial < store->min_serial) return std::unexpected(ShareError::JobNotFound);
    if (algorithm && *algorithm != job.job_template->algorithm) return std::unexpected(ShareError::WrongAlgorithm);
    if (!meets_target(result, job.job_template->share_target)) return std::unexpected(ShareError::LowDifficulty);
    if (job.nonces.contains(nonce)) return std::unexpected(ShareError::DuplicateShare);
    if (job.nonces.size() >= store->max_nonces) return std::unexpected(ShareError::TooManyShares);

    // Recorded before the proof of work, so a share that later fails it cannot be retried.
    job.nonces.insert(nonce);
    CheckedShare checked{.job_template = job.job_template, .result = result, .header = job.blob};
    checked.header.set_nonce(nonce);
    return checked;
}

void JobStore::retire_jobs(std::uint64_t serial) {
    auto store = state_.lock();
    store->min_serial = serial;
    std::erase_if(store->jobs, [&](const JobEntry& job) { return job.job_template->serial < serial; });
}

void JobStore::remove_session_jobs(std::string_view session_id) {
    auto store = state_.lock();
    std::erase_if(store->jobs, [&](const JobEntry& job) { return job.session_id == session_id; });
}

}  // namespace qb
