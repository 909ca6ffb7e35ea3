/*
 * Maps a template's optional algo string to an Algorithm and tells the operator about it.
 * template_algorithm treats a missing field as V1 and returns any other unrecognised name as an
 * error. note_algorithm calls it and stays silent on an error. It warns about a missing field, and
 * otherwise logs the first algorithm it sees or a change from `previous`.
 */
#include "job/algorithm.h"

#include "log/log.h"

namespace qb {

std::expected<Algorithm, UnknownAlgorithm> template_algorithm(const BlockTemplate& block_template) {
    if (!block_template.algo) return Algorithm::V1;
    if (auto known = algorithm_from_name(*block_template.algo)) return *known;
    return std::unexpected(UnknownAlgorithm{*block_template.algo});
}

void note_algorithm(const BlockTemplate& block_template, std::optional<Algorithm> previous) {
    auto algorithm = template_algorithm(block_template);
    if (!algorithm) return;  // validation reports it
    const std::uint32_t height = block_template.height;
    if (!block_template.algo) {
        // The warning appears only when `previous` is empty or V2. The first algo-less template
        // warns; the next one, passed V1, is silent. A template that named "rx/quorlan" also
        // leaves V1 as `previous`, so a later algo-less template after it does not warn.
        if (previous == Algorithm::V1) return;
        LOG_WARN(log::MAIN,
                 "the node's template has no algo field, so the node predates NU2: serving "
                 "rx/quorlan. Update quorland before NU2, or it stops following the network there",
                 log::display("height", height));
        return;
    }
    // The first template with an explicit algo logs at info. After that, only a different
    // algorithm logs, and a repeat of the same one is silent.
    if (!previous) {
        LOG_INFO(log::MAIN, "proof-of-work algorithm", log::display("height", height),
                 log::display("algorithm", *algorithm));
    } else if (*previous != *algorithm) {
        LOG_INFO(log::MAIN,
                 fmt::format("the node's proof-of-work algorithm changed: new jobs are {}", *algorithm),
                 log::display("height", height), log::display("algorithm", *algorithm));
    }
}

}  // namespace qb
