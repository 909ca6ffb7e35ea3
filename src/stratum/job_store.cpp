#include "stratum/job_store.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include <boost/container/small_vector.hpp>
#include <boost/container/string.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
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

namespace {

// A session id without a heap block of its own for ids of up to 22 characters, the 16 of
// the bridge's among them: a lookup or a check compares it where it lies.
using SessionKey = boost::container::string;

std::string_view view(const SessionKey& id) { return {id.data(), id.size()}; }

struct Job {
    SessionKey session_id;
    SharedJobTemplate job_template;
    std::unordered_set<std::uint32_t, NonceHash> nonces;
    HeaderBlob blob;  // as sent, nonce slot zero
};

// Live jobs by number (the counter value their id spells): key order is arrival order, so
// the front is the oldest job of all.
using Jobs = std::map<std::uint64_t, Job>;

// One session's live jobs, oldest first. The oldest leaves by moving a mark; the vector
// drops what lies before the mark once that is half of it.
class SessionJobs {
public:
    std::size_t size() const { return jobs_.size() - first_; }
    std::size_t held() const { return jobs_.size(); }
    bool empty() const { return size() == 0; }
    auto begin() const { return jobs_.begin() + static_cast<std::ptrdiff_t>(first_); }
    auto end() const { return jobs_.end(); }

    void push(Jobs::iterator job) { jobs_.push_back(job); }

    Jobs::iterator pop_oldest() {
        const Jobs::iterator oldest = jobs_[first_++];
        if (2 * first_ >= jobs_.size()) {
            jobs_.erase(jobs_.begin(), begin());
            first_ = 0;
        }
        return oldest;
    }

    // Forgets the jobs that `gone` picks; the others keep their order.
    template <typename Gone>
    void forget_if(Gone gone) {
        jobs_.erase(jobs_.begin(), begin());
        first_ = 0;
        jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), gone), jobs_.end());
    }

private:
    // Room for two without an allocation: the quota that `run` gives most stores.
    boost::container::small_vector<Jobs::iterator, 2> jobs_;
    std::size_t first_ = 0;
};

// Session ids are the bridge's own random draws, so plain hashing will do.
struct SessionIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    std::size_t operator()(const SessionKey& id) const { return (*this)(view(id)); }
};

struct SessionIdEqual {
    using is_transparent = void;
    static std::string_view as_view(std::string_view id) { return id; }
    static std::string_view as_view(const SessionKey& id) { return view(id); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        return as_view(a) == as_view(b);
    }
};

}  // namespace

struct JobStore::Contents {
    Jobs jobs;
    // Only sessions that hold a live job.
    boost::unordered_flat_map<SessionKey, SessionJobs, SessionIdHash, SessionIdEqual> sessions;
    std::size_t max_total = 1;
    std::size_t max_per_session = 1;
    std::size_t max_nonces = DEFAULT_MAX_NONCES;
    std::uint64_t min_serial = 0;
    std::uint64_t counter = 0;
};

JobStore::JobStore(std::size_t total, std::size_t per)
    : contents_(std::string(JOB_STORE_POISONED), std::make_unique<Contents>(Contents{
                                                     .jobs = {},
                                                     .sessions = {},
                                                     .max_total = std::max<std::size_t>(total, 1),
                                                     .max_per_session = std::max<std::size_t>(per, 1),
                                                     .max_nonces = DEFAULT_MAX_NONCES,
                                                     .min_serial = 0,
                                                     .counter = 0,
                                                 })) {}

JobStore::~JobStore() = default;

void JobStore::set_max_nonces(std::size_t max_nonces_per_job) {
    (*contents_.lock())->max_nonces = std::max<std::size_t>(max_nonces_per_job, 1);
}

std::string JobStore::insert_job(std::string_view session_id, SharedJobTemplate job_template,
                                 const HeaderBlob& blob) {
    // Every session cuts a job at each new template, all under the one lock: the new entry
    // is built before it and what leaves is freed after it, so the lock covers only the
    // index work.
    Jobs built;
    Jobs::node_type entry = built.extract(built.emplace(0, Job{
                                                               .session_id = SessionKey(session_id.data(), session_id.size()),
                                                               .job_template = std::move(job_template),
                                                               .nonces = {},
                                                               .blob = blob,
                                                           })
                                              .first);
    boost::container::small_vector<Jobs::node_type, 2> evicted;
    std::uint64_t number = 0;
    {
        const auto guard = contents_.lock();
        Contents& store = **guard;
        store.counter += 1;
        number = store.counter;

        auto session = store.sessions.find(session_id);
        if (session == store.sessions.end())
            session = store.sessions.emplace(SessionKey(session_id.data(), session_id.size()), SessionJobs{}).first;
        if (session->second.size() >= store.max_per_session)
            evicted.push_back(store.jobs.extract(session->second.pop_oldest()));

        entry.key() = number;
        const auto job = store.jobs.insert(store.jobs.end(), std::move(entry));
        session->second.push(job);

        while (store.jobs.size() > store.max_total) {
            // The oldest job of all is also the oldest of its session.
            const auto oldest = store.jobs.begin();
            const auto owner = store.sessions.find(oldest->second.session_id);
            owner->second.pop_oldest();
            if (owner->second.empty()) store.sessions.erase(owner);
            evicted.push_back(store.jobs.extract(oldest));
        }
    }
    return fmt::format("{:016x}", number);
}

namespace {

// The number that an id spells when it has the one form the store issues: exactly 16
// lower-case hex digits, 1 to counter. No other text can name a live job.
std::optional<std::uint64_t> issued_job_number(std::string_view job_id, std::uint64_t counter) {
    if (job_id.size() != 16) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : job_id) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return std::nullopt;
        value = (value << 4) | digit;
    }
    if (value < 1 || value > counter) return std::nullopt;
    return value;
}

}  // namespace

std::expected<CheckedShare, ShareError> JobStore::check_share(std::string_view session_id, std::string_view job_id,
                                                              std::uint32_t nonce, const Bytes32& result,
                                                              std::optional<Algorithm> algorithm) {
    const auto guard = contents_.lock();
    Contents& store = **guard;
    const auto number = issued_job_number(job_id, store.counter);
    if (!number) return std::unexpected(ShareError::InvalidJobId);
    const auto found = store.jobs.find(*number);
    if (found == store.jobs.end()) return std::unexpected(ShareError::JobNotFound);
    Job& job = found->second;
    if (view(job.session_id) != session_id) return std::unexpected(ShareError::InvalidJobId);
    if (job.job_template->serial < store.min_serial) return std::unexpected(ShareError::JobNotFound);
    if (algorithm && *algorithm != job.job_template->algorithm) return std::unexpected(ShareError::WrongAlgorithm);
    if (!meets_target(result, job.job_template->share_target)) return std::unexpected(ShareError::LowDifficulty);
    if (job.nonces.contains(nonce)) return std::unexpected(ShareError::DuplicateShare);
    if (job.nonces.size() >= store.max_nonces) return std::unexpected(ShareError::TooManyShares);

    // Recorded before the proof of work, so a share that later fails it cannot be retried.
    job.nonces.insert(nonce);
    CheckedShare checked{.job_template = job.job_template, .result = result, .header = job.blob};
    checked.header.set_nonce(nonce);
    return checked;
}

void JobStore::retire_jobs(std::uint64_t serial) {
    const auto guard = contents_.lock();
    Contents& store = **guard;
    store.min_serial = serial;
    const auto retired = [serial](Jobs::iterator job) { return job->second.job_template->serial < serial; };
    boost::unordered::erase_if(store.sessions, [&](auto& session) {
        session.second.forget_if(retired);
        return session.second.empty();
    });
    std::erase_if(store.jobs, [serial](const Jobs::value_type& job) { return job.second.job_template->serial < serial; });
}

void JobStore::remove_session_jobs(std::string_view session_id) {
    const auto guard = contents_.lock();
    Contents& store = **guard;
    const auto session = store.sessions.find(session_id);
    if (session == store.sessions.end()) return;
    for (const Jobs::iterator job : session->second) store.jobs.erase(job);
    store.sessions.erase(session);
}

JobStore::State JobStore::snapshot(const Contents& contents) {
    State state{.jobs = {},
                .sessions = {},
                .max_total = contents.max_total,
                .max_per_session = contents.max_per_session,
                .max_nonces = contents.max_nonces,
                .min_serial = contents.min_serial,
                .counter = contents.counter};
    for (const auto& [number, job] : contents.jobs)
        state.jobs.push_back(JobEntry{.job_id = fmt::format("{:016x}", number),
                                      .session_id = std::string(view(job.session_id)),
                                      .job_template = job.job_template,
                                      .nonces = job.nonces,
                                      .blob = job.blob});
    for (const auto& [id, session] : contents.sessions)
        state.sessions.push_back(
            SessionIndex{.session_id = std::string(view(id)), .live = session.size(), .held = session.held()});
    std::ranges::sort(state.sessions, {}, &SessionIndex::session_id);
    return state;
}

}  // namespace qb
