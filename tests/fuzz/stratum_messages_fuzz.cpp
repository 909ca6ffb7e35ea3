// Feeds arbitrary bytes through request decoding, every params decoder and the reply
// writers. Beyond "no crash, no sanitizer report", it checks that every reply written
// is JSON that gives back the id it was given, and that log_safe keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "stratum/messages.h"

namespace {

using nlohmann::json;

void require(bool condition) {
    if (!condition) std::abort();
}

// A written reply reads back as one JSON object carrying `id`.
void check_reply(const std::string& written, const json& id) {
    if (written == "{}") return;
    const json parsed = json::parse(written, nullptr, false);
    require(!parsed.is_discarded() && parsed.is_object());
    require(parsed.at("id") == id);
    require(parsed.at("jsonrpc") == "2.0");
    require(written.find('\n') == std::string::npos);
}

void check_log_safe(std::string_view text) {
    const std::string safe = qb::log_safe(text);
    std::size_t characters = 0;
    for (unsigned char c : safe) {
        require(c >= 0x20 && c != 0x7f);
        characters += (c & 0xC0) != 0x80;
    }
    require(characters <= qb::LOG_TEXT_LIMIT);
    require(safe.find("\xc2\x80") == std::string::npos);  // no C1 control either
    for (std::string_view rest = safe; !rest.empty();) {  // nor a line separator or bidi control
        const qb::utf8::Decoded decoded = qb::utf8::decode(rest);
        require(!qb::utf8::is_layout_control(decoded.character));
        rest.remove_prefix(decoded.length);
    }
}

void exercise_params(const json& params, const json& id) {
    if (auto login = qb::decode_login_params(params)) {
        check_log_safe(login->login);
        check_log_safe(login->agent);
        qb::JobParams job{.job_id = login->login,
                          .blob = login->pass,
                          .target = login->agent,
                          .seed_hash = login->rigid.value_or(""),
                          .algo = login->algo && !login->algo->empty() ? login->algo->front() : "",
                          .height = 7};
        auto written = qb::serialize_login_reply(qb::Reply<qb::LoginResult>{
            .id = id, .jsonrpc = "2.0", .error = std::nullopt, .result = qb::LoginResult{.id = "s", .job = job}});
        require(written.has_value());
        check_reply(*written, id);
        const json notification = json::parse(qb::job_notification(job), nullptr, false);
        require(!notification.is_discarded() && notification.at("params").at("job_id") == job.job_id);
    }
    if (auto submit = qb::decode_submit_params(params)) {
        check_log_safe(submit->job_id);
        check_reply(qb::error_reply(id, submit->nonce), id);
        check_reply(qb::status_reply(id, submit->result), id);
    }
    if (auto keepalive = qb::decode_keepalived_params(params)) check_reply(qb::status_reply(id, keepalive->id), id);
    qb::login_algo_list(params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_log_safe(text);

    if (auto request = qb::decode_request(text)) {
        const json id = request->id;
        check_reply(qb::status_reply(id, "OK"), id);
        check_reply(qb::error_reply(id, request->method), id);
        exercise_params(request->params, id);
    } else {
        require(!request.error().text().empty());
    }

    // The params decoders also see whole values that are no request at all.
    const json value = json::parse(text, nullptr, false);
    if (!value.is_discarded()) exercise_params(value, json(nullptr));

    // Miner text that is not UTF-8 must fail to write, never be sent broken.
    const std::string raw(text);
    const std::string written = qb::error_reply(json(1), raw);
    check_reply(written, json(1));
    if (written != "{}") require(json::parse(written).at("error").at("message") == raw);
    return 0;
}
