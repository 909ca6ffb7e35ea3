/*
 * Turns each kind of Error into one message for the user: std::visit picks the Visitor overload
 * for the held alternative, wrapped errors pass on their own text, and the rest state what went
 * wrong and the next step to take. An alternative added to the variant needs a matching overload
 * here, or the visit does not compile.
 */
#include "bridge/error.h"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

namespace qb {

std::string Error::text() const {
    struct Visitor {
        std::string operator()(const Config& e) const { return e.error.text(); }
        std::string operator()(const Node& e) const { return e.error.text(); }
        std::string operator()(const Template& e) const {
            return fmt::format(
                "dizovero's block template can't be used: {}. Check that quorland and "
                "quorlan-bridge are the same release",
                e.error.text());
        }
        // The configured network appears twice: as what the config claims, and as the network the
        // node should be on.
        std::string operator()(const NetworkMismatch& e) const {
            return fmt::format(
                "node.network in the bridge config says {}, but quorland is on {}: remove "
                "node.network from the bridge config, or point node.rpc_url at a {} node",
                e.configured, e.node, e.configured);
        }
        // The carried text comes first and the retry hint follows it.
        std::string operator()(const NotReady& e) const {
            return fmt::format("{}. Wait, then run --check-template again.", e.text);
        }
        // Address, then the system's text, then advice chosen from the error number.
        std::string operator()(const Listen& e) const {
            return fmt::format("could not listen for miners on {}: {}. {}", e.listen_addr, e.error.text(),
                               listen_advice(e));
        }
        // Whatever is using the address is the one cause that stopping something mends.
        static std::string_view listen_advice(const Listen& e) {
            // The checks run in order and fall through to a generic hint for any other number; an
            // empty os_error matches none of them.
            if (e.error.os_error == EADDRINUSE)
                return "Stop whatever is using it (another quorlan-bridge?), or set listen_addr under "
                       "[stratum] in the bridge config";
            // EACCES is put down to the privileged port only for ports below 1024; EACCES on a
            // higher port gets the generic hint.
            if (e.error.os_error == EACCES && e.listen_addr.port < 1024)
                return "A port below 1024 needs the right to bind it (CAP_NET_BIND_SERVICE): set "
                       "listen_addr under [stratum] in the bridge config to a port from 1024 up";
            if (e.error.os_error == EMFILE || e.error.os_error == ENFILE) return RAISE_OPEN_FILES_LIMIT;
            if (e.error.os_error == EADDRNOTAVAIL)
                return "Set listen_addr under [stratum] in the bridge config to an address of this machine";
            return "Check listen_addr under [stratum] in the bridge config";
        }
        std::string operator()(const ProposalRejected& e) const {
            return fmt::format(
                "the node rejected the proposed block: {}. Check that quorland and quorlan-bridge "
                "are the same release",
                e.reason);
        }
        std::string operator()(const SeedHeight& e) const {
            return fmt::format(
                "the node says the RandomX key for block {} is the block at height {}, but "
                "specification section 5.4.2 says {}. Check that quorland and quorlan-bridge are "
                "the same release",
                e.height, e.node_seed_height, e.rule_seed_height);
        }
        // Both keys arrive already as hex text and are printed as given.
        std::string operator()(const SeedHash& e) const {
            return fmt::format(
                "the node's RandomX key for seed height {} is {}, but the block at that height "
                "hashes to {}. Check that quorland and quorlan-bridge are the same release",
                e.seed_height, e.node_key, e.chain_key);
        }
        // It carries no data, so the message is fixed.
        std::string operator()(const TemplateTaskStopped&) const {
            return "the template task stopped, so there is no new work to serve. Restart the bridge";
        }
        // Height and transaction count identify which template was dropped.
        std::string operator()(const WorkWithoutMemory& e) const {
            return fmt::format(
                "the bridge could not set aside memory to make work of the node's template at height {} "
                "with {} transactions",
                e.height, e.transactions);
        }
        std::string operator()(const Pow& e) const { return e.error.text(); }
        std::string operator()(const Io& e) const { return e.error.text(); }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace qb
