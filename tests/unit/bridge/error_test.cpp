// The top-level error: every variant pinned to its text.
#include <gtest/gtest.h>

#include <cerrno>

#include "bridge/error.h"

namespace qb {
namespace {

// Each Error variant is pinned to its exact text, through both text() and the fmt formatter.
TEST(Error, Texts) {
    const std::string hash_a(64, 'a'), hash_b(64, 'b');
    // TooLarge holds the assembled size first and the limit second, as its text reads 11 bytes
    // over a limit of 10.
    const TemplateError too_large = TemplateError::TooLarge{11, 10};
    // The Node and Io rows take their expected text from the wrapped error's own text, so Error
    // must add nothing around it. The Listen rows pick their advice by errno and, for EACCES, by
    // port: port 80 gets the binding-right advice, port 1024 only the plain check. SeedHeight's
    // fields are the block height, the node's seed height and the rule's seed height. This row
    // gives equal heights, and the text is still built from them. The SeedHash row puts the node's
    // key before the block's hash.
    const std::pair<Error, std::string> cases[] = {
        {NodeError(NodeError::Unreachable{"http://127.0.0.1:8232", "Connection refused (os error 111)"}),
         NodeError(NodeError::Unreachable{"http://127.0.0.1:8232", "Connection refused (os error 111)"}).text()},
        {too_large,
         "dizovero's block template can't be used: the assembled block is 11 bytes, over the template's "
         "limit of 10. Check that quorland and quorlan-bridge are the same release"},
        {Error::NetworkMismatch{Network::Testnet, Network::Mainnet},
         "node.network in the bridge config says Testnet, but quorland is on Mainnet: remove node.network "
         "from the bridge config, or point node.rpc_url at a Testnet node"},
        {Error::NotReady{"Node is still syncing: height 1 / 2 (50%)"},
         "Node is still syncing: height 1 / 2 (50%). Wait, then run --check-template again."},
        {Error::Listen{*SocketAddress::parse("127.0.0.1:3333"), IoError::from_errno(EADDRINUSE)},
         "could not listen for miners on 127.0.0.1:3333: " + IoError::from_errno(EADDRINUSE).text() +
             ". Stop whatever is using it (another quorlan-bridge?), or set listen_addr under [stratum] in "
             "the bridge config"},
        // Only an address in use is mended by stopping what uses it.
        {Error::Listen{*SocketAddress::parse("0.0.0.0:80"), IoError::from_errno(EACCES)},
         "could not listen for miners on 0.0.0.0:80: Permission denied (os error 13). A port below 1024 "
         "needs the right to bind it (CAP_NET_BIND_SERVICE): set listen_addr under [stratum] in the bridge "
         "config to a port from 1024 up"},
        // 1024 is the first port that needs no right of its own: the refusal is another's.
        {Error::Listen{*SocketAddress::parse("0.0.0.0:1024"), IoError::from_errno(EACCES)},
         "could not listen for miners on 0.0.0.0:1024: Permission denied (os error 13). Check listen_addr "
         "under [stratum] in the bridge config"},
        {Error::Listen{*SocketAddress::parse("192.0.2.1:3333"), IoError::from_errno(EADDRNOTAVAIL)},
         "could not listen for miners on 192.0.2.1:3333: Cannot assign requested address (os error 99). "
         "Set listen_addr under [stratum] in the bridge config to an address of this machine"},
        {Error::Listen{*SocketAddress::parse("127.0.0.1:3333"), IoError::from_errno(EMFILE)},
         "could not listen for miners on 127.0.0.1:3333: Too many open files (os error 24). Raise the "
         "limit of open files (ulimit -n, or LimitNOFILE= in a systemd unit)"},
        // The system's own table of open files is full: the same limits mend it.
        {Error::Listen{*SocketAddress::parse("127.0.0.1:3333"), IoError::from_errno(ENFILE)},
         "could not listen for miners on 127.0.0.1:3333: Too many open files in system (os error 23). Raise "
         "the limit of open files (ulimit -n, or LimitNOFILE= in a systemd unit)"},
        {Error::ProposalRejected{"bad-txns"},
         "the node rejected the proposed block: bad-txns. Check that quorland and quorlan-bridge are the "
         "same release"},
        {Error::SeedHeight{4096, 2048, 2048 + 0},
         "the node says the RandomX key for block 4096 is the block at height 2048, but "
         "specification section 5.4.2 says 2048. Check that quorland and quorlan-bridge are the "
         "same release"},
        {Error::SeedHash{2048, hash_a, hash_b},
         "the node's RandomX key for seed height 2048 is " + hash_a + ", but the block at that height hashes to " +
             hash_b + ". Check that quorland and quorlan-bridge are the same release"},
        {Error::TemplateTaskStopped{},
         "the template task stopped, so there is no new work to serve. Restart the bridge"},
        {PowError(PowError::ThreadStopped{}), "the RandomX thread has stopped"},
        {PowError(PowError::RandomX{"out of memory"}), "RandomX failed: out of memory"},
        {Error::Io{IoError::from_errno(EBADF)}, IoError::from_errno(EBADF).text()},
    };
    // Each text is compared twice, so the formatter must print the same text as text().
    for (const auto& [error, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error.text(), text);
        EXPECT_EQ(fmt::format("{}", error), text);
    }
}

// Turning a wrapped error into an Error keeps both the variant it lands in and its text.
TEST(Error, WrappedErrorsKeepTheirTextsAndVariants) {
    const ConfigError config = ConfigError::Parse{"bridge.toml", " at line 3", "expected a value"};
    // Initializing an Error from a ConfigError selects the Config variant.
    const Error from_config = config;
    EXPECT_TRUE(from_config.is<Error::Config>());
    EXPECT_EQ(from_config.text(), config.text());

    const NodeError node = NodeError::Unreachable{"http://node:8232", "timed out"};
    const Error from_node = node;
    EXPECT_TRUE(from_node.is<Error::Node>());
    EXPECT_EQ(from_node.text(), node.text());  // no prefix of its own

    const Error from_template = TemplateError(TemplateError::Algo{"rx/x"});
    ASSERT_TRUE(from_template.is<Error::Template>());
    // as<> yields the Template variant, whose error member holds the TemplateError unchanged. The
    // ASSERT above guards this dereference.
    EXPECT_EQ(from_template.as<Error::Template>()->error, TemplateError(TemplateError::Algo{"rx/x"}));

    // A PowError inside an Error keeps the Pow variant and the same text.
    const Error from_pow = PowError(PowError::TestVector{"00ff"});
    EXPECT_TRUE(from_pow.is<Error::Pow>());
    EXPECT_EQ(from_pow.text(), PowError(PowError::TestVector{"00ff"}).text());
}

}  // namespace
}  // namespace qb
