// The HTTP layer's own rules: the status texts, and which connections are kept for reuse.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "node/http_client.h"
#include "node/template_reply.h"
#include "scripted_server.h"

namespace qb {
namespace {

TEST(HttpStatus, ReasonPhrasesComeFromTheStandardRegistryOnly) {
    constexpr std::pair<unsigned, std::string_view> cases[] = {
        {200, "200 OK"},
        {203, "203 Non-Authoritative Information"},
        {404, "404 Not Found"},
        {413, "413 Content Too Large"},
        {422, "422 Unprocessable Content"},
        {425, "425 Too Early"},
        {500, "500 Internal Server Error"},
        {511, "511 Network Authentication Required"},
        // Registered as unused.
        {306, "306 <unknown status code>"},
        {418, "418 <unknown status code>"},
        // Some servers' own codes, which the registry does not name.
        {444, "444 <unknown status code>"},
        {499, "499 <unknown status code>"},
        {599, "599 <unknown status code>"},
        // Unassigned, and outside every class.
        {555, "555 <unknown status code>"},
        {99, "99 <unknown status code>"},
        {1000, "1000 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(status_text(status), text);
    }
}

// A proxy may answer in HTTP/1.1 without "Connection: close" and still close the
// connection once it has relayed the reply (tinyproxy does, after every request). When
// that close arrives only after the client has checked the idle connection, the next
// request meets a closed connection and would have to go out again, though the proxy may
// already have passed it on. This proxy shows the worst case: it answers the first request
// on each connection and closes the connection on the second one without answering.
TEST(HttpClient, ConnectionsThroughAProxyAreNeverReused) {
    testing::ScriptedServer proxy(testing::first_per_connection(
        [](const testing::SeenRequest&) { return testing::json_reply(R"({"result":null})"); },
        testing::Reply{"", 0, true}));
    ProxySettings settings;
    settings.proxy = *parse_http_url(proxy.url());
    HttpClient client(10, settings);

    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        auto reply = testing::run_awaitable(
            client.post_json("http://127.0.0.1:9/", R"({"id":0})", std::nullopt));
        ASSERT_TRUE(reply) << reply.error().cause;
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(client.idle_connections(), 0u);
    }
    EXPECT_EQ(proxy.connections(), 3);
    for (const auto& request : proxy.requests())
        EXPECT_EQ(request.request_line, "POST http://127.0.0.1:9/ HTTP/1.1");
}

// A body handed back is only memory: the next answer, shorter or longer, is read whole
// and alone into it, with room past its end for the JSON parser's padding.
TEST(HttpClient, ARecycledBodyCarriesNothingIntoTheNextAnswer) {
    const std::string bodies[] = {std::string(100000, 'a'), "b", std::string(200000, 'c'), "", std::string(99990, 'd')};
    auto next = std::make_shared<std::atomic<int>>(0);
    testing::ScriptedServer server([&bodies, next](const testing::SeenRequest&) {
        return testing::Reply{testing::http_response(200, "OK", bodies[next->fetch_add(1)])};
    });
    HttpClient client(10, ProxySettings{});
    for (const std::string& expected : bodies) {
        SCOPED_TRACE(expected.size());
        auto reply = testing::run_awaitable(client.post_json(server.url(), "{}", std::nullopt));
        ASSERT_TRUE(reply) << reply.error().cause;
        ASSERT_TRUE(reply->body);
        EXPECT_EQ(*reply->body, expected);
        EXPECT_GE(reply->body->capacity() - reply->body->size(), template_reply_padding());
        client.recycle_body(std::move(*reply->body));
    }
}

// Every exchange takes the memory for its answer; one that has no body to hand out (a
// refusal, a failed read, a request sent again) gives the memory back itself.
TEST(HttpClient, TheRecycledBodyComesBackFromEveryExchange) {
    constexpr std::size_t BIG = 1 << 20;
    const std::string small_answer = testing::http_response(200, "OK", "{}");
    const std::vector<std::pair<std::string_view, testing::Reply>> exchanges = {
        {"a refusal", {testing::http_response(401, "Unauthorized", "no")}},
        {"a failed read", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"re", 0, false, true}},
        {"a body too large", {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n{", 0, false, true}},
        {"an answer", {small_answer}},
    };
    auto step = std::make_shared<std::atomic<int>>(0);
    testing::ScriptedServer server([&](const testing::SeenRequest&) {
        const int at = step->fetch_add(1);
        if (at < 2) return testing::Reply{testing::http_response(200, "OK", std::string(BIG, ' ') + "{}")};
        return exchanges[static_cast<std::size_t>(at - 2) % exchanges.size()].second;
    });
    HttpClient client(10, ProxySettings{});
    // Two big answers make big answers usual, so that their memory is kept.
    for (int big = 0; big < 2; ++big) {
        auto first = testing::run_awaitable(client.post_json(server.url(), "{}", std::nullopt));
        ASSERT_TRUE(first && first->body);
        client.recycle_body(std::move(*first->body));
    }

    for (const auto& [name, unused] : exchanges) {
        SCOPED_TRACE(name);
        auto reply = testing::run_awaitable(client.post_json(server.url(), "{}", std::nullopt));
        ASSERT_TRUE(reply) << reply.error().cause;
        if (!reply->body) continue;
        // The small answer was read into the big memory: nothing on the way dropped it.
        EXPECT_GE(reply->body->capacity(), BIG);
        client.recycle_body(std::move(*reply->body));
    }

    // A kept-alive connection that the peer closes under the next request: the request
    // goes out again, and the memory taken for the first copy serves the second.
    testing::ScriptedServer closing([&](const testing::SeenRequest&) {
        testing::Reply reply{small_answer};
        reply.close_on_next_request = true;
        return reply;
    });
    for (int call = 0; call < 2; ++call) {
        auto reply = testing::run_awaitable(client.post_json(closing.url(), "{}", std::nullopt));
        ASSERT_TRUE(reply && reply->body);
        EXPECT_EQ(reply->sent_twice, call == 1);
        EXPECT_GE(reply->body->capacity(), BIG);
        client.recycle_body(std::move(*reply->body));
    }
}

// The memory kept for the next body follows the usual answers: an outsized answer's is
// freed once it is given back, and a second one among the latest answers keeps its own.
TEST(HttpClient, TheMemoryOfAnOutsizedBodyIsNotKept) {
    constexpr std::size_t ORDINARY = 100'000;
    constexpr std::size_t OUTSIZED = 8'000'000;
    const std::vector<std::size_t> sizes = {ORDINARY, ORDINARY, ORDINARY, OUTSIZED, ORDINARY, OUTSIZED};
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    testing::ScriptedServer server([&sizes, next](const testing::SeenRequest&) {
        return testing::Reply{testing::http_response(200, "OK", std::string(sizes[next->fetch_add(1)], ' '))};
    });
    HttpClient client(10, ProxySettings{});
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto reply = testing::run_awaitable(client.post_json(server.url(), "{}", std::nullopt));
        ASSERT_TRUE(reply && reply->body);
        client.recycle_body(std::move(*reply->body));
        kept.push_back(client.spare_body_bytes());
    }
    const std::size_t ordinary_memory = ORDINARY + template_reply_padding();
    EXPECT_GE(kept[2], ordinary_memory);
    EXPECT_LT(kept[2], 2 * ordinary_memory);
    EXPECT_LT(kept[3], 2 * ordinary_memory) << "the outsized body's memory";
    EXPECT_GE(kept[4], ordinary_memory);
    EXPECT_LT(kept[4], 2 * ordinary_memory);
    EXPECT_GE(kept[5], OUTSIZED) << "two long answers among the latest are usual";
}

// A body the bridge cannot hold is a failed read with the reason, whether its length is
// announced or it arrives in chunks; the process neither sets the memory aside nor throws.
TEST(HttpClient, ABodyTooLargeToHoldIsAFailedRead) {
    const std::string limit = std::to_string(HttpClient::MAX_BODY_BYTES);
    struct Case {
        std::string_view name;
        std::string head;
        std::string cause;
    };
    const Case cases[] = {
        {"2^62 announced", "Content-Length: 4611686018427387904\r\n",
         "the node announced a body of 4611686018427387904 bytes, more than the bridge can hold (" + limit +
             " bytes)"},
        // Short of std::string's largest size: a reservation that cannot succeed.
        {"2^61 announced", "Content-Length: 2305843009213693952\r\n",
         "the node announced a body of 2305843009213693952 bytes, more than the bridge can hold (" + limit +
             " bytes)"},
        {"2^63 - 1 announced", "Content-Length: 9223372036854775807\r\n",
         "the node announced a body of 9223372036854775807 bytes, more than the bridge can hold (" + limit +
             " bytes)"},
        {"one byte over the limit announced", "Content-Length: " + std::to_string(HttpClient::MAX_BODY_BYTES + 1) + "\r\n",
         "the node announced a body of " + std::to_string(HttpClient::MAX_BODY_BYTES + 1) +
             " bytes, more than the bridge can hold (" + limit + " bytes)"},
        {"a chunk over the limit", fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}", HttpClient::MAX_BODY_BYTES + 1),
         "the node sent a body of more than " + limit + " bytes, more than the bridge can hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScriptedServer server([&c](const testing::SeenRequest&) {
            testing::Reply reply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + c.head +
                                 "\r\n{\"result\":"};
            reply.close_after = true;
            return reply;
        });
        HttpClient client(10, ProxySettings{});
        auto reply = testing::run_awaitable(client.post_json(server.url(), "{}", std::nullopt));
        ASSERT_TRUE(reply) << reply.error().cause;
        EXPECT_EQ(reply->status, 200u);
        EXPECT_FALSE(reply->body);
        ASSERT_TRUE(reply->body_error);
        EXPECT_EQ(reply->body_error->cause, c.cause);
        EXPECT_EQ(client.idle_connections(), 0u);
    }
}

// The peak resident memory of this process so far.
std::size_t peak_rss_bytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// However a node keeps sending, the call ends soon: every part of an answer has a bound,
// and the time limit is one deadline for the whole exchange, even when the node keeps the
// socket full so that no read ever waits. Memory stays bounded all the while.
TEST(HttpClient, EndlessAnswersEndAtTheirBoundOrAtTheDeadline) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string head_text = fmt::format("of more than {} bytes, more than the bridge reads", HttpClient::MAX_HEAD_BYTES);
    const std::string pending_text =
        fmt::format("of more than {} bytes, more than the bridge reads", HttpClient::MAX_PENDING_BYTES);
    const std::string timed_out = "operation timed out";
    const std::string too_large = fmt::format("the node sent a body of more than {} bytes, more than the bridge can hold",
                                              HttpClient::MAX_BODY_BYTES);
    enum class Ends { NoReply, BodyError };
    struct Case {
        std::string_view name;
        std::string raw;
        std::string endless;
        Ends ends;
        std::vector<std::string> causes;  // any of these
        std::string after_pause = {};     // sent between `raw` and `endless`
    };
    // The bound falls within the 328th of these 25-byte heads, in its status line.
    const std::string continue_head = "HTTP/1.1 100 Continue\r\n\r\n";
    const Case cases[] = {
        {"status line", "HTTP/1.1 200 O", "K", Ends::NoReply, {"the node sent a status line " + head_text}},
        {"one header field", "HTTP/1.1 200 OK\r\nX-Long: ", "a", Ends::NoReply, {"the node sent header fields " + head_text}},
        // The parser holds a status line that came alone until the whole head has come.
        {"one header field after a status line that came alone", "HTTP/1.1 200 OK", "a", Ends::NoReply,
         {"the node sent header fields " + head_text}, "\r\nX-Long: "},
        {"header fields", "HTTP/1.1 200 OK\r\n", "X-Field: a\r\n", Ends::NoReply,
         {"the node sent header fields " + head_text}},
        {"interim heads", "", continue_head, Ends::NoReply,
         {fmt::format("the node sent 327 interim 1xx heads, then a status line, of more than {} bytes in all, more "
                      "than the bridge reads",
                      HttpClient::MAX_HEAD_BYTES)}},
        {"header fields after an interim head", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\n", "X-Field: a\r\n",
         Ends::NoReply,
         {fmt::format("the node sent 1 interim 1xx heads, then header fields, of more than {} bytes in all, more than "
                      "the bridge reads",
                      HttpClient::MAX_HEAD_BYTES)}},
        {"chunk-size line", chunked, "0", Ends::BodyError, {"the node sent a chunk-size line " + pending_text}},
        {"chunk extension", chunked + "1;", "a", Ends::BodyError, {"the node sent a chunk-size line " + pending_text}},
        {"chunk extension after a chunk", chunked + "2\r\n{}\r\n5;x=", "y", Ends::BodyError,
         {"the node sent a chunk-size line " + pending_text}},
        {"trailer fields", chunked + "0\r\n", "X-Trailer: a\r\n", Ends::BodyError,
         {"the node sent a trailer " + pending_text}},
        {"one trailer field", chunked + "1\r\n{\r\n0\r\nX-Trailer: ", "a", Ends::BodyError,
         {"the node sent a trailer " + pending_text}},
        // Each chunk costs a thousand bytes and adds one to the body: the body limit is far.
        {"1-byte chunks with long extensions", chunked, "1;" + std::string(1000, 'e') + "\r\n \r\n", Ends::NoReply,
         {timed_out}},
        // How fast these arrive decides which bound comes first.
        {"1-byte chunks", chunked, "1\r\n \r\n", Ends::NoReply, {timed_out, too_large}},
    };
    constexpr std::uint64_t LIMIT_SECS = 1;
    const std::size_t peak_before = peak_rss_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScriptedServer server([&c](const testing::SeenRequest&) {
            testing::Reply reply{c.raw};
            reply.after_pause = c.after_pause;
            reply.endless = c.endless;
            return reply;
        });
        HttpClient client(LIMIT_SECS, ProxySettings{});
        const auto start = std::chrono::steady_clock::now();
        auto reply = testing::run_awaitable(client.post_json(server.url(), "{}", std::nullopt));
        const auto took = std::chrono::steady_clock::now() - start;

        std::string cause;
        if (!reply) {
            cause = reply.error().cause;
            if (cause == timed_out) {
                EXPECT_EQ(reply.error().kind, HttpError::Kind::Timeout);
            }
        } else {
            EXPECT_FALSE(reply->body);
            if (reply->body_error) cause = reply->body_error->cause;
        }
        const bool body_error = reply && reply->body_error;
        if (cause != too_large) {
            EXPECT_EQ(body_error, c.ends == Ends::BodyError);
        }
        EXPECT_TRUE(std::ranges::find(c.causes, cause) != c.causes.end()) << cause;
        EXPECT_LT(took, std::chrono::seconds(LIMIT_SECS) + std::chrono::seconds(2));
        EXPECT_LT(peak_rss_bytes() - peak_before, std::size_t{256} << 20);
    }
}

// A head of exactly `status_bytes` + `field_bytes` bytes: its status line (with its line
// end) and its fields (with the blank line that ends them), then the body "{}".
std::string sized_head(std::size_t status_bytes, std::size_t field_bytes) {
    const std::string status = "HTTP/1.1 200 " + std::string(status_bytes - 15, 'O') + "\r\n";
    std::string fields = "Content-Length: 2\r\nX-Padding: ";
    fields += std::string(field_bytes - fields.size() - 4, 'p') + "\r\n\r\n";
    return status + fields;
}

// Every head of one exchange, interim ones included, counts against the one bound: a
// status line and fields that each fit it alone are still too long together.
TEST(HttpClient, TheHeadsOfOneExchangeShareOneBound) {
    const std::string continue_head = "HTTP/1.1 100 Continue\r\n\r\n";  // 25 bytes
    const std::string limit = std::to_string(HttpClient::MAX_HEAD_BYTES);
    const std::string fields_too_long = "the node sent header fields of more than " + limit +
                                        " bytes, more than the bridge reads";
    const std::string after_continue_too_long = "the node sent 1 interim 1xx heads, then header fields, of more than " +
                                                limit + " bytes in all, more than the bridge reads";
    struct Case {
        std::string_view name;
        std::string interim;
        std::size_t status_bytes;
        std::size_t field_bytes;
        std::optional<std::string> cause;  // none: the answer is read
    };
    const Case cases[] = {
        {"8,000 bytes in all", "", 4000, 4000, std::nullopt},
        {"8,192 bytes in all", "", 4000, 4192, std::nullopt},
        {"8,192 bytes in all after an interim head", continue_head, 60, 8107, std::nullopt},
        {"8,193 bytes in all", "", 4000, 4193, fields_too_long},
        {"a 4,000-byte status line and 8,002 bytes of fields", "", 4000, 8002, fields_too_long},
        {"an 8,000-byte status line and 8,102 bytes of fields", "", 8000, 8102, fields_too_long},
        {"a 17-byte status line and 8,194 bytes of fields", "", 17, 8194, fields_too_long},
        {"8,205 bytes in all after an interim head", continue_head, 60, 8120, after_continue_too_long},
    };
    for (const auto& c : cases) {
        // The parser meets the head whole, or its status line first and the fields later.
        for (const bool split : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, split ? ", the fields after a pause" : ""));
            const std::string head = c.interim + sized_head(c.status_bytes, c.field_bytes);
            const std::size_t fields_at = c.interim.size() + c.status_bytes;
            testing::ScriptedServer server([&](const testing::SeenRequest&) {
                testing::Reply reply{split ? head.substr(0, fields_at) : head + "{}"};
                if (split) reply.after_pause = head.substr(fields_at) + "{}";
                return reply;
            });
            HttpClient client(10, ProxySettings{});
            auto reply = testing::run_awaitable(client.post_json(server.url(), "{}", std::nullopt));
            if (c.cause) {
                EXPECT_FALSE(reply);
                if (!reply) {
                    EXPECT_EQ(reply.error().cause, *c.cause);
                }
            } else {
                ASSERT_TRUE(reply) << reply.error().cause;
                ASSERT_TRUE(reply->body) << reply->body_error->cause;
                EXPECT_EQ(*reply->body, "{}");
            }
        }
    }
}

// A head of `total` bytes whose X-Fold field is folded `folds` times with `fold`, then the
// blank line; its value is 'f's around the folds.
std::string folded_head(std::size_t total, std::string_view fold, std::size_t folds) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Fold: ";
    const std::size_t letters = total - head.size() - folds * fold.size() - 4;
    for (std::size_t line = 0; line <= folds; ++line) {
        if (line > 0) head += fold;
        head += std::string(letters / (folds + 1) + (line == folds ? letters % (folds + 1) : 0), 'f');
    }
    return head + "\r\n\r\n";
}

// A field folded over several lines (obs-fold: a line that begins with a space or a tab
// continues the one before) is read as one line, each fold taken as spaces, up to the one
// bound of the whole head, however long the joined value and however the head arrives.
TEST(HttpClient, FoldedHeaderFieldsAreReadUpToTheHeadBound) {
    const std::string fields_too_long = "the node sent header fields of more than " +
                                        std::to_string(HttpClient::MAX_HEAD_BYTES) +
                                        " bytes, more than the bridge reads";
    struct Case {
        std::string_view name;
        std::string head;
        std::string body;
        std::string outcome;  // the body read, or why the call failed
    };
    const Case cases[] = {
        {"4,179 bytes in all, one fold", folded_head(4179, "\r\n ", 1), "{}", "{}"},
        {"8,192 bytes in all, seven folds of tabs and spaces", folded_head(8192, "\r\n\t \t", 7), "{}", "{}"},
        {"8,193 bytes in all, one fold", folded_head(8193, "\r\n ", 1), "{}", fields_too_long},
        // The framing fields are taken from their unfolded values.
        {"a folded Transfer-Encoding after a long folded field",
         "HTTP/1.1 200 OK\r\nX-Fold: " + std::string(3000, 'f') + "\r\n " + std::string(3000, 'f') +
             "\r\nTransfer-Encoding:\r\n\tchunked\r\n\r\n",
         "2\r\n{}\r\n0\r\n\r\n", "{}"},
    };
    for (const auto& c : cases) {
        const std::string raw = c.head + c.body;
        std::size_t fold_at = raw.find("\r\n");  // the first line end that a space or a tab follows
        while (raw[fold_at + 2] != ' ' && raw[fold_at + 2] != '\t') fold_at = raw.find("\r\n", fold_at + 2);
        // The parser meets the head whole, or the fold's line end without what follows it.
        for (const std::size_t split : {raw.size(), fold_at + 1, fold_at + 2}) {
            SCOPED_TRACE(fmt::format("{}, the first {} bytes at once", c.name, split));
            testing::ScriptedServer server([&](const testing::SeenRequest&) {
                testing::Reply reply{raw.substr(0, split)};
                reply.after_pause = raw.substr(split);
                return reply;
            });
            HttpClient client(10, ProxySettings{});
            auto reply = testing::run_awaitable(client.post_json(server.url(), "{}", std::nullopt));
            const std::string outcome = !reply         ? reply.error().cause
                                        : reply->body ? *reply->body
                                                      : reply->body_error->cause;
            EXPECT_EQ(outcome, c.outcome);
            // An answer read to its end and no further: the connection carries the next call.
            EXPECT_EQ(client.idle_connections(), reply && reply->body ? 1u : 0u);
        }
    }
}

// A body sent as `chunk`-byte chunks.
std::string chunked_response(std::string_view body, std::size_t chunk) {
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string_view piece = body.substr(at, chunk);
        raw += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return raw + "0\r\n\r\n";
}

// A full block's template in the smallest chunks a proxy might cut arrives whole within a
// short limit: the chunks already buffered are parsed at once, not one per read.
TEST(HttpClient, AFullBlockInTinyChunksArrivesWholeWithinTheLimit) {
    std::string body(3'500'000, ' ');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
    const std::string raw = chunked_response(body, 16);
    testing::ScriptedServer server([&raw](const testing::SeenRequest&) { return testing::Reply{raw}; });
    HttpClient client(1, ProxySettings{});
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        auto reply = testing::run_awaitable(client.post_json(server.url(), "{}", std::nullopt));
        ASSERT_TRUE(reply) << reply.error().cause;
        ASSERT_TRUE(reply->body) << reply->body_error->cause;
        EXPECT_TRUE(*reply->body == body);
    }
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace qb
