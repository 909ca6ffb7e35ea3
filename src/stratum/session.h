// One connection's stratum state, with the "login" and "keepalived" handlers and the
// cutting of the session's own jobs from a job template.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "job/algorithm.h"
#include "job/job_template.h"
#include "job/template_error.h"
#include "stratum/job_store.h"
#include "stratum/messages.h"
#include "stratum/peer_table.h"
#include "stratum/random.h"

namespace qb {

// Owned by its connection task alone, so it needs no lock.
struct Session {
    std::string id;     // 16 lower-case hex digits; the owner key of its jobs
    std::string miner;  // the log label, empty before a login
    std::optional<JobParams> job;  // the last job cut; present once logged in
    std::optional<std::vector<std::string>> algos;  // as listed at the last login
    std::uint32_t tag = 0;      // bytes 112..115 of every blob of the session
    std::uint32_t counter = 0;  // jobs cut; the first job carries 1
    std::uint32_t bad_shares = 0;
    IpAddress peer = boost::asio::ip::make_address_v4("127.0.0.1");
    bool logged_in = false;
    bool closing = false;
    std::optional<Algorithm> warned_algo;  // last algorithm the "did not list" warning named
    RandomPool random;  // the fresh bytes of each job
};

// A fresh session whose id and tag come from 12 system-random bytes.
Session new_session();

// The reply bytes, or the writer's error (the caller logs it and sends nothing).
std::expected<std::string, WriteError> handle_login(const Request& request, Session& session,
                                                    const SharedJobStore& job_store, TemplateReceiver& templates);

std::expected<std::string, WriteError> handle_keepalived(const nlohmann::json& id, const nlohmann::json& params,
                                                         Session& session);

// Cuts a job from `job_template` with the session's tag, next counter and 20 fresh random
// bytes, and records it in the store. On failure only the counter has moved on.
std::expected<JobParams, TemplateError> make_job(Session& session, const SharedJobTemplate& job_template,
                                                 const SharedJobStore& job_store);

// The `listed` log form of an algorithm list: ["a", "b"] with quotes, reverse solidi and
// unprintable characters escaped.
std::string listed_algorithms(const std::vector<std::string>& names);

}  // namespace qb
