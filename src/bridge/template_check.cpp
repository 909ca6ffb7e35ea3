/*
 * Runs the --check-template pass. It builds a node client, connects and fetches one template, then
 * validates it and builds its header with a default nonce tail. It assembles the block and submits
 * it as a proposal, stopping at the first failure with an Error. check_exit_status prints that
 * outcome as one line and maps it to an exit code, and template_check_main chains the two.
 */
#include "bridge/template_check.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/console.h"
#include "bridge/entry.h"
#include "bridge/node_connection.h"
#include "bridge/sync.h"
#include "job/algorithm.h"
#include "job/header.h"
#include "job/validate.h"
#include "log/log.h"
#include "node/node_client.h"

namespace qb {

namespace {

// The template check's own failure for a node that cannot serve a template yet: the
// sync state when the chain can be read, else the node's own words.
boost::asio::awaitable<Error> not_ready_error(std::shared_ptr<NodeClient> client,
                                              NodeError refusal) {
    // If even the chain info cannot be read, the node's refusal text becomes the message.
    auto info = co_await get_blockchain_info(client);
    if (!info) co_return Error(Error::NotReady{refusal.text()});
    // The refusal decides whether the mempool is inactive, and so whether a node near its tip
    // reads as synced.
    SyncStatus status = sync_progress(*info, is_mempool_inactive(refusal));
    co_return Error(Error::NotReady{sync_check_message(status)});
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> run_template_check(Config config) {
    auto client = new_node_client(config.node);
    if (!client) co_return std::unexpected(Error(std::move(client.error())));

    auto network = co_await connect_to_node(*client, config.node.network);
    if (!network) co_return std::unexpected(std::move(network.error()));

    // Called with no long-poll id, as the template task's first call is.
    auto fetched = co_await get_block_template(*client, std::nullopt);
    if (!fetched) {
        // A node that is still syncing is reported with its sync progress as Error::NotReady,
        // which check_exit_status maps to 3.
        if (fetched.error().is<NodeError::NotReady>())
            co_return std::unexpected(co_await not_ready_error(*client, std::move(fetched.error())));
        co_return std::unexpected(Error(std::move(fetched.error())));
    }
    const BlockTemplate& block_template = *fetched;
    LOG_INFO(log::MAIN, "fetched a template", log::display("network", *network),
             log::display("height", block_template.height),
             log::display("transactions", block_template.transactions.size()),
             log::display("previous_block", hash_hex(block_template.previousblockhash)));

    auto target = validate_template(block_template, *network);
    if (!target) co_return std::unexpected(Error(std::move(target.error())));
    LOG_INFO(log::MAIN, "the template agrees with itself", log::display("target", *target));

    note_algorithm(block_template, std::nullopt);

    auto blob = header_blob(block_template, NonceTail{});
    if (!blob) co_return std::unexpected(Error(std::move(blob.error())));
    // The checked header is what both block assembly and the block hash below use.
    auto checked = check_nonce_slot(*blob);
    if (!checked) co_return std::unexpected(Error(std::move(checked.error())));

    std::vector<std::uint8_t> block = assemble_block(*checked, block_template);
    LOG_INFO(log::MAIN, "assembled the block", log::display("bytes", block.size()),
             log::display("block", hash_hex(block_hash(*checked))));

    auto answer = co_await propose_block(*client, bytes_hex(block));
    if (!answer) co_return std::unexpected(Error(std::move(answer.error())));
    // A value in the inner optional is the node's rejection reason. An empty one means the
    // proposal was accepted.
    if (*answer) {
        LOG_ERROR(log::MAIN, "the node rejected the proposal", log::display("reason", **answer));
        co_return std::unexpected(Error(Error::ProposalRejected{**answer}));
    }
    LOG_INFO(log::MAIN, "the node accepted the proposal: the assembled block is well formed");
    co_return std::expected<void, Error>();
}

int check_exit_status(const std::expected<void, Error>& outcome) {
    // The error's text carries the node's words (a rejection reason, a chain name), which
    // must not add a line or reach the terminal as control sequences.
    write_line(stdout, outcome ? "Node OK, template OK, ready to mine" : outcome.error().text());
    if (outcome) return 0;
    const Error& error = outcome.error();
    // Not ready arrives two ways: as this check's own NotReady from not_ready_error, or wrapped in
    // Error::Node. Both give 3.
    if (error.is<Error::NotReady>()) return 3;
    if (const auto* node = error.as<Error::Node>()) {
        if (node->error.is<NodeError::NotReady>()) return 3;
        if (node->error.is<NodeError::Unreachable>()) return 4;
    }
    // Every other failure, such as a rejected proposal, a network mismatch or an invalid template,
    // gives 1.
    return 1;
}

boost::asio::awaitable<int> template_check_main(Config config) {
    auto outcome = co_await run_template_check(std::move(config));
    co_return check_exit_status(outcome);
}

}  // namespace qb
