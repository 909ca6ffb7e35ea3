// The template check's tail: one line on standard output and the status that tells the
// outcome apart.
#include <gtest/gtest.h>

#include "bridge/template_check.h"

namespace qb {
namespace {

// The status tells the outcomes apart: 0 on success, 3 when not ready (either the bridge's
// NotReady or the node's), 4 when the node is unreachable, and 1 for every other error here,
// including a failed request and a long-poll timeout. Each call prints exactly one line to
// standard output.
TEST(CheckExitStatus, PrintsOneLineAndPicksTheStatus) {
    const std::pair<std::expected<void, Error>, int> cases[] = {
        {{}, 0},
        {std::unexpected(Error(Error::NotReady{"Node is still syncing: height 1 / 2 (50%)"})), 3},
        {std::unexpected(Error(NodeError(NodeError::NotReady{"state is empty"}))), 3},
        {std::unexpected(Error(NodeError(NodeError::Unreachable{"http://127.0.0.1:1", "Connection refused (os error 111)"}))),
         4},
        {std::unexpected(Error(NodeError(NodeError::RequestFailed{"x", "relative URL without a base"}))), 1},
        {std::unexpected(Error(NodeError(NodeError::LongPollTimeout{5}))), 1},
        {std::unexpected(Error(Error::NetworkMismatch{Network::Testnet, Network::Mainnet})), 1},
        {std::unexpected(Error(Error::ProposalRejected{"bad-txns"})), 1},
    };
    for (const auto& [outcome, status] : cases) {
        std::string expected_line =
            (outcome ? std::string("Node OK, template OK, ready to mine") : outcome.error().text()) + "\n";
        SCOPED_TRACE(expected_line);
        ::testing::internal::CaptureStdout();
        int got = check_exit_status(outcome);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected_line);
        EXPECT_EQ(got, status);
    }
}

// The NotReady text adds the advice to wait and run the check again after the node's message.
TEST(CheckExitStatus, NotReadyTextAsksToRunTheCheckAgain) {
    ::testing::internal::CaptureStdout();
    check_exit_status(std::unexpected(Error(Error::NotReady{"Node is still syncing: height 100 / 1000 (10%)"})));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Node is still syncing: height 100 / 1000 (10%). Wait, then run --check-template again.\n");
}

}  // namespace
}  // namespace qb
