#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config_reader.h"
#include "config/config_template.h"

namespace qb {
namespace {

std::string parse_error_text(std::string_view path, std::string_view at_line, std::string_view message) {
    return fmt::format(
        "could not parse {}{}: {}. Fix that line, or compare the file with the output of: "
        "quorlan-bridge generate",
        path, at_line, message);
}

struct GoodDocument {
    const char* name;
    const char* document;
    void (*expect)(Config&);  // turns the defaults into the expected Config
};

const GoodDocument GOOD_DOCUMENTS[] = {
    {"empty", "", [](Config&) {}},
    {"only comments and blank lines", "# nothing\n\n   \n", [](Config&) {}},
    {"share difficulty zero is kept", "[stratum]\nshare_difficulty = 0\n",
     [](Config& c) { c.stratum.share_difficulty = 0; }},
    {"top-level network string", "network = \"Testnet\"\n", [](Config& c) { c.network = true; }},
    {"top-level network integer", "network = 7\n", [](Config& c) { c.network = true; }},
    {"top-level network inline table", "network = { name = \"x\", n = [1, 2] }\n",
     [](Config& c) { c.network = true; }},
    {"top-level network table", "[network]\nanything = true\n", [](Config& c) { c.network = true; }},
    {"node network Regtest", "[node]\nnetwork = \"Regtest\"\n",
     [](Config& c) { c.node.network = Network::Regtest; }},
    {"empty texts are set values", "[node]\nrpc_user = \"\"\nrpc_password = \"\"\ncookie_path = \"\"\n",
     [](Config& c) {
         c.node.rpc_user = "";
         c.node.rpc_password = "";
         c.node.cookie_path = std::filesystem::path();
     }},
    {"every node key",
     "[node]\nnetwork = \"Mainnet\"\nrpc_url = \"http://10.0.0.2:8732\"\ncookie_path = \"/c/.cookie\"\n"
     "rpc_user = \"u\"\nrpc_password = \"p\"\ntimeout_secs = 0\nlong_poll_timeout_secs = 18446744073709551\n",
     [](Config& c) {
         c.node = NodeConfig{Network::Mainnet, "http://10.0.0.2:8732", "/c/.cookie", "u", "p", 0,
                             18446744073709551};
     }},
    {"largest ban_after_bad_shares", "[stratum]\nban_after_bad_shares = 4294967295\n",
     [](Config& c) { c.stratum.ban_after_bad_shares = 4294967295u; }},
    {"largest signed integer for u64", "[mining]\npoll_interval_secs = 9223372036854775807\n",
     [](Config& c) { c.mining.poll_interval_secs = 9223372036854775807u; }},
    {"IPv6 listen address", "[stratum]\nlisten_addr = \"[::1]:0\"\n",
     [](Config& c) { c.stratum.listen_addr = *SocketAddress::parse("[::1]:0"); }},
    {"dotted keys", "stratum.max_connections = 1\nmining.long_poll = false\n",
     [](Config& c) {
         c.stratum.max_connections = 1;
         c.mining.long_poll = false;
     }},
    {"array form, trailing values default", "node = [\"Testnet\", \"http://h:1\"]\nmining = [false]\n",
     [](Config& c) {
         c.node.network = Network::Testnet;
         c.node.rpc_url = "http://h:1";
         c.mining.long_poll = false;
     }},
    {"array form, every stratum value",
     "stratum = [\"0.0.0.0:4444\", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n",
     [](Config& c) {
         c.stratum = StratumConfig{*SocketAddress::parse("0.0.0.0:4444"), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
     }},
    {"an @ after the host is not a credential", "[node]\nrpc_url = \"http://127.0.0.1:18732/a@b?c@d\"\n",
     [](Config& c) { c.node.rpc_url = "http://127.0.0.1:18732/a@b?c@d"; }},
    {"CRLF line ends", "[mining]\r\nretry_interval_secs = 1\r\n",
     [](Config& c) { c.mining.retry_interval_secs = 1; }},
};

TEST(ConfigParse, ReadsGoodDocuments) {
    for (const GoodDocument& good : GOOD_DOCUMENTS) {
        SCOPED_TRACE(good.name);
        Config expected = Config::defaults();
        good.expect(expected);
        auto config = Config::parse("bridge.toml", good.document);
        ASSERT_TRUE(config.has_value()) << config.error().text();
        EXPECT_EQ(*config, expected);
    }
}

struct BadDocument {
    const char* name;
    const char* document;
    const char* at_line;
    const char* message;
};

constexpr std::string_view NODE_KEYS =
    "`network`, `rpc_url`, `cookie_path`, `rpc_user`, `rpc_password`, `timeout_secs`, "
    "`long_poll_timeout_secs`";

// Names the keys to use and shows nothing of what the URL held.
constexpr const char* RPC_URL_CREDENTIALS_TEXT =
    "credentials in rpc_url (before the @) are not sent to the node: remove them, and set "
    "rpc_user and rpc_password under [node] instead";

const BadDocument BAD_DOCUMENTS[] = {
    {"unknown top-level key", "bogus = 1\n", " at line 1",
     "unknown field `bogus`, expected one of `network`, `node`, `mining`, `stratum`"},
    {"unknown key on the fifth line", "[node]\ntimeout_secs = 1\n\n# comment\nrpc_uri = \"x\"\n", " at line 5",
     "unknown field `rpc_uri`, expected one of `network`, `rpc_url`, `cookie_path`, `rpc_user`, "
     "`rpc_password`, `timeout_secs`, `long_poll_timeout_secs`"},
    {"unknown mining key", "[mining]\nlongpoll = true\n", " at line 2",
     "unknown field `longpoll`, expected one of `long_poll`, `poll_interval_secs`, `retry_interval_secs`"},
    {"unknown stratum key", "[stratum]\nlisten = \"x\"\n", " at line 2",
     "unknown field `listen`, expected one of `listen_addr`, `keep_jobs`, `max_connections`, "
     "`share_difficulty`, `max_connections_per_address`, `login_timeout_secs`, `idle_timeout_secs`, "
     "`write_timeout_secs`, `ban_after_bad_shares`, `ban_secs`, `max_nonces_per_job`"},
    {"key names are case-sensitive", "[Node]\n", " at line 1",
     "unknown field `Node`, expected one of `network`, `node`, `mining`, `stratum`"},
    {"the first error in the file wins", "[stratum]\nmax_connections = \"x\"\naaa = 1\n", " at line 2",
     "invalid type: string \"x\", expected usize"},
    {"network in lower case", "[node]\nnetwork = \"mainnet\"\n", " at line 2",
     "unknown variant `mainnet`, expected one of `Mainnet`, `Testnet`, `Regtest`"},
    {"listen_addr with a host name", "[stratum]\nlisten_addr = \"localhost:3333\"\n", " at line 2",
     "invalid socket address syntax"},
    {"listen_addr without a port", "[stratum]\nlisten_addr = \"127.0.0.1\"\n", " at line 2",
     "invalid socket address syntax"},
    {"listen_addr not a string", "[stratum]\nlisten_addr = 3333\n", " at line 2",
     "invalid type: integer `3333`, expected socket address"},
    {"ban_after_bad_shares above u32", "[stratum]\nban_after_bad_shares = 4294967296\n", " at line 2",
     "invalid value: integer `4294967296`, expected u32"},
    {"negative timeout", "[node]\ntimeout_secs = -1\n", " at line 2",
     "invalid value: integer `-1`, expected u64"},
    {"timeout as a string of digits", "[node]\ntimeout_secs = \"10\"\n", " at line 2",
     "invalid type: string \"10\", expected u64"},
    {"negative share difficulty", "[stratum]\nshare_difficulty = -5\n", " at line 2",
     "invalid value: integer `-5`, expected u64"},
    {"long_poll as a float", "[mining]\nlong_poll = 1.0\n", " at line 2",
     "invalid type: floating point `1.0`, expected a boolean"},
    {"rpc_url as a boolean", "[node]\nrpc_url = true\n", " at line 2",
     "invalid type: boolean `true`, expected a string"},
    {"a password in rpc_url", "[node]\nrpc_url = \"http://u:secretpw@127.0.0.1:18732\"\n", " at line 2",
     RPC_URL_CREDENTIALS_TEXT},
    {"a user alone in rpc_url", "[node]\n\nrpc_url = \"http://u@127.0.0.1:18732/\"\n", " at line 3",
     RPC_URL_CREDENTIALS_TEXT},
    {"credentials in an rpc_url without a scheme", "[node]\nrpc_url = \"u:pw@127.0.0.1:18732\"\n", " at line 2",
     RPC_URL_CREDENTIALS_TEXT},
    {"a password of the wrong type is not shown", "[node]\nrpc_password = 271828\n", " at line 2",
     "invalid type: integer, expected a string"},
    {"table given an integer", "\nnode = 5\n", " at line 2",
     "invalid type: integer `5`, expected struct NodeConfig"},
    {"table given a string", "mining = \"fast\"\n", " at line 1",
     "invalid type: string \"fast\", expected struct MiningConfig"},
    {"table given a float", "stratum = 2.5\n", " at line 1",
     "invalid type: floating point `2.5`, expected struct StratumConfig"},
    {"array form with a wrong element", "mining = [true, \"10\"]\n", " at line 1",
     "invalid type: string \"10\", expected u64"},
    {"the line is the value's in a multi-line array", "mining = [\n  true,\n  \"10\",\n]\n", " at line 3",
     "invalid type: string \"10\", expected u64"},
    {"a table value spread over lines", "[stratum]\nlisten_addr = [\n  \"x\",\n]\n", " at line 2",
     "invalid type: sequence, expected socket address"},
    {"array form too long", "mining = [true, 1, 2, 3]\n", " at line 1",
     "invalid length 4, expected struct MiningConfig with 3 elements"},
    {"a key given twice", "[node]\ntimeout_secs = 1\ntimeout_secs = 2\n", " at line 3",
     "Error while parsing key-value pair: cannot redefine existing integer 'timeout_secs'"},
    {"a syntax error on the first line", "= 1\n", " at line 1",
     "Error while parsing root table: expected keys, tables, whitespace or comments, saw '='"},
    // toml++ 3.3.0 meets undefined behaviour in its white-space table on most non-ASCII
    // characters, or asserts that these never reach its key parser; as shipped it reports them.
    {"a non-ASCII character where white space may be", "\xc3\xa9", " at line 1",
     "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\xc3\xa9'"},
    {"a non-ASCII character in a table name", "\n[n\xd2\x90" "de]\n", " at line 2",
     "Error while parsing table header: expected ']', saw '\xd2\x90'"},
    {"a table name that starts with a control character", "[\x01]\n", " at line 1",
     "Error while parsing key: expected bare key starting character or string delimiter, saw "
     "'\\u0001'"},
    {"a dotted key part that starts with a control character", "[node]\na.\x01 = 1\n", " at line 2",
     "Error while parsing key: expected bare key starting character or string delimiter, saw "
     "'\\u0001'"},
};

TEST(ConfigParse, RejectsBadDocumentsWithTheirLine) {
    for (const BadDocument& bad : BAD_DOCUMENTS) {
        SCOPED_TRACE(bad.name);
        auto config = Config::parse("bridge.toml", bad.document);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().text(), parse_error_text("bridge.toml", bad.at_line, bad.message));
    }
}

// rpc_url is read as the node's calls read it. Whatever may be a password, in a URL they
// read or in one they cannot, is refused with a text that shows nothing of it; an '@' that
// can only be the path's is left alone.
TEST(ConfigParse, AnRpcUrlThatMayHoldAPasswordIsRefused) {
    constexpr std::pair<std::string_view, bool> cases[] = {
        // The calls cannot read these: the authority ends at the '/', '?' or '#' and leaves
        // "se" or "s%2Fecret" as a port.
        {"http://miner:se/cret@127.0.0.1:18732", true},
        {"http://miner:se?cret@127.0.0.1:18732", true},
        {"http://miner:se#cret@127.0.0.1:18732", true},
        {"http://miner:s%2Fecret/x@127.0.0.1:18732", true},
        {"socks5://miner:secret@127.0.0.1:18732", true},
        // They read these as the host "u" with a query or a fragment.
        {"http://u?p@127.0.0.1:18732", true},
        {"http://u#p@127.0.0.1:18732", true},
        {"http://127.0.0.1:18732?p@x", true},
        // They read these with credentials.
        {"http://miner:se@cret@127.0.0.1:18732", true},
        {"http://u:p@[::1]:18732/", true},
        // The '@' is the path's, or the query's or the fragment's after the path.
        {"http://127.0.0.1:18732/a@b", false},
        {"http://127.0.0.1:18732/?a@b", false},
        {"http://127.0.0.1:18732/#a@b", false},
        // Unreadable without an '@': every call names it.
        {"127.0.0.1:18732", false},
        {"http://127.0.0.1:port", false},
    };
    for (const auto& [url, refused] : cases) {
        SCOPED_TRACE(url);
        auto config = Config::parse("bridge.toml", fmt::format("[node]\nrpc_url = \"{}\"\n", url));
        const std::string outcome = config ? "read as " + config->node.rpc_url : config.error().text();
        EXPECT_EQ(outcome, refused ? parse_error_text("bridge.toml", " at line 2", RPC_URL_CREDENTIALS_TEXT)
                                   : fmt::format("read as {}", url));
    }
}

TEST(ConfigParse, PinsTheWholeParseErrorText) {
    auto config = Config::parse("conf/my.toml", "[node]\nnetwork = \"testnet\"\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(),
              "could not parse conf/my.toml at line 2: unknown variant `testnet`, expected one of "
              "`Mainnet`, `Testnet`, `Regtest`. Fix that line, or compare the file with the output "
              "of: quorlan-bridge generate");
}

TEST(ConfigParse, AReaderMessageWithoutPositionHasNoLine) {
    ConfigError error(ConfigError::Parse{"a.toml", "", "something went wrong"});
    EXPECT_EQ(error.text(), parse_error_text("a.toml", "", "something went wrong"));
}

TEST(ConfigTemplate, HasTheListedShape) {
    EXPECT_EQ(CONFIG_TEMPLATE.size(), 4348u);
    EXPECT_EQ(std::count(CONFIG_TEMPLATE.begin(), CONFIG_TEMPLATE.end(), '\n'), 104);
    EXPECT_TRUE(CONFIG_TEMPLATE.ends_with("# share_difficulty = 10000\n"));
    for (char c : CONFIG_TEMPLATE) {
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c);
    }
    std::istringstream lines{std::string(CONFIG_TEMPLATE)};
    for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.ends_with(' ')) << line;
}

TEST(ConfigTemplate, ReadsBackAsTheDefaults) {
    auto config = Config::parse("generated.toml", CONFIG_TEMPLATE);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(*config, Config::defaults());
}

// Uncommenting the commented examples must give a valid file too, so that the examples
// stay in step with the keys.
TEST(ConfigTemplate, CommentedExamplesAreValidKeys) {
    std::string text(CONFIG_TEMPLATE);
    for (std::string_view key : {"cookie_path", "rpc_user", "rpc_password", "network", "share_difficulty"}) {
        std::string commented = fmt::format("# {} = ", key);
        std::size_t at = text.find(commented);
        ASSERT_NE(at, std::string::npos) << key;
        text.erase(at, 2);
    }
    auto config = Config::parse("examples.toml", text);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->node.network, Network::Testnet);
    EXPECT_EQ(config->node.rpc_user, "user");
    EXPECT_EQ(config->node.rpc_password, "kelpmint");
    EXPECT_EQ(config->node.cookie_path, std::filesystem::path("/var/lib/dizovero/.cookie"));
    EXPECT_EQ(config->stratum.share_difficulty, 10000u);
    EXPECT_FALSE(config->network);
}

class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qb-config-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(std::string_view name, std::string_view content) {
        std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(ConfigFiles, LoadsAFile) {
    auto path = write("a.toml", "[stratum]\nkeep_jobs = 100\n");
    auto config = Config::load(path);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->stratum.keep_jobs, 100u);

    auto loaded = Config::load_or_default(path);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->found);
    EXPECT_EQ(loaded->config, *config);
}

TEST_F(ConfigFiles, ReadFailuresNameThePathTwice) {
    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* error;
    };
    std::filesystem::path missing = dir_ / "missing.toml";
    std::filesystem::path not_utf8 = write("latin1.toml", "# caf\xe9\n");
    std::filesystem::path directory = dir_ / "folder.toml";
    std::filesystem::create_directory(directory);
    const Case cases[] = {
        {"missing", missing, "No such file or directory (os error 2)"},
        {"not UTF-8", not_utf8, "stream did not contain valid UTF-8"},
        {"a directory", directory, "Is a directory (os error 21)"},
        {"a file that never ends", "/dev/zero", "the file goes on past 67108864 bytes, more than the bridge reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = Config::load(c.path);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().text(),
                  fmt::format("could not read {}: {}. Check the path, or write a config with: "
                              "quorlan-bridge generate -o {}",
                              c.path.string(), c.error, c.path.string()));
    }
}

TEST_F(ConfigFiles, OnlyAMissingFileFallsBackToTheDefaults) {
    auto missing = Config::load_or_default(dir_ / "missing.toml");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->found);
    EXPECT_EQ(missing->config, Config::defaults());

    std::filesystem::create_directory(dir_ / "folder.toml");
    auto directory = Config::load_or_default(dir_ / "folder.toml");
    ASSERT_FALSE(directory.has_value());
    EXPECT_TRUE(std::holds_alternative<ConfigError::Read>(directory.error().value));

    auto bad = Config::load_or_default(write("bad.toml", "[mining]\nlong_poll = 1\n"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(std::holds_alternative<ConfigError::Parse>(bad.error().value));
}

TEST_F(ConfigFiles, GenerateWritesTheTemplateAndReportsAFailedWrite) {
    std::filesystem::path output = write("out.toml", std::string(10000, 'x'));  // truncated
    EXPECT_EQ(generate_config(output), 0);
    std::ifstream in(output, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, CONFIG_TEMPLATE);

    std::filesystem::path unwritable = dir_ / "no" / "such" / "dir.toml";
    testing::internal::CaptureStderr();
    EXPECT_EQ(generate_config(unwritable), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("could not write {}: No such file or directory (os error 2). Check that "
                          "its folder exists and is writable\n",
                          unwritable.string()));
}

TEST(ConfigErrorText, PathsThatAreNotUtf8AreShownWithReplacement) {
    // A stray byte and a cut-off character are one replacement each.
    ConfigError error(ConfigError::Read{std::filesystem::path("bad\xff\xe2\x82.toml"), IoError::from_errno(ENOENT)});
    EXPECT_EQ(error.text(),
              "could not read bad\ufffd\ufffd.toml: No such file or directory (os error 2). Check the "
              "path, or write a config with: quorlan-bridge generate -o bad\ufffd\ufffd.toml");
}

TEST(OneLine, FoldsLines) {
    struct Case {
        const char* input;
        const char* output;
    };
    constexpr Case cases[] = {
        {"  a\n\n b  ", "a b"},
        {"  a\r\n\r\n b  ", "a b"},
        {"", ""},
        {" \n\t\r\n ", ""},
        {"  one line  ", "one line"},
        {"inner  spaces\nkept", "inner  spaces kept"},
        {"\xc2\xa0" "x\xe3\x80\x80\n\xe2\x80\x83y", "x y"},  // Unicode white space trimmed
        {"trailing newline\n", "trailing newline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(one_line(c.input), c.output);
    }
}

TEST(SocketAddressParse, AcceptsAddressesWithPortsOnly) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: refused
    };
    constexpr Case cases[] = {
        {"127.0.0.1:3333", "127.0.0.1:3333"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"[::1]:3333", "[::1]:3333"},
        {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
        {"[::ffff:10.0.0.1]:8", "[::ffff:10.0.0.1]:8"},
        {"localhost:3333", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:-1", nullptr},
        {"256.0.0.1:1", nullptr},
        {"1.2.3:1", nullptr},
        {"01.2.3.4:1", nullptr},
        {"::1:3333", nullptr},
        {"[::1]", nullptr},
        {"[::1]3333", nullptr},
        {"[127.0.0.1]:1", nullptr},
        {" 127.0.0.1:1", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<SocketAddress> address = SocketAddress::parse(c.text);
        if (c.shown == nullptr) {
            EXPECT_FALSE(address.has_value());
        } else {
            ASSERT_TRUE(address.has_value());
            EXPECT_EQ(fmt::format("{}", *address), c.shown);
        }
    }
    EXPECT_EQ(StratumConfig{}.listen_addr.to_string(), "127.0.0.1:3333");
    EXPECT_EQ(SocketAddress::parse("[::1]:1")->ip_text(), "::1");
}

TEST(NetworkNames, AreExactAndCaseSensitive) {
    EXPECT_EQ(network_from_config("Mainnet"), Network::Mainnet);
    EXPECT_EQ(network_from_config("Testnet"), Network::Testnet);
    EXPECT_EQ(network_from_config("Regtest"), Network::Regtest);
    EXPECT_EQ(network_from_config("REGTEST").error(),
              "unknown variant `REGTEST`, expected one of `Mainnet`, `Testnet`, `Regtest`");
    EXPECT_EQ(fmt::format("[{:>10}]", Network::Testnet), "[Testnet]");
}

}  // namespace
}  // namespace qb
