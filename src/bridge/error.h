// The one error that ends run or the template check, or makes a template cycle unusable.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/io_error.h"
#include "config/config.h"
#include "config/network.h"
#include "job/template_error.h"
#include "node/node_error.h"
#include "pow/pow_error.h"

namespace qb {

class Error {
public:
    struct Config {
        ConfigError error;
    };
    struct Node {
        NodeError error;
    };
    struct Template {
        TemplateError error;
    };
    struct NetworkMismatch {
        Network configured;
        Network node;
    };
    struct NotReady {
        std::string text;
    };
    struct Listen {
        SocketAddress listen_addr;
        IoError error;
    };
    struct ProposalRejected {
        std::string reason;
    };
    struct SeedHeight {
        std::uint32_t height;
        std::uint32_t node_seed_height;
        std::uint32_t rule_seed_height;
    };
    // Both keys as 64 hex digits.
    struct SeedHash {
        std::uint32_t seed_height;
        std::string node_key;
        std::string chain_key;
    };
    struct TemplateTaskStopped {};
    struct Pow {
        PowError error;
    };
    struct Io {
        IoError error;
    };

    using Variant = std::variant<Config, Node, Template, NetworkMismatch, NotReady, Listen,
                                 ProposalRejected, SeedHeight, SeedHash, TemplateTaskStopped,
                                 Pow, Io>;

    Error(Config v) : value(std::move(v)) {}
    Error(Node v) : value(std::move(v)) {}
    Error(Template v) : value(std::move(v)) {}
    Error(NetworkMismatch v) : value(v) {}
    Error(NotReady v) : value(std::move(v)) {}
    Error(Listen v) : value(std::move(v)) {}
    Error(ProposalRejected v) : value(std::move(v)) {}
    Error(SeedHeight v) : value(v) {}
    Error(SeedHash v) : value(std::move(v)) {}
    Error(TemplateTaskStopped v) : value(v) {}
    Error(Pow v) : value(std::move(v)) {}
    Error(Io v) : value(std::move(v)) {}

    // The wrapped errors convert to the variant that carries them.
    Error(ConfigError e) : value(Config{std::move(e)}) {}
    Error(NodeError e) : value(Node{std::move(e)}) {}
    Error(TemplateError e) : value(Template{std::move(e)}) {}
    Error(PowError e) : value(Pow{std::move(e)}) {}

    template <typename V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <typename V>
    const V* as() const { return std::get_if<V>(&value); }

    std::string text() const;

    Variant value;
};

inline std::string fmt_error(const Error& error) { return error.text(); }

}  // namespace qb
