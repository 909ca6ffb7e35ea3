/*
 * Loads, parses and writes the bridge's configuration, and parses listen addresses. Config::load
 * and Config::load_or_default read the file through read_text_file, which caps its size and
 * requires UTF-8. Config::parse then hands the text to the TOML parser and to deserialize_config.
 * A syntax error thrown by the parser and an error returned by the reader both become one
 * ConfigError::Parse, whose message is folded by one_line, while a failed read becomes
 * ConfigError::Read. SocketAddress::parse accepts only a numeric IPv4 address or a bracketed IPv6
 * address, each with a decimal port, and generate_config writes the built-in template to standard
 * output or to a file.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/console.h"
#include "base/utf8.h"
#include "config/config_reader.h"
#include "config/config_template.h"

namespace qb {

// Reads in 16 KiB chunks until end of file. content.size() never exceeds max_bytes, so max_bytes -
// content.size() cannot wrap: a file of exactly max_bytes is accepted and one byte more is
// longer_than. UTF-8 is checked once on the whole text, because a chunk boundary can split a
// character.
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    std::string content;
    char buffer[16384];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return std::unexpected(IoError::from_errno(error));
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > max_bytes - content.size()) {
            ::close(fd);
            return std::unexpected(IoError::longer_than(max_bytes));
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utf8::is_valid(content)) return std::unexpected(IoError::invalid_utf8());
    return content;
}

namespace {

// Creates or truncates the file (mode 0666 before the process umask) and keeps writing until all
// content is out, since write may take only part of it. The result of close is checked too, as the
// last point where a failed write can show.
std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return std::unexpected(IoError::from_errno(error));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

// Accepts decimal digits only, with no sign. Leading zeros are accepted ("03333" is 3333) and 0 is
// a valid result. The bound is checked after every digit, so "65536" fails at its last digit and a
// long input never overflows port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

// Four decimal octets without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> octets{};
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t end = i < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view part = text.substr(0, end);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        unsigned value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        octets[i] = static_cast<std::uint8_t>(value);
        text.remove_prefix(i < 3 ? end + 1 : end);
    }
    return octets;
}

}  // namespace

// Bracketed text is IPv6: inet_pton must accept what lies between the brackets, and a port must
// follow "]:", so "[::1]" and "[::1]:" are refused. Anything else is split at the last ':' and
// must be dotted IPv4, so an unbracketed "::1:3333" fails.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    SocketAddress address;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        std::string ip(text.substr(1, close - 1));
        if (::inet_pton(AF_INET6, ip.c_str(), address.bytes.data()) != 1) return std::nullopt;
        std::optional<std::uint16_t> port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        address.family = Family::V6;
        address.port = *port;
        return address;
    }
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto octets = parse_ipv4(text.substr(0, colon));
    std::optional<std::uint16_t> port = parse_port(text.substr(colon + 1));
    if (!octets || !port) return std::nullopt;
    // Only the first four bytes are written; the rest keep their zero initial value.
    std::copy(octets->begin(), octets->end(), address.bytes.begin());
    address.family = Family::V4;
    address.port = *port;
    return address;
}

std::string SocketAddress::ip_text() const {
    // INET6_ADDRSTRLEN fits both families. The buffer starts zeroed, so it is a terminated string
    // even when inet_ntop writes nothing.
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::string SocketAddress::to_string() const {
    if (family == Family::V4) return fmt::format("{}:{}", ip_text(), port);
    return fmt::format("[{}]:{}", ip_text(), port);
}

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

std::string ConfigError::text() const {
    if (const Read* read = std::get_if<Read>(&value)) {
        std::string path = path_text(read->path);
        return fmt::format(
            "could not read {}: {}. Check the path, or write a config with: quorlan-bridge "
            "generate -o {}",
            path, read->error.text(), path);
    }
    const Parse& parse = std::get<Parse>(value);
    return fmt::format(
        "could not parse {}{}: {}. Fix that line, or compare the file with the output of: "
        "quorlan-bridge generate",
        path_text(parse.path), parse.at_line, parse.message);
}

std::expected<Config, ConfigError> Config::parse(const std::filesystem::path& path,
                                                 std::string_view text) {
    ReaderError error;
    try {
        // toml::parse throws toml::parse_error on a syntax error, while deserialize_config returns
        // its errors as values; both paths end in the same ReaderError.
        toml::table document = toml::parse(text, path_text(path));
        auto config = deserialize_config(document);
        if (config) return std::move(*config);
        error = std::move(config.error());
    } catch (const toml::parse_error& parse_error) {
        error.message = std::string(parse_error.description());
        // A line of 0 means the parser gave no position, and the message then has no " at line"
        // part.
        if (parse_error.source().begin.line != 0) error.line = parse_error.source().begin.line;
    }
    std::string at_line = error.line ? fmt::format(" at line {}", *error.line) : std::string();
    return std::unexpected(ConfigError::Parse{path, std::move(at_line), one_line(error.message)});
}

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
    auto text = read_text_file(path, MAX_CONFIG_BYTES);
    if (!text) return std::unexpected(ConfigError::Read{path, std::move(text.error())});
    return parse(path, *text);
}

std::expected<LoadedConfig, ConfigError> Config::load_or_default(const std::filesystem::path& path) {
    auto text = read_text_file(path, MAX_CONFIG_BYTES);
    if (!text) {
        // Only a missing file falls back to the defaults; an unreadable or oversized file is still
        // an error.
        if (text.error().not_found()) return LoadedConfig{Config::defaults(), false};
        return std::unexpected(ConfigError::Read{path, std::move(text.error())});
    }
    auto config = parse(path, *text);
    if (!config) return std::unexpected(std::move(config.error()));
    return LoadedConfig{std::move(*config), true};
}

// Example: "a\n  b \n\nc" gives "a b c". The last line, which has no newline after it, is taken
// when find returns npos.
std::string one_line(std::string_view text) {
    std::string out;
    while (true) {
        std::size_t end = text.find('\n');
        std::string_view line = utf8::trim_white_space(text.substr(0, end));
        if (!line.empty()) {
            if (!out.empty()) out.push_back(' ');
            out.append(line);
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

int generate_config(const std::optional<std::filesystem::path>& output) {
    if (!output) {
        std::string_view text = CONFIG_TEMPLATE;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return 0;
    }
    if (auto written = write_file(*output, CONFIG_TEMPLATE); !written) {
        write_line(stderr, fmt::format("could not write {}: {}. Check that its folder exists and is writable",
                                       path_text(*output), written.error().text()));
        return 1;
    }
    return 0;
}

}  // namespace qb
