// A getblocktemplate answer from its bytes to a validated template, for templates of 0,
// 500, 2,000 and 5,000 transactions of 200 to 400 bytes, split into its steps:
//
//   BM_Read       the HTTP exchange with a loopback server that sends the answer
//   BM_ReadChunked  the same for the 5,000-transaction answer sent in chunks of 16 B,
//                   1 KiB and 16 KiB, against the same bytes with Content-Length (0),
//                   each body given back for the next as the node client does
//   BM_Parse      the JSON parse the bridge does on the body
//   BM_Decode     body to BlockTemplate, parse included, as the bridge does it
//   BM_Validate   validate_template of the decoded template
//   BM_Intake     body to validated template (BM_Decode + BM_Validate)
//   BM_FullDecode body to BlockTemplate the full way, that of every answer the fast way
//                 leaves alone (and of the other methods' answers)
//   BM_BareParse  nlohmann::json::parse of the same bytes alone, for the ratios
//
// The file builds on older trees too (without node/template_reply.h it measures the
// nlohmann decoding, without node/reply_json.h the full way through decode_rpc_reply),
// so that one run can compare two builds.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "job/header.h"
#include "job/target.h"
#include "job/validate.h"
#include "node/http_client.h"
#include "node/records.h"
#include "node/rpc_reply.h"

#if __has_include("node/template_reply.h")
#include <simdjson.h>

#include "node/template_reply.h"
#define QB_FAST_TEMPLATE_REPLY 1
#endif
#if __has_include("node/reply_json.h")
#define QB_REPLY_JSON 1
#endif

namespace {

constexpr qb::Network NETWORK = qb::Network::Mainnet;
constexpr std::uint32_t BITS = 0x1f07ffff;

// A consistent answer: random transactions, their hashes, the merkle root over them
// and a target that is nBits' expansion.
std::string template_answer(std::size_t transactions) {
    std::mt19937_64 random(transactions);
    auto random_bytes = [&](std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        return bytes;
    };
    auto random_hash = [&] {
        qb::Bytes32 hash{};
        for (auto& b : hash) b = static_cast<std::uint8_t>(random());
        return hash;
    };
    auto transaction = [&](std::size_t size, const qb::Bytes32& hash) {
        return nlohmann::json{{"data", qb::bytes_hex(random_bytes(size))},
                              {"hash", qb::hash_hex(hash)},
                              {"fee", 1000},
                              {"depends", nlohmann::json::array()}};
    };

    std::vector<qb::Bytes32> leaves;
    leaves.push_back(random_hash());
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < transactions; ++i) {
        leaves.push_back(random_hash());
        list.push_back(transaction(200 + random() % 201, leaves.back()));
    }
    const qb::U256 target = *qb::bits_to_target(BITS, NETWORK);
    nlohmann::json result = {
        {"version", 4},
        {"previousblockhash", qb::hash_hex(random_hash())},
        {"blockcommitmentshash", qb::hash_hex(random_hash())},
        {"defaultroots", {{"merkleroot", qb::hash_hex(qb::merkle_root(leaves))}}},
        {"transactions", std::move(list)},
        {"coinbasetxn", transaction(250, leaves.front())},
        {"longpollid", "0000000000000000000000000000000000000000000000000000000000000000-1"},
        {"target", qb::bytes_hex(target.to_be_bytes())},
        {"mintime", 1700000000},
        {"curtime", 1700000600},
        {"maxtime", 1700007200},
        {"bits", fmt::format("{:08x}", BITS)},
        {"height", 3000000},
        {"sizelimit", 2000000},
        {"submitold", false},
        {"seedhash", qb::bytes_hex(random_hash())},
        {"seedheight", 2996224},
        {"algo", "rx/quorlan2"},
    };
    // A node writes its members in its own order, not sorted: longest last here.
    nlohmann::ordered_json answer;
    answer["result"] = nlohmann::ordered_json::parse(result.dump());
    answer["error"] = nullptr;
    answer["id"] = 1;
    return answer.dump();
}

const std::string& answer_for(std::size_t transactions) {
    static std::map<std::size_t, std::string> answers;
    auto [it, made] = answers.try_emplace(transactions);
    if (made) it->second = template_answer(transactions);
    return it->second;
}

#ifdef QB_FAST_TEMPLATE_REPLY
// One reader for every answer, as the node client keeps one.
qb::TemplateReader& reader() {
    static qb::TemplateReader one;
    return one;
}
#endif

// The bridge's way from body to template.
std::expected<qb::BlockTemplate, std::string> decode(const std::string& body) {
#ifdef QB_FAST_TEMPLATE_REPLY
    auto decoded = reader().decode("http://127.0.0.1", 200, "200 OK", body);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
#else
    auto result = qb::decode_rpc_reply("http://127.0.0.1", "getblocktemplate", 200, "200 OK", body);
    if (!result) return std::unexpected(result.error().text());
    auto decoded = qb::block_template_from_json(*result);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
#endif
}

// A body as HttpClient leaves it: with the room it reserves past the end.
std::string as_received(const std::string& answer) {
    std::string body;
#ifdef QB_FAST_TEMPLATE_REPLY
    body.reserve(answer.size() + qb::template_reply_padding());
#endif
    body = answer;
    return body;
}

void report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The answer as the server sends it: with Content-Length, or in chunks of `chunk` bytes.
std::string response_for(const std::string& body, std::size_t chunk) {
    if (chunk == 0)
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           body.size(), body);
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string_view piece = std::string_view(body).substr(at, chunk);
        response += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return response + "0\r\n\r\n";
}

// A loopback HTTP/1.1 server that answers every request on its connections with the same
// bytes, made once, keeping them open.
class AnswerServer {
public:
    explicit AnswerServer(const std::string& body, std::size_t chunk = 0) : response_(response_for(body, chunk)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0)
            throw std::runtime_error("could not listen on loopback");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~AnswerServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            connection_ = fd;
            std::string request;
            char chunk[4096];
            for (;;) {
                const auto head = request.find("\r\n\r\n");
                if (head != std::string::npos) {
                    const auto at = request.find("Content-Length: ");
                    const std::size_t length = std::stoul(request.substr(at + 16));
                    if (request.size() >= head + 4 + length) {
                        request.erase(0, head + 4 + length);
                        ::send(fd, response_.data(), response_.size(), MSG_NOSIGNAL);
                        continue;
                    }
                }
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                request.append(chunk, static_cast<std::size_t>(got));
            }
            connection_ = -1;
            ::close(fd);
        }
    }

    std::string response_;
    int listener_ = -1;
    std::atomic<int> connection_{-1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// One getblocktemplate exchange with the server, as the node client makes it.
std::expected<qb::HttpReply, qb::HttpError> read_answer(qb::HttpClient& client, const AnswerServer& server) {
    const std::string request = R"({"id":0,"jsonrpc":"2.0","method":"getblocktemplate","params":[{"mode":"template"}]})";
    boost::asio::io_context context;
    auto reply = boost::asio::co_spawn(context, client.post_json(server.url(), request, std::nullopt),
                                       boost::asio::use_future);
    context.run();
    return reply.get();
}

void BM_Read(benchmark::State& state) {
    const std::string& answer = answer_for(static_cast<std::size_t>(state.range(0)));
    AnswerServer server(answer);
    qb::HttpClient client(30, qb::ProxySettings{});
    for (auto _ : state) {
        auto got = read_answer(client, server);
        if (!got || !got->body || got->body->size() != answer.size()) state.SkipWithError("the exchange failed");
        benchmark::DoNotOptimize(got);
    }
    report(state, answer.size());
}

void BM_ReadChunked(benchmark::State& state) {
    const std::string& answer = answer_for(5000);
    AnswerServer server(answer, static_cast<std::size_t>(state.range(0)));
    qb::HttpClient client(30, qb::ProxySettings{});
    for (auto _ : state) {
        auto got = read_answer(client, server);
        if (!got || !got->body || *got->body != answer) {
            state.SkipWithError("the exchange failed");
            break;
        }
        // As the node client does: the next answer is read into this one's memory.
        client.recycle_body(std::move(*got->body));
    }
    report(state, answer.size());
}

void BM_Parse(benchmark::State& state) {
    const std::string body = as_received(answer_for(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
#ifdef QB_FAST_TEMPLATE_REPLY
        static simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(body).get(root)) state.SkipWithError("the answer does not parse");
        benchmark::DoNotOptimize(root);
#else
        auto result = qb::decode_rpc_reply("http://127.0.0.1", "getblocktemplate", 200, "200 OK", body);
        if (!result) state.SkipWithError("the answer does not parse");
        benchmark::DoNotOptimize(result);
#endif
    }
    report(state, body.size());
}

void BM_Decode(benchmark::State& state) {
    const std::string body = as_received(answer_for(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto decoded = decode(body);
        if (!decoded) state.SkipWithError(decoded.error().c_str());
        benchmark::DoNotOptimize(decoded);
    }
    report(state, body.size());
}

void BM_Validate(benchmark::State& state) {
    const std::string body = as_received(answer_for(static_cast<std::size_t>(state.range(0))));
    const qb::BlockTemplate t = *decode(body);
    for (auto _ : state) {
        auto target = qb::validate_template(t, NETWORK);
        if (!target) state.SkipWithError(target.error().text().c_str());
        benchmark::DoNotOptimize(target);
    }
    report(state, body.size());
}

void BM_Intake(benchmark::State& state) {
    const std::string body = as_received(answer_for(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto decoded = decode(body);
        if (!decoded) {
            state.SkipWithError(decoded.error().c_str());
            break;
        }
        auto target = qb::validate_template(*decoded, NETWORK);
        if (!target) state.SkipWithError(target.error().text().c_str());
        benchmark::DoNotOptimize(target);
    }
    report(state, body.size());
}

void BM_FullDecode(benchmark::State& state) {
    const std::string body = as_received(answer_for(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
#ifdef QB_REPLY_JSON
        auto decoded = qb::decode_rpc_result("http://127.0.0.1", "getblocktemplate", 200, "200 OK", body,
                                             qb::block_template_from_json);
        if (!decoded) state.SkipWithError(decoded.error().text().c_str());
#else
        auto result = qb::decode_rpc_reply("http://127.0.0.1", "getblocktemplate", 200, "200 OK", body);
        if (!result) state.SkipWithError(result.error().text().c_str());
        auto decoded = qb::block_template_from_json(*result);
        if (!decoded) state.SkipWithError(decoded.error().text().c_str());
#endif
        benchmark::DoNotOptimize(decoded);
    }
    report(state, body.size());
}

void BM_BareParse(benchmark::State& state) {
    const std::string body = as_received(answer_for(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto value = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(value);
    }
    report(state, body.size());
}

#define INTAKE_BENCHMARK(name) \
    BENCHMARK(name)->Arg(0)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)

INTAKE_BENCHMARK(BM_Read);
BENCHMARK(BM_ReadChunked)->Arg(0)->Arg(16)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
INTAKE_BENCHMARK(BM_Parse);
INTAKE_BENCHMARK(BM_Decode);
INTAKE_BENCHMARK(BM_Validate);
INTAKE_BENCHMARK(BM_Intake);
INTAKE_BENCHMARK(BM_FullDecode);
INTAKE_BENCHMARK(BM_BareParse);

}  // namespace

BENCHMARK_MAIN();
