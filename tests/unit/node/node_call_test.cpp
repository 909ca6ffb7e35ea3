// The node call against a scripted HTTP server: what goes out, and how every kind of
// answer (or its absence) becomes a result or a NodeError.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "config/config.h"
#include "node/node_call.h"
#include "node/node_client.h"
#include "scripted_server.h"

namespace qb {
namespace {

using testing::http_response;
using testing::json_reply;
using testing::Reply;
using testing::run_awaitable;
using testing::ScriptedServer;
using testing::SeenRequest;

NodeConfig config_for(const std::string& url, std::uint64_t timeout = 10,
                      std::uint64_t long_poll_timeout = 10) {
    NodeConfig config;
    config.rpc_url = url;
    config.rpc_user = "bridge";
    config.rpc_password = "pa:ss";
    config.timeout_secs = timeout;
    config.long_poll_timeout_secs = long_poll_timeout;
    return config;
}

std::shared_ptr<NodeClient> client_for(const NodeConfig& config) {
    auto client = new_node_client(config);
    if (!client) throw std::runtime_error(client.error().text());
    return *client;
}

ScriptedServer always(std::string body) {
    return ScriptedServer([body](const SeenRequest&) { return json_reply(body); });
}

TEST(NodeCall, RequestsCarryCountingIdsCompactBodiesAndBasicAuth) {
    auto server = always(R"({"result":"ab","error":null})");
    auto client = client_for(config_for(server.url("/rpc/v1?x=1")));
    run_awaitable(get_block_template(client, std::string("lp-7")));
    run_awaitable(get_block_hash(client, 4294967295u));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body,
              R"({"id":0,"jsonrpc":"2.0","method":"getblocktemplate","params":[{"longpollid":"lp-7","mode":"template"}]})");
    EXPECT_EQ(seen[1].body,
              R"({"id":1,"jsonrpc":"2.0","method":"getblockhash","params":[4294967295]})");
    EXPECT_EQ(seen[0].request_line, "POST /rpc/v1?x=1 HTTP/1.1");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("host"), fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(seen[0].header("authorization"), "Basic " + base64_encode("bridge:pa:ss"));
}

TEST(NodeCall, TypedOperationsSendTheirExactParams) {
    auto server = always(R"({"result":null})");
    auto client = client_for(config_for(server.url()));
    run_awaitable(get_blockchain_info(client));
    run_awaitable(get_block_template(client, std::nullopt));
    run_awaitable(get_block_template(client, std::string()));
    run_awaitable(get_block_hash(client, 0));
    run_awaitable(submit_block(client, "00ff"));
    run_awaitable(propose_block(client, "00ff"));

    constexpr std::string_view expected[] = {
        R"({"id":0,"jsonrpc":"2.0","method":"getblockchaininfo","params":[]})",
        R"({"id":1,"jsonrpc":"2.0","method":"getblocktemplate","params":[{"mode":"template"}]})",
        R"({"id":2,"jsonrpc":"2.0","method":"getblocktemplate","params":[{"longpollid":"","mode":"template"}]})",
        R"({"id":3,"jsonrpc":"2.0","method":"getblockhash","params":[0]})",
        R"({"id":4,"jsonrpc":"2.0","method":"submitblock","params":["00ff"]})",
        R"({"id":5,"jsonrpc":"2.0","method":"getblocktemplate","params":[{"data":"00ff","mode":"proposal"}]})",
    };
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].body, expected[i]);
}

// One answer from the node and what a call makes of it.
struct ReplyCase {
    std::string_view name;
    std::string_view method;  // which typed operation makes the call
    std::string raw;          // the whole HTTP response
    std::string_view outcome; // "ok:<text>" for a result, else the NodeError text
};

// Makes the call named by `method` and renders its outcome as ReplyCase::outcome.
std::string outcome_of(std::shared_ptr<NodeClient> client, std::string_view method) {
    auto render = [](const auto& result, auto show) -> std::string {
        if (!result) return result.error().text();
        return "ok:" + show(*result);
    };
    if (method == "propose")
        return render(run_awaitable(propose_block(client, "00")),
                      [](const std::optional<std::string>& t) { return t ? *t : "none"; });
    if (method == "submitblock")
        return render(run_awaitable(submit_block(client, "00")), [](SubmitOutcome o) {
            return std::string(submit_outcome_name(o).value_or("accepted"));
        });
    if (method == "getblockhash")
        return render(run_awaitable(get_block_hash(client, 1)),
                      [](const Bytes32& h) { return bytes_hex(h); });
    if (method == "getblocktemplate")
        return render(run_awaitable(get_block_template(client, std::nullopt)),
                      [](const BlockTemplate& t) { return std::to_string(t.height); });
    return render(run_awaitable(get_blockchain_info(client)),
                  [](const BlockchainInfo& i) { return i.chain; });
}

std::string json_ok(std::string_view body) { return http_response(200, "OK", body); }

TEST(NodeCall, RepliesBecomeResultsOrNodeErrors) {
    const std::string html = "<html><body>Not here</body></html>";
    const ReplyCase cases[] = {
        {"result with null error", "propose", json_ok(R"({"result":"x","error":null})"), "ok:x"},
        {"null result", "propose", json_ok(R"({"result":null,"id":99})"), "ok:none"},
        {"absent result", "propose", json_ok(R"({})"), "ok:none"},
        {"multi-line not-ready message folded", "propose",
         json_ok(R"({"error":{"code":-10,"message":"a\n  b\n"}})"),
         "dizovero is still syncing (a b). Wait for it to reach the tip"},
        {"not ready without message", "propose", json_ok(R"({"error":{"code":-10}})"),
         "dizovero is still syncing (no message). Wait for it to reach the tip"},
        {"not ready with empty message", "propose", json_ok(R"({"error":{"code":-10,"message":""}})"),
         "dizovero is still syncing (). Wait for it to reach the tip"},
        {"error that is a string", "getblockhash", json_ok(R"({"error":"boom"})"),
         "dizovero returned error 0 to getblockhash: no message"},
        {"fractional code", "getblockhash", json_ok(R"({"error":{"code":1.5}})"),
         "dizovero returned error 0 to getblockhash: no message"},
        {"code above i64", "getblockhash", json_ok(R"({"error":{"code":9223372036854775808}})"),
         "dizovero returned error 0 to getblockhash: no message"},
        {"largest i64 code", "getblockhash",
         json_ok(R"({"error":{"code":9223372036854775807,"message":7}})"),
         "dizovero returned error 9223372036854775807 to getblockhash: no message"},
        {"no miner address on getblocktemplate", "getblocktemplate",
         json_ok(R"({"error":{"code":-8,"message":"miner parameters are required"}})"),
         "The node has no miner address: set miner_address under [mining] in dizovero.toml (for "
         "example miner_address = \"nm...\") and restart quorland"},
        {"the same refusal to submitblock", "submitblock",
         json_ok(R"({"error":{"code":-8,"message":"miner parameters are required"}})"),
         "dizovero returned error -8 to submitblock: miner parameters are required"},
        {"proposal refusal naming miner parameters", "propose",
         json_ok(R"({"error":{"code":-8,"message":"set miner_address under [mining]"}})"),
         "The node has no miner address: set miner_address under [mining] in dizovero.toml (for "
         "example miner_address = \"nm...\") and restart quorland"},
        {"not ready by message", "getblockhash",
         json_ok(R"({"error":{"code":-1,"message":"state is empty"}})"),
         "dizovero is still syncing (state is empty). Wait for it to reach the tip"},
        {"false error is an error", "propose", json_ok(R"({"result":"x","error":false})"),
         "dizovero returned error 0 to getblocktemplate: no message"},
        {"500 with a JSON error", "getblockhash",
         http_response(500, "Internal Server Error", R"({"error":{"code":-5,"message":"no block"}})"),
         "dizovero returned error -5 to getblockhash: no block"},
        {"404 with a JSON result", "propose", http_response(404, "Not Found", R"({"result":null})"),
         "ok:none"},
        {"401 with a JSON body", "propose",
         http_response(401, "Unauthorized", R"({"result":null})"),
         "dizovero refused the bridge's RPC credentials: check node.rpc_user and "
         "node.rpc_password, or remove both to use the node's cookie"},
        {"401 without a body", "propose", http_response(401, "Unauthorized", ""),
         "dizovero refused the bridge's RPC credentials: check node.rpc_user and "
         "node.rpc_password, or remove both to use the node's cookie"},
        {"array reply to submitblock", "submitblock", json_ok("[]"), "ok:accepted"},
        {"number reply to submitblock", "submitblock", json_ok("5"), "ok:accepted"},
        {"number reply to getblockchaininfo", "getblockchaininfo", json_ok("5"),
         "could not read the response to getblockchaininfo: invalid type: null, expected struct "
         "BlockchainInfo. Check that node.rpc_url is quorland's, and that quorland and "
         "quorlan-bridge are the same release"},
        {"proposal answered with a number", "propose", json_ok(R"({"result":5})"),
         "could not read the response to getblocktemplate: invalid type: integer `5`, expected a "
         "string. Check that node.rpc_url is quorland's, and that quorland and quorlan-bridge are "
         "the same release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](const SeenRequest&) { return Reply{c.raw}; });
        auto client = client_for(config_for(server.url()));
        EXPECT_EQ(outcome_of(client, c.method), c.outcome);
    }
}

TEST(NodeCall, UnreadableBodiesAreRequestFailures) {
    ScriptedServer html([](const SeenRequest&) {
        return Reply{http_response(404, "Not Found", "<html>gone</html>", "text/html")};
    });
    auto from_html = run_awaitable(get_blockchain_info(client_for(config_for(html.url("/x")))));
    ASSERT_FALSE(from_html);
    EXPECT_TRUE(from_html.error().is<NodeError::RequestFailed>());
    std::string prefix = fmt::format("the request to {} failed: HTTP 404 Not Found: parse error",
                                     html.url("/x"));
    EXPECT_EQ(from_html.error().text().substr(0, prefix.size()), prefix) << from_html.error().text();

    ScriptedServer empty([](const SeenRequest&) { return json_reply(""); });
    auto from_empty = run_awaitable(get_blockchain_info(client_for(config_for(empty.url()))));
    ASSERT_FALSE(from_empty);
    ASSERT_TRUE(from_empty.error().is<NodeError::RequestFailed>());
    EXPECT_EQ(from_empty.error().as<NodeError::RequestFailed>()->cause,
              "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
              "of input; expected '[', '{', or a literal");

    ScriptedServer odd_status([](const SeenRequest&) {
        return Reply{http_response(555, "Whatever", "nope", "text/plain")};
    });
    auto from_odd = run_awaitable(get_blockchain_info(client_for(config_for(odd_status.url()))));
    ASSERT_FALSE(from_odd);
    const auto* odd = from_odd.error().as<NodeError::RequestFailed>();
    ASSERT_NE(odd, nullptr) << from_odd.error().text();
    EXPECT_TRUE(odd->cause.starts_with("HTTP 555 <unknown status code>: ")) << odd->cause;
}

TEST(NodeCall, ANulByteDoesNotEndTheReply) {
    using namespace std::string_literals;
    // A complete value, then a NUL and more: the body as a whole is not one JSON value.
    ScriptedServer trailing([](const SeenRequest&) { return json_reply("{\"result\":\"x\"}\0junk"s); });
    auto answered = run_awaitable(propose_block(client_for(config_for(trailing.url())), "00"));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().text(),
              fmt::format("the request to {} failed: parse error at line 1, column 15: syntax error while "
                          "parsing value - NUL byte; expected end of input. Check that node.rpc_url is "
                          "quorland's [rpc] listen_addr",
                          trailing.url()));
}

TEST(NodeCall, SubmitOutcomesMatchWholeTextsOnly) {
    const std::pair<std::string_view, SubmitOutcome> cases[] = {
        {"null", SubmitOutcome::Accepted},
        {R"("duplicate")", SubmitOutcome::Duplicate},
        {R"("duplicate-inconclusive")", SubmitOutcome::DuplicateInconclusive},
        {R"("inconclusive")", SubmitOutcome::Inconclusive},
        {R"("rejected")", SubmitOutcome::Rejected},
        {R"("Rejected")", SubmitOutcome::Unknown},
        {R"("duplicate ")", SubmitOutcome::Unknown},
        {R"("")", SubmitOutcome::Unknown},
        {R"("bad-prevblk")", SubmitOutcome::Unknown},
    };
    for (const auto& [answer, outcome] : cases) {
        SCOPED_TRACE(answer);
        std::string body = fmt::format(R"({{"result":{}}})", answer);
        auto server = always(body);
        auto result = run_awaitable(submit_block(client_for(config_for(server.url())), "00"));
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(*result, outcome);
    }
}

TEST(NodeCall, ANodeThatRefusesConnectionsIsUnreachable) {
    std::uint16_t port;
    {
        auto server = always("{}");
        port = server.port();
    }
    std::string url = fmt::format("http://127.0.0.1:{}/?wallet=x", port);
    auto result = run_awaitable(get_blockchain_info(client_for(config_for(url))));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              fmt::format("Can't reach quorland at {}: Connection refused (os error 111). Start "
                          "it, with listen_addr = \"127.0.0.1:{}\" under [rpc] in dizovero.toml.",
                          url, port));
}

// Asio's range connect reported a socket it could not open as "Operation canceled".
TEST(NodeCall, ASocketThatCannotBeOpenedIsTheNamedCause) {
#ifdef QB_SANITIZER
    // UndefinedBehaviorSanitizer opens files to check an object's memory; with none left
    // it reports every virtual call as one on an "invalid vptr".
    GTEST_SKIP() << "under -fsanitize=" QB_SANITIZER ", the sanitizer needs descriptors of its own";
#endif
    auto server = always("{}");
    auto client = client_for(config_for(server.url()));
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket first(context);  // the loop's own descriptors, taken now

    // No descriptor left: the limit is the lowest free one.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto future = boost::asio::co_spawn(context, get_blockchain_info(client), boost::asio::use_future);
    context.run();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              fmt::format("Can't reach quorland at {}: Too many open files (os error 24). Start it, with "
                          "listen_addr = \"127.0.0.1:{}\" under [rpc] in dizovero.toml.",
                          server.url(), server.port()));
}

// The same whether the node says nothing or keeps sending an answer that never ends.
TEST(NodeCall, TimeOutsDependOnWhichClientCarriedTheCall) {
    ScriptedServer silent([](const SeenRequest&) { return Reply{json_reply("{}").raw, 30}; });
    ScriptedServer streaming([](const SeenRequest&) {
        Reply reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"};
        reply.endless = "1;" + std::string(1000, 'e') + "\r\n \r\n";
        return reply;
    });
    for (const ScriptedServer* node : {&silent, &streaming}) {
        SCOPED_TRACE(node == &silent ? "silent" : "streaming");
        auto client = client_for(config_for(node->url(), 1, 1));

        auto long_poll = run_awaitable(get_block_template(client, std::string("id")));
        ASSERT_FALSE(long_poll);
        EXPECT_EQ(long_poll.error().text(), "the node held the long poll for 1 seconds without new work");

        auto ordinary = run_awaitable(get_block_template(client, std::nullopt));
        ASSERT_FALSE(ordinary);
        ASSERT_TRUE(ordinary.error().is<NodeError::Unreachable>()) << ordinary.error().text();
        EXPECT_EQ(ordinary.error().as<NodeError::Unreachable>()->cause, "operation timed out");
    }
}

TEST(NodeCall, ALongPollOutlastsTheOrdinaryLimit) {
    ScriptedServer slow([](const SeenRequest&) {
        return Reply{json_reply(R"({"result":"held"})").raw, 2};
    });
    auto client = client_for(config_for(slow.url(), 1, 10));
    auto held = run_awaitable(rpc_call(*client, "getblocktemplate", nlohmann::json::array(), true));
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(*held, "held");

    // An empty long-poll id still picks the long-poll client: the answer arrives (and
    // fails to decode) instead of the ordinary limit cutting the call off.
    auto empty_id = run_awaitable(get_block_template(client, std::string()));
    ASSERT_FALSE(empty_id);
    EXPECT_TRUE(empty_id.error().is<NodeError::BadResponse>()) << empty_id.error().text();
}

TEST(NodeCall, UrlsWithoutAHostFailEveryCallWithNothingSent) {
    auto server = always("{}");
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"127.0.0.1:18732", "relative URL without a base"},
        {"localhost:18732", "URL has no host"},
        {"http://", "empty host"},
        {"http://:18732/", "empty host"},
        {"http://127.0.0.1:99999/", "invalid port number"},
        {"https://127.0.0.1:18732", "the URL scheme https is not http"},
    };
    for (const auto& [url, cause] : cases) {
        SCOPED_TRACE(url);
        auto client = client_for(config_for(std::string(url)));
        auto result = run_awaitable(get_blockchain_info(client));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), NodeError(NodeError::RequestFailed{std::string(url), std::string(cause)}));
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(NodeCall, ADroppedConnectionIsARequestFailure) {
    ScriptedServer dropping([](const SeenRequest&) { return Reply{"", 0, true}; });
    auto result = run_awaitable(get_blockchain_info(client_for(config_for(dropping.url()))));
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<NodeError::RequestFailed>());
    EXPECT_EQ(result.error().as<NodeError::RequestFailed>()->cause, "connection closed before message completed");
}

// The JSON-RPC id of a request the scripted server saw.
std::uint64_t id_of(const SeenRequest& request) {
    return nlohmann::json::parse(request.body)["id"].get<std::uint64_t>();
}

// Its own id as the result.
Reply echo_id(const SeenRequest& request) {
    return json_reply(fmt::format(R"({{"result":{}}})", id_of(request)));
}

// A node may close a kept-alive connection just as a request goes out on it: a keep-alive
// time-out or request limit shorter than ours, or a node that closes after every answer
// without saying so. Every call must still get through, a block included, and be answered
// exactly once.
TEST(NodeCall, ARequestOnAConnectionTheNodeJustClosedGoesOutOnceMore) {
    struct Server {
        std::string_view name;
        std::function<ScriptedServer()> start;
        bool every_request_arrives_once;  // false: the dropped copies reach the server too
    };
    const Server servers[] = {
        {"reads a reused connection's request and closes it unanswered",
         [] { return ScriptedServer(testing::first_per_connection(echo_id, Reply{"", 0, true})); },
         false},
        {"closes each connection as the next request on it arrives, leaving that unread",
         [] {
             return ScriptedServer([](const SeenRequest& request) {
                 Reply reply = echo_id(request);
                 reply.close_on_next_request = true;
                 return reply;
             });
         },
         true},
    };
    const std::pair<std::string_view, bool> calls[] = {
        {"getblockchaininfo", false}, {"getblocktemplate", false}, {"getblocktemplate", true},
        {"getblockhash", false}, {"submitblock", false}, {"getblocktemplate", false},
        {"submitblock", false}, {"getblocktemplate", true}, {"getblockchaininfo", false},
    };
    for (const auto& server_case : servers) {
        SCOPED_TRACE(server_case.name);
        ScriptedServer server = server_case.start();
        auto client = client_for(config_for(server.url()));
        bool client_used[2] = {false, false};  // the ordinary and the long-poll client
        for (const auto& [method, long_poll] : calls) {
            SCOPED_TRACE(method);
            auto result = run_awaitable(
                rpc_exchange(*client, std::string(method), nlohmann::json::array(), long_poll));
            ASSERT_TRUE(result) << result.error().text();
            // Every call after a client's first found its kept-alive connection closed
            // under it, and says so.
            EXPECT_EQ(result->sent_twice, client_used[long_poll]);
            client_used[long_poll] = true;
        }
        std::map<std::uint64_t, int> seen;
        for (const auto& request : server.requests()) ++seen[id_of(request)];
        ASSERT_EQ(seen.size(), std::size(calls));
        if (server_case.every_request_arrives_once)
            for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << "request " << id;
        else
            EXPECT_GT(server.requests().size(), std::size(calls)) << "no request was dropped";
    }
}

// Interim 1xx heads, asked for or not, come before the answer: each call gets its own
// answer, and the connection serves the next call only once that answer was read whole.
// 101 Switching Protocols is no answer of ours.
TEST(NodeCall, InterimHeadsAreSkippedAndEveryCallGetsItsOwnAnswer) {
    struct Case {
        std::string_view name;
        std::string interim;
        bool answer_after_a_pause;  // the node works on the request after its interim heads
    };
    const Case cases[] = {
        {"102", "HTTP/1.1 102 Processing\r\n\r\n", false},
        {"102, then the answer after a pause", "HTTP/1.1 102 Processing\r\n\r\n", true},
        {"100, 102 and 103 with fields",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
         "HTTP/1.1 103 Early Hints\r\nLink: </rpc.css>; rel=preload\r\n\r\n",
         false},
        {"a code without a name", "HTTP/1.1 199 Whatever\r\nX-Progress: 50\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&c](const SeenRequest& request) {
            Reply reply{c.interim};
            (c.answer_after_a_pause ? reply.after_pause : reply.raw) += echo_id(request).raw;
            return reply;
        });
        auto client = client_for(config_for(server.url()));
        for (std::uint64_t id = 0; id < 3; ++id) {
            auto result = run_awaitable(rpc_call(*client, "getblockcount", nlohmann::json::array(), false));
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(*result, id);
        }
        EXPECT_EQ(server.connections(), 1);
    }

    ScriptedServer switching([](const SeenRequest& request) {
        if (id_of(request) > 0) return echo_id(request);
        return Reply{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"};
    });
    auto client = client_for(config_for(switching.url()));
    auto refused = run_awaitable(rpc_call(*client, "getblockcount", nlohmann::json::array(), false));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<NodeError::RequestFailed>()) << refused.error().text();
    EXPECT_EQ(refused.error().as<NodeError::RequestFailed>()->cause,
              "the node answered 101 Switching Protocols, but the bridge speaks only HTTP/1.1 to it");
    auto next = run_awaitable(rpc_call(*client, "getblockcount", nlohmann::json::array(), false));
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*next, 1u);
    EXPECT_EQ(switching.connections(), 2);
}

// The copy sent again says the node may have had the first only when the first was
// written whole. A block of megabytes meets the close before it is all written: the
// node never had it, and a "duplicate" to the second copy is not the node's own block.
TEST(NodeCall, OnlyAFirstCopyWrittenWholeCountsAsSent) {
    ScriptedServer server([](const SeenRequest& request) {
        Reply reply = echo_id(request);
        reply.close_on_next_request = true;
        return reply;
    });
    const std::pair<std::size_t, bool> cases[] = {{64, true}, {32 << 20, false}};
    for (const auto& [size, sent_twice] : cases) {
        SCOPED_TRACE(size);
        // Time for a sanitizer build to write and read the 32 MiB twice.
        auto client = client_for(config_for(server.url(), 120));
        ASSERT_TRUE(run_awaitable(rpc_exchange(*client, "getblockhash", nlohmann::json::array({1}), false)));
        const std::size_t before = server.requests().size();
        auto answer = run_awaitable(
            rpc_exchange(*client, "submitblock", nlohmann::json::array({std::string(size, 'a')}), false));
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->sent_twice, sent_twice);
        // Either way the node read the block once, on the new connection.
        auto seen = server.requests();
        ASSERT_EQ(seen.size() - before, 1u);
        EXPECT_GT(seen.back().body.size(), size);
    }
}

// The body of every typed call's answer goes back to its HTTP client: the next answer on
// that client is read into the same memory.
TEST(NodeCall, EveryTypedCallGivesItsBodyBack) {
    constexpr std::size_t BIG = 1 << 20;
    const std::pair<std::string_view, std::string> cases[] = {
        {"getblockchaininfo", R"({"result":{"chain":"main","blocks":1}})"},
        {"getblockhash", R"({"result":"00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff01"})"},
        {"submitblock", R"({"result":null})"},
        {"propose", R"({"result":null})"},
        {"getblocktemplate", R"({"result":null})"},
    };
    for (const auto& [method, body] : cases) {
        SCOPED_TRACE(method);
        // The call's answer is padded to a megabyte; the next one is small.
        const std::string padded = body + std::string(BIG, ' ');
        auto answered = std::make_shared<std::atomic<int>>(0);
        ScriptedServer server([&padded, answered](const SeenRequest&) {
            return json_reply(answered->fetch_add(1) == 0 ? padded : std::string("{}"));
        });
        auto client = client_for(config_for(server.url()));
        outcome_of(client, method);  // decoded or not, the body goes back
        auto next = run_awaitable(client->http_client(false).post_json(server.url(), "{}", std::nullopt));
        ASSERT_TRUE(next && next->body) << (next ? "no body" : next.error().cause);
        EXPECT_GE(next->body->capacity(), padded.size());
    }
}

// The one new try is only for a reused connection that closed before a byte of the answer
// came. The node may have acted on that request (a block it stored just before going
// down is answered "duplicate" the second time), but a request not sent again is lost for
// sure. Anything else is the call's failure: part of an answer means the node answered.
TEST(NodeCall, NoOtherFailureIsTriedAgain) {
    struct Case {
        std::string_view name;
        Reply later;                // the answer to a reused connection's request
        std::size_t requests;       // what the server sees, the first call's included
        std::string_view cause;
    };
    Reply partial_head{"HTTP/1.1 200"};
    partial_head.close_after = true;
    Reply partial_head_then_reset{"HTTP/1.1 200 OK\r\nContent-"};
    partial_head_then_reset.reset_after = true;
    Reply interim_head_then_close{"HTTP/1.1 102 Processing\r\n\r\n"};
    interim_head_then_close.close_after = true;
    const Case cases[] = {
        // The new connection fails too: never a third try.
        {"dropped again on a new connection", Reply{"", 0, true}, 3,
         "connection closed before message completed"},
        {"part of the answer came", partial_head, 2, "connection closed before message completed"},
        {"part of the answer came, then a reset", partial_head_then_reset, 2,
         "Connection reset by peer (os error 104)"},
        // The node said it is working on the request.
        {"an interim head came", interim_head_then_close, 2, "connection closed before message completed"},
        {"timed out", Reply{json_reply("{}").raw, 30}, 2, "operation timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every connection after the first drops its requests, so a try on a new one fails.
        ScriptedServer server([&c](const SeenRequest& request) {
            if (request.connection > 1) return Reply{"", 0, true};
            if (id_of(request) > 0) return c.later;
            return json_reply(R"({"result":null})");
        });
        auto client = client_for(config_for(server.url(), 1));
        ASSERT_TRUE(run_awaitable(submit_block(client, "00")));
        auto second = run_awaitable(submit_block(client, "00"));
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().text().find(c.cause), std::string::npos) << second.error().text();
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

// The second copy shares the first one's deadline: a node that holds the request on the
// reused connection for most of the limit, then drops it, leaves the new connection only
// what is left.
TEST(NodeCall, ARequestSentAgainGetsNoTimeLimitOfItsOwn) {
    constexpr int LIMIT_SECS = 4;
    ScriptedServer server([](const SeenRequest& request) {
        if (request.connection > 1) return Reply{json_reply("{}").raw, 30};  // stalls
        if (id_of(request) > 0) return Reply{"", LIMIT_SECS - 1, true};      // held, then dropped
        return json_reply(R"({"result":null})");
    });
    auto client = client_for(config_for(server.url(), LIMIT_SECS));
    ASSERT_TRUE(run_awaitable(submit_block(client, "00")));

    auto start = std::chrono::steady_clock::now();
    auto second = run_awaitable(submit_block(client, "00"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("operation timed out"), std::string::npos) << second.error().text();
    EXPECT_EQ(server.requests().size(), 3u);
    // One limit ends the call at 4 s; a fresh one for the copy would end it at 7 s.
    EXPECT_LT(took, std::chrono::milliseconds(LIMIT_SECS * 1000 + 1500));
}

TEST(NodeCall, ConnectionsAreKeptAliveAndReused) {
    auto server = always(R"({"result":{"chain":"main","blocks":1}})");
    auto client = client_for(config_for(server.url()));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_awaitable(get_blockchain_info(client)));
    EXPECT_EQ(server.connections(), 1);

    // A connection the node closed while idle is not reused.
    server.close_connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(run_awaitable(get_blockchain_info(client)));
    EXPECT_EQ(server.connections(), 2);
}

TEST(NodeCall, HostNamesAreResolved) {
    auto server = always(R"({"result":{"chain":"main","blocks":1}})");
    auto url = fmt::format("http://localhost:{}/", server.port());
    auto info = run_awaitable(get_blockchain_info(client_for(config_for(url))));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(server.requests().at(0).header("host"), fmt::format("localhost:{}", server.port()));
}

TEST(NodeCall, ManyConcurrentCallersGetUniqueIds) {
    auto server = always(R"({"result":{"chain":"main","blocks":1}})");
    auto client = client_for(config_for(server.url()));
    constexpr int CALLS = 24;
    boost::asio::thread_pool pool(4);
    std::vector<std::future<std::expected<BlockchainInfo, NodeError>>> results;
    for (int i = 0; i < CALLS; ++i)
        results.push_back(
            boost::asio::co_spawn(pool, get_blockchain_info(client), boost::asio::use_future));
    for (auto& result : results) {
        auto info = result.get();
        EXPECT_TRUE(info) << info.error().text();
    }
    pool.join();

    std::set<std::uint64_t> ids;
    for (const auto& request : server.requests())
        ids.insert(nlohmann::json::parse(request.body)["id"].get<std::uint64_t>());
    EXPECT_EQ(ids.size(), std::size_t{CALLS});
    EXPECT_EQ(*ids.rbegin(), std::uint64_t{CALLS - 1});
}

TEST(NodeCall, ClassifiesRefusalsByMethodCodeAndMessage) {
    struct Case {
        std::string_view method;
        std::int64_t code;
        std::string_view message;
        NodeError expected;
    };
    const Case cases[] = {
        {"getblocktemplate", -8, "miner parameters are required", NodeError::NoMinerAddress{}},
        {"getblocktemplate", 0, "please set miner_address under [mining] first", NodeError::NoMinerAddress{}},
        {"getblockhash", -8, "miner parameters are required",
         NodeError::RpcError{-8, "getblockhash", "miner parameters are required"}},
        {"getblocktemplate", -10, "anything", NodeError::NotReady{"anything"}},
        {"submitblock", 5, "the mempool is not active", NodeError::NotReady{"the mempool is not active"}},
        {"submitblock", 5, "no chain tip available yet", NodeError::NotReady{"no chain tip available yet"}},
        {"submitblock", 5, "Mempool is not active", NodeError::RpcError{5, "submitblock", "Mempool is not active"}},
        {"getblocktemplate", -9, "Miner Parameters Are Required",
         NodeError::RpcError{-9, "getblocktemplate", "Miner Parameters Are Required"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(classify_rpc_error(c.method, c.code, std::string(c.message)), c.expected);
    }
    EXPECT_TRUE(is_mempool_inactive(classify_rpc_error("getblocktemplate", -10, "mempool is not active")));
    EXPECT_FALSE(is_mempool_inactive(classify_rpc_error("getblocktemplate", -10, "syncing")));
    EXPECT_FALSE(is_mempool_inactive(NodeError(NodeError::RpcError{1, "submitblock", "mempool is not active"})));
}

}  // namespace
}  // namespace qb
