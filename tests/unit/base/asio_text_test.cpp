/*
 * Checks how Asio values become text: endpoints are formatted through fmt with IPv6 addresses
 * bracketed before the port, and Boost error codes become IoError values.
 */
#include "base/asio_text.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace qb {
namespace {

namespace ip = boost::asio::ip;

TEST(AsioText, EndpointsShowTheirAddressAndPort) {
    EXPECT_EQ(fmt::format("{}", ip::tcp::endpoint(ip::make_address("127.0.0.1"), 3333)), "127.0.0.1:3333");
    EXPECT_EQ(fmt::format("{}", ip::tcp::endpoint(ip::make_address("::1"), 18732)), "[::1]:18732");
    EXPECT_EQ(fmt::format("{}", ip::tcp::endpoint(ip::make_address("::ffff:127.0.0.1"), 1)), "[::ffff:127.0.0.1]:1");
}

TEST(AsioText, SystemErrorsKeepTheirNumber) {
    const IoError refused = io_error(boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
    // A system-category code equals the IoError built from the same errno.
    EXPECT_EQ(refused, IoError::from_errno(ECONNREFUSED));
    EXPECT_EQ(refused.text(), "Connection refused (os error 111)");
    // End of stream is no system error, so it carries no number, and its text is Boost's own
    // message.
    const IoError eof = io_error(boost::asio::error::eof);
    EXPECT_EQ(eof.os_error, std::nullopt);
    EXPECT_EQ(eof.text(), boost::system::error_code(boost::asio::error::eof).message());
}

}  // namespace
}  // namespace qb
