// A small HTTP/1.1 client for JSON POSTs to the node: one total time limit per request,
// kept-alive connections to the node pooled across callers (never those to a proxy),
// and the standard proxy variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/http_url.h"

namespace qb {

// Why a request got no answer. Only the innermost cause is kept: that is what users see.
struct HttpError {
    enum class Kind {
        Connect,  // resolving or connecting failed
        Timeout,  // the request's time limit ran out
        Other,    // a bad URL, or the exchange broke after connecting
    };

    Kind kind = Kind::Other;
    std::string cause;
};

// The innermost cause on one line ("Connection refused (os error 111)").
std::string root_cause_text(const HttpError& error);

// "404 Not Found": the code and its phrase from the IANA registry, "<unknown status code>"
// for a code the registry does not name.
std::string_view reason_phrase(unsigned status);
std::string status_text(unsigned status);

struct HttpReply {
    unsigned status = 0;
    // "404 Not Found"; "<unknown status code>" without a standard phrase.
    std::string status_text;
    // Absent for a 401 (the body is left unread) or when reading it failed.
    std::optional<std::string> body;
    std::optional<HttpError> body_error;
    // The request went out a second time, on a new connection, after a kept-alive one
    // closed without answering a first copy that had been written whole. The peer may
    // have acted on that copy.
    bool sent_twice = false;
};

class HttpClient {
public:
    // The largest body read, announced or arriving; a larger one is a failed read. A full
    // block's template (a 2 MB block) is about 3.5 MB of JSON: this is more than four times
    // that, and bounds what one answer can cost (the body and the JSON parser's memory).
    static constexpr std::uint64_t MAX_BODY_BYTES = 16 * 1024 * 1024;
    // The status line and the header fields together, at most; with the interim 1xx heads
    // that may come before them, when there are any.
    static constexpr std::uint32_t MAX_HEAD_BYTES = 8192;
    // A chunk-size line with its extensions, and the trailer, at most: what the parser
    // must hold whole before it can take it.
    static constexpr std::size_t MAX_PENDING_BYTES = 64 * 1024;

    HttpClient(std::uint64_t time_limit_secs, ProxySettings proxy);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs `body` as application/json to `url`, with basic authentication when
    // `basic_auth` ("user:password") is given. The time limit is one deadline for
    // everything up to the end of the body, however the node sends. Interim 1xx heads are
    // skipped; 101 Switching Protocols fails the exchange. A reused connection that the peer
    // closes before a byte of the answer arrives costs nothing: the request is sent again on a new connection, within
    // the same time limit, and the reply says whether the node may have had the first
    // copy (`sent_twice`).
    boost::asio::awaitable<std::expected<HttpReply, HttpError>> post_json(
        std::string url, std::string body, std::optional<std::string> basic_auth);

    // Takes back a reply's body once it has been decoded: the next answer is read into
    // that memory. A full block's template is megabytes, and touching that much fresh
    // memory costs more than reading and parsing it. The largest body given back is kept,
    // unless it is far larger than the usual answers (then it is freed); an exchange that
    // returns no body keeps the memory itself.
    void recycle_body(std::string body);

    // Idle pooled connections, the memory kept for the next body, and the calls waiting
    // for host names' lookups under way; for tests.
    std::size_t idle_connections() const;
    std::size_t spare_body_bytes() const;
    std::size_t lookup_waiters() const;

private:
    // The exchange itself, run on a strand of its own (see post_json).
    boost::asio::awaitable<std::expected<HttpReply, HttpError>> exchange(
        std::string url, std::string body, std::optional<std::string> basic_auth);

    std::string take_spare_body();
    // Keeps memory that carried no answer, as recycle_body does, without counting it.
    void keep_spare_body(std::string memory);

    struct Pool;
    std::uint64_t time_limit_secs_;
    ProxySettings proxy_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace qb
