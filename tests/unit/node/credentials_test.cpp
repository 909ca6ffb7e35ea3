// Credentials: the cookie file's format and location, which source a client uses and what
// it logs, and the one retry after a refusal that re-reads the cookie.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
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

namespace fs = std::filesystem;

// A fresh directory per test, and the node log lines written meanwhile.
class CredentialsTest : public ::testing::Test {
protected:
    // Names the directory after the process id and the test name, so each test gets its own
    // directory. Any leftover directory of the same name is removed first. The log sink collects
    // lines under lines_mutex_, the same lock node_messages takes to read them.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               fmt::format("qb-credentials-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log::install(log::Settings{.filter = *log::parse_filter("info"),
                                   .color = false,
                                   .sink = [this](std::string_view line) {
                                       std::lock_guard lock(lines_mutex_);
                                       lines_.emplace_back(line);
                                   }});
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The ofstream truncates an existing file, so writing the same name again replaces the whole
    // cookie. Binary mode keeps "\r\n" and other bytes exactly as given.
    fs::path write(const std::string& name, std::string_view content) {
        fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Messages on the node target, without time stamps.
    std::vector<std::string> node_messages() {
        std::lock_guard lock(lines_mutex_);
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            // The marker is 23 characters long: a space, "quorlan_bridge" (14), "::" (2), "node"
            // (4), ":" and a space. So substr(at + 23) starts at the message text. Lines logged
            // under other targets are skipped.
            auto at = line.find(" quorlan_bridge::node: ");
            if (at == std::string::npos) continue;
            std::string message = line.substr(at + 23);
            if (!message.empty() && message.back() == '\n') message.pop_back();
            out.push_back(message);
        }
        return out;
    }

    // Leaves rpc_user and rpc_password unset, so the client built from this config takes its
    // credentials from the cookie file.
    NodeConfig cookie_config(const std::string& url, const fs::path& cookie) {
        NodeConfig config;
        config.rpc_url = url;
        config.cookie_path = cookie;
        return config;
    }

    fs::path dir_;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

// The cases show the order of steps. The whole text is trimmed at both ends first, including
// Unicode spaces such as the no-break and em spaces. It is then split at the first colon only.
// Spaces inside the text survive the trim, so "\n a : b \n" gives "a " and " b", and a lone ":"
// gives two empty strings.
TEST_F(CredentialsTest, CookieTextsSplitAtTheFirstColonAfterTrimming) {
    struct Case {
        std::string_view content;
        std::string_view user;
        std::string_view password;
    };
    const Case cases[] = {
        {"__cookie__:abc", "__cookie__", "abc"},
        {"u:p:q", "u", "p:q"},
        {"  u:p \r\n", "u", "p"},
        {"\n a : b \n", "a ", " b"},
        {":", "", ""},
        {"\xc2\xa0user:pass\xe2\x80\x83", "user", "pass"},  // no-break space, em space
        {"us er:pa ss", "us er", "pa ss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Every case rewrites the same ".cookie" file, so each read sees only that case's text.
        auto cookie = read_cookie(write(".cookie", c.content));
        ASSERT_TRUE(cookie) << cookie.error().text();
        // read_cookie returns an expected holding an optional. The outer check means no error
        // occurred; the inner one means a cookie was found.
        ASSERT_TRUE(cookie->has_value());
        EXPECT_EQ((**cookie).user, c.user);
        EXPECT_EQ((**cookie).password, c.password);
    }
}

// Failures fall into two kinds. Text without a colon is a CookieFormat error. Bytes that are not
// UTF-8, a directory and a file longer than 1048576 bytes are CookieRead errors, each with its own
// reason. An absent file is not an error at all.
TEST_F(CredentialsTest, CookieFailures) {
    fs::path no_colon = write("no-colon", "justtext\n");
    auto format = read_cookie(no_colon);
    ASSERT_FALSE(format);
    EXPECT_EQ(format.error(), NodeError(NodeError::CookieFormat{no_colon.string()}));

    fs::path not_utf8 = write("latin1", "user:p\xe4ss");
    auto bytes = read_cookie(not_utf8);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(),
              NodeError(NodeError::CookieRead{not_utf8.string(), "stream did not contain valid UTF-8"}));

    auto directory = read_cookie(dir_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), NodeError(NodeError::CookieRead{dir_.string(), "Is a directory (os error 21)"}));

    // /dev/zero never ends, so this case shows the read stops at the size bound instead of reading
    // forever.
    auto endless = read_cookie("/dev/zero");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), NodeError(NodeError::CookieRead{
                                   "/dev/zero", "the file goes on past 1048576 bytes, more than the bridge reads"}));

    // A missing cookie succeeds with an empty optional, which the client treats as "no
    // credentials".
    auto missing = read_cookie(dir_ / "missing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

// Sets or unsets environment variables for one scope.
class ScopedEnv {
public:
    // A null value unsets the variable. The previous value, if there was one, is copied so the
    // destructor can restore it. Only the name pointer is kept, so the name must outlive the
    // object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Each block restores both variables as it closes. An absolute XDG_CACHE_HOME is used as given,
// while a relative one is ignored in favour of HOME/.cache. With XDG_CACHE_HOME unset and HOME
// empty, the home directory comes from the password database entry for the current user.
TEST_F(CredentialsTest, DefaultCookiePathFollowsTheCacheDirectoryRules) {
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "/xdg/cache");
        ScopedEnv home("HOME", "/home/miner");
        EXPECT_EQ(default_cookie_path(), fs::path("/xdg/cache/zebra/.cookie"));
    }
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
        ScopedEnv home("HOME", "/home/miner");
        EXPECT_EQ(default_cookie_path(), fs::path("/home/miner/.cache/zebra/.cookie"));
    }
    {
        ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
        ScopedEnv home("HOME", "");
        passwd* entry = ::getpwuid(::getuid());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(default_cookie_path(), fs::path(entry->pw_dir) / ".cache/zebra/.cookie");
    }
}

// A password without a user is refused before the cookie is read, so the garbage cookie causes no
// error and nothing is logged. Configured user and password win over any cookie, and "never-read"
// is not opened. A missing cookie still gives a client, with a CookieFile source and no
// credentials. A malformed cookie fails construction with CookieFormat.
TEST_F(CredentialsTest, ConstructionPicksTheSourceAndSaysWhich) {
    NodeConfig only_password;
    only_password.rpc_password = "secret";
    only_password.cookie_path = write(".cookie", "garbage without colon");
    auto refused = new_node_client(only_password);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NodeError(NodeError::UserPasswordPair{}));
    EXPECT_TRUE(node_messages().empty());

    NodeConfig both;
    both.rpc_user = "u";
    both.rpc_password = "secret";
    both.cookie_path = dir_ / "never-read";
    auto configured = new_node_client(both);
    ASSERT_TRUE(configured);
    EXPECT_TRUE((*configured)->auth_source().is<AuthSource::UserPassword>());

    fs::path cookie = write("found", "__cookie__:x\n");
    auto with_cookie = new_node_client(cookie_config("http://127.0.0.1:1", cookie));
    ASSERT_TRUE(with_cookie);
    EXPECT_EQ((*with_cookie)->credentials(), (RpcCredentials{"__cookie__", "x"}));

    fs::path missing = dir_ / "missing";
    auto without = new_node_client(cookie_config("http://127.0.0.1:1", missing));
    ASSERT_TRUE(without);
    EXPECT_TRUE((*without)->auth_source().is<AuthSource::CookieFile>());
    EXPECT_FALSE((*without)->credentials());

    auto broken = new_node_client(cookie_config("http://127.0.0.1:1", write("broken", "nocolon")));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is<NodeError::CookieFormat>());

    // Only the three successful constructions log a line; the refused and broken ones add nothing.
    std::vector<std::string> expected = {
        "Using rpc_user and rpc_password from the config",
        fmt::format("Using the node's RPC cookie at {}", cookie.string()),
        fmt::format("No RPC cookie at {}, connecting without credentials (for a node with "
                    "enable_cookie_auth = false)",
                    missing.string()),
    };
    EXPECT_EQ(node_messages(), expected);
    // The configured password must not appear in any logged line, whatever its target.
    for (const auto& line : lines_) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// The hint depends on the auth source and on the second argument, which tells whether credentials
// were sent. Sent cookie credentials mean a stale cookie; unsent ones mean the cookie file was
// missing.
TEST_F(CredentialsTest, HintsDependOnTheSourceAndWhetherCredentialsWentOut) {
    const std::string advice =
        "set node.cookie_path to the .cookie file in the cookie_dir under [rpc] in dizovero.toml";
    EXPECT_EQ(unauthorized_hint(AuthSource::UserPassword{}, true),
              "check node.rpc_user and node.rpc_password, or remove both to use the node's cookie");
    EXPECT_EQ(unauthorized_hint(AuthSource::CookieFile{"/c/.cookie"}, true),
              "the cookie at /c/.cookie is not the one quorland is using: " + advice);
    EXPECT_EQ(unauthorized_hint(AuthSource::CookieFile{"/c/.cookie"}, false),
              "dizovero has cookie authentication on and there is no cookie at /c/.cookie: " + advice);
    EXPECT_EQ(unauthorized_hint(AuthSource::NoCredentials{}, false),
              "dizovero has cookie authentication on: " + advice);
}

// A node that takes exactly one Authorization header value and refuses the rest.
ScriptedServer node_accepting(std::shared_ptr<std::string> accepted) {
    // The accepted value sits behind a shared_ptr, so a test can change it while the server runs.
    // The header must match exactly, and an absent header compares as "".
    return ScriptedServer([accepted](const SeenRequest& request) {
        if (request.header("authorization") != *accepted)
            return Reply{http_response(401, "Unauthorized", "")};
        return json_reply(R"({"result":{"chain":"main","blocks":7}})");
    });
}

std::string basic(std::string_view user_password) { return "Basic " + base64_encode(user_password); }

// Reads the JSON-RPC "id" from the request body. The tests use it to check that a retry goes out
// as a new request with the next id.
std::uint64_t id_of(const SeenRequest& request) {
    return nlohmann::json::parse(request.body)["id"].get<std::uint64_t>();
}

// Three requests are expected. The first succeeds with the old cookie and the second is refused
// with it. The third carries the cookie reloaded after the refusal. Its id is one more than the
// refused request's.
TEST_F(CredentialsTest, ARestartedNodesNewCookieIsReadAfterTheRefusal) {
    fs::path cookie = write(".cookie", "__cookie__:old");
    auto accepted = std::make_shared<std::string>(basic("__cookie__:old"));
    auto server = node_accepting(accepted);
    auto client = *new_node_client(cookie_config(server.url(), cookie));
    ASSERT_TRUE(run_awaitable(get_blockchain_info(client)));

    // the node restarts with a new cookie
    write(".cookie", "__cookie__:new\n");
    *accepted = basic("__cookie__:new");
    auto info = run_awaitable(get_blockchain_info(client));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->blocks, 7u);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].header("authorization"), basic("__cookie__:old"));
    EXPECT_EQ(seen[2].header("authorization"), basic("__cookie__:new"));
    EXPECT_EQ(id_of(seen[1]) + 1, id_of(seen[2]));
    EXPECT_EQ(node_messages().back(), fmt::format("Reloaded the node's RPC cookie at {}", cookie.string()));
}

// A node that stores a block, drops the connection unanswered and restarts with a new
// cookie refuses the copy sent again; after the reload it answers the next copy
// "duplicate", for the block it holds from the first. The answer says a copy may have
// reached the node before, as for a block sent twice without a refusal in between.
TEST_F(CredentialsTest, ACopyDroppedBeforeARefusalStillCountsAsSent) {
    struct Case {
        std::string_view name;
        bool drop_first_copy;
        std::size_t requests;  // submitblock requests the node reads
    };
    const Case cases[] = {
        {"stored and dropped, then refused", true, 3},
        {"refused at once", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path cookie = write(".cookie", "__cookie__:old");
        const std::string fresh = basic("__cookie__:new");
        const bool drop = c.drop_first_copy;
        // Answers getblockchaininfo normally. A submitblock that arrives on connection 1 is
        // dropped unanswered when drop is set. Any other submitblock is refused unless it carries
        // the new cookie, and answered "duplicate" if it does.
        ScriptedServer server([fresh, drop](const SeenRequest& request) {
            const auto method = nlohmann::json::parse(request.body)["method"];
            if (method != "submitblock") return json_reply(R"({"result":{"chain":"main","blocks":7}})");
            if (drop && request.connection == 1) return Reply{"", 0, true};
            if (request.header("authorization") != fresh) return Reply{http_response(401, "Unauthorized", "")};
            return json_reply(R"({"result":"duplicate"})");
        });
        auto client = *new_node_client(cookie_config(server.url(), cookie));
        ASSERT_TRUE(run_awaitable(get_blockchain_info(client)));  // a kept-alive connection

        write(".cookie", "__cookie__:new\n");
        auto answer = run_awaitable(submit_block_answer(client, "00"));
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->outcome, SubmitOutcome::Duplicate);
        EXPECT_EQ(answer->sent_twice, c.drop_first_copy);
        std::size_t submits = 0;
        // The comparison yields a bool, so each request whose body mentions submitblock adds one.
        // With a drop that is three: the dropped copy, its resend refused with the old cookie, and
        // the copy sent after the reload.
        for (const auto& request : server.requests()) submits += request.body.find("submitblock") != std::string::npos;
        EXPECT_EQ(submits, c.requests);
    }
}

// No cookie exists, so both requests go out without an Authorization header. The one retry after
// the refusal is refused again. The error then carries the no-cookie hint, and the ids run 0 then
// 1.
TEST_F(CredentialsTest, ARefusalWithoutACookieRetriesOnceWithoutCredentials) {
    auto accepted = std::make_shared<std::string>("nobody");
    auto server = node_accepting(accepted);
    fs::path cookie = dir_ / ".cookie";
    auto client = *new_node_client(cookie_config(server.url(), cookie));

    auto refused = run_awaitable(get_blockchain_info(client));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("dizovero refused the bridge's RPC credentials: dizovero has cookie "
                          "authentication on and there is no cookie at {}: set node.cookie_path to "
                          "the .cookie file in the cookie_dir under [rpc] in dizovero.toml",
                          cookie.string()));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) EXPECT_EQ(request.header("authorization"), "");
    EXPECT_EQ(id_of(seen[0]), 0u);
    EXPECT_EQ(id_of(seen[1]), 1u);
}

// With credentials from the config there is no reload and no retry, so one refused request yields
// Unauthorized.
TEST_F(CredentialsTest, ConfiguredCredentialsAreNeverRetried) {
    auto accepted = std::make_shared<std::string>("nobody");
    auto server = node_accepting(accepted);
    NodeConfig config;
    config.rpc_url = server.url();
    config.rpc_user = "u";
    config.rpc_password = "p";
    auto refused = run_awaitable(get_blockchain_info(*new_node_client(config)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<NodeError::Unauthorized>());
    EXPECT_EQ(server.requests().size(), 1u);
}

// The cookie becomes malformed before the first call. When the refusal triggers a reload, the
// format error is returned instead of Unauthorized. No second request goes out, and the client
// keeps the credentials it had.
TEST_F(CredentialsTest, AnUnreadableCookieAtTheReloadReplacesTheRefusal) {
    fs::path cookie = write(".cookie", "__cookie__:old");
    auto accepted = std::make_shared<std::string>("nobody");
    auto server = node_accepting(accepted);
    auto client = *new_node_client(cookie_config(server.url(), cookie));
    write(".cookie", "no colon here");
    auto result = run_awaitable(get_blockchain_info(client));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), NodeError(NodeError::CookieFormat{cookie.string()}));
    EXPECT_EQ(server.requests().size(), 1u);
    // the old credentials stay
    EXPECT_EQ(client->credentials(), (RpcCredentials{"__cookie__", "old"}));
}

}  // namespace
}  // namespace qb
