// Asio's errors and endpoints in the bridge's terms: an error code as an IoError, and a
// TCP endpoint as "127.0.0.1:3333" or "[::1]:3333".
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "base/io_error.h"

namespace qb {

// A system error keeps its number (so its text is the system's); any other keeps Asio's text.
IoError io_error(const boost::system::error_code& error);

}  // namespace qb

template <>
struct fmt::formatter<boost::asio::ip::tcp::endpoint> : fmt::formatter<std::string_view> {
    auto format(const boost::asio::ip::tcp::endpoint& endpoint, format_context& ctx) const {
        const boost::asio::ip::address address = endpoint.address();
        const std::string text = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                                                 : fmt::format("{}:{}", address.to_string(), endpoint.port());
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
