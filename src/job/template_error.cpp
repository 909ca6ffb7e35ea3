/*
 * Turns each TemplateError variant into one line of text for logs and error reports.
 */
#include "job/template_error.h"

#include <fmt/format.h>

namespace qb {

std::string TemplateError::text() const {
    struct Visitor {
        std::string operator()(const MerkleRoot& e) const {
            return fmt::format("the template's merkle root {} is not the root {} of its own transaction hashes",
                               e.template_root, e.computed_root);
        }
        std::string operator()(const Target& e) const {
            return fmt::format("the template's target {:#x} is not nBits {}, which expands to {:#x}",
                               e.template_target, bits_hex(e.bits), e.expansion);
        }
        std::string operator()(const Bits& e) const {
            return fmt::format("the template's nBits is invalid: {}", e.error.text());
        }
        std::string operator()(const TimeRange& e) const {
            return fmt::format("the template's mintime {} is after its maxtime {}", e.mintime, e.maxtime);
        }
        std::string operator()(const NonceSlot& e) const {
            // The byte range is fixed text, not taken from the error value; only the four bytes
            // vary.
            return fmt::format("job blob bytes {}..{} are {}, which must be zero", 108, 112, e.bytes_hex);
        }
        std::string operator()(const Algo& e) const {
            // Shown when template_algorithm rejected the node's algo text.
            return fmt::format("the template's algo {} is not rx/quorlan or rx/quorlan2: update the bridge",
                               e.algo);
        }
        std::string operator()(const TooLarge& e) const {
            return fmt::format("the assembled block is {} bytes, over the template's limit of {}",
                               e.block_size, e.sizelimit);
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace qb
