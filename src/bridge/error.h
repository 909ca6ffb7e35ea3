// The one error that ends run or the template check, or makes a template cycle unusable.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/io_error.h"
#include "config/config.h"
#include "config/network.h"
#include "job/template_error.h"
#include "node/node_error.h"
#include "pow/pow_error.h"

namespace qb {

// What mends a descriptor refused for the limit of open files (EMFILE; ENFILE for the
// system's), said after the text that names what could not be opened.
inline constexpr std::string_view RAISE_OPEN_FILES_LIMIT =
    "Raise the limit of open files (ulimit -n, or LimitNOFILE= in a systemd unit)";

// The errors of other parts that an Error carries unchanged.
template <typename E>
concept WrappedError = std::same_as<E, ConfigError> || std::same_as<E, NodeError> ||
                       std::same_as<E, TemplateError> || std::same_as<E, PowError>;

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
    // A template read, then lost for want of memory while it was made into work.
    struct WorkWithoutMemory {
        std::uint64_t height;
        std::size_t transactions;
    };
    struct Pow {
        PowError error;
    };
    struct Io {
        IoError error;
    };

    using Variant = std::variant<Config, Node, Template, NetworkMismatch, NotReady, Listen,
                                 ProposalRejected, SeedHeight, SeedHash, TemplateTaskStopped,
                                 WorkWithoutMemory, Pow, Io>;

    // Each variant converts to an Error, and so does each wrapped error, to the variant
    // that carries it.
    template <typename V>
        requires std::constructible_from<Variant, V&&> || WrappedError<std::remove_cvref_t<V>>
    Error(V&& v) : value(wrap(std::forward<V>(v))) {}

    template <typename V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <typename V>
    const V* as() const { return std::get_if<V>(&value); }

    std::string text() const;

    Variant value;

private:
    template <typename V>
    static Variant wrap(V&& v) {
        using E = std::remove_cvref_t<V>;
        if constexpr (std::is_same_v<E, ConfigError>)
            return Config{std::forward<V>(v)};
        else if constexpr (std::is_same_v<E, NodeError>)
            return Node{std::forward<V>(v)};
        else if constexpr (std::is_same_v<E, TemplateError>)
            return Template{std::forward<V>(v)};
        else if constexpr (std::is_same_v<E, PowError>)
            return Pow{std::forward<V>(v)};
        else
            return Variant(std::forward<V>(v));
    }
};

}  // namespace qb

template <>
struct fmt::formatter<qb::Error> : fmt::formatter<std::string_view> {
    auto format(const qb::Error& error, format_context& ctx) const {
        return formatter<std::string_view>::format(error.text(), ctx);
    }
};
