// How long the node's answers usually are, for the memory kept from one answer to the
// next. Reading a full block's template into memory already touched is much cheaper than
// into fresh pages, so that memory is kept; but one outsized answer must not keep its
// memory for good.
#pragma once

#include <array>
#include <cstddef>

namespace qb {

class UsualAnswerSize {
public:
    // How many of the latest answers are remembered: enough that templates swinging
    // between large and small, as a chain's do around each block, have several large ones
    // among them, so that the usual answer is a large one and the swings free nothing.
    static constexpr std::size_t RECENT = 32;

    void note(std::size_t bytes) {
        recent_[next_] = bytes;
        next_ = (next_ + 1) % RECENT;
        seen_ = std::min(seen_ + 1, RECENT);
    }

    // The second longest of the latest answers (the only one, after one): a single answer
    // far longer than the rest does not set it, two of them do, so that answers that grow
    // for good are soon usual.
    std::size_t usual() const {
        std::size_t longest = 0;
        std::size_t second = 0;
        for (std::size_t i = 0; i < seen_; ++i) {
            if (recent_[i] > longest) {
                second = longest;
                longest = recent_[i];
            } else if (recent_[i] > second) {
                second = recent_[i];
            }
        }
        return seen_ == 1 ? longest : second;
    }

    // Room for the next answer: half as much again as the usual one, so that a template a
    // few transactions longer than the last takes no fresh memory.
    std::size_t room() const {
        const std::size_t bytes = usual();
        return bytes + bytes / 2;
    }

    // Whether memory of `capacity` is far more than the usual answers need: then it is
    // given back. Below MIN_KEPT it is never worth it.
    bool too_much(std::size_t capacity) const { return capacity > MIN_KEPT && capacity > 2 * room(); }

    static constexpr std::size_t MIN_KEPT = 1 << 20;

private:
    std::array<std::size_t, RECENT> recent_{};
    std::size_t next_ = 0;
    std::size_t seen_ = 0;
};

}  // namespace qb
