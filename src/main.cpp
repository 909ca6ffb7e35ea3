// Process entry: builds the runtime, parses the command line, installs logging, loads
// the configuration and hands over to the template check or to the serving run.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/console.h"
#include "bridge/entry.h"
#include "config/config.h"
#include "log/log.h"
#include "node/answer_memory.h"
#include "runtime/runtime.h"

namespace {

constexpr std::string_view VERSION = "0.2.0";
constexpr std::string_view SHORT_DESCRIPTION =
    "Serves Quorlan block templates to RandomX miners as stratum jobs";
constexpr std::string_view LONG_DESCRIPTION =
    "Serves Quorlan block templates to RandomX miners.\n"
    "\n"
    "Runs without a config file: it then reads quorlan-bridge.toml from the current directory "
    "if there is one, and otherwise uses the defaults.";
static_assert(LONG_DESCRIPTION.size() == 189);

// Exit statuses of the command line itself.
constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_USAGE = 2;
// A broken invariant on the main thread, or a runtime that cannot be built.
constexpr int STATUS_PANIC = 101;

struct Subcommand {
    struct Generate {
        std::optional<std::filesystem::path> output;
    };
    Generate generate;
};

struct Args {
    std::optional<std::filesystem::path> config;
    bool check_template = false;
    std::optional<Subcommand> command;
};

// The parsed command line, or the exit status when parsing already ended the program
// (help, version, or a usage error).
std::variant<Args, int> parse_args(std::span<char*> argv) {
    CLI::App app(std::string(SHORT_DESCRIPTION), "quorlan-bridge");
    app.set_help_flag("-h", "Print help (see more with '--help')");
    app.set_help_all_flag("--help", "Print help (see a summary with '-h')");
    app.set_version_flag("-V,--version", fmt::format("quorlan-bridge {}", VERSION), "Print version");
    app.require_subcommand(0, 1);

    std::string config_path;
    bool check_template = false;
    app.add_option("-c,--config", config_path,
                   "The configuration file to read [default: quorlan-bridge.toml, if it exists]")
        ->type_name("CONFIG");
    app.add_flag("--check-template", check_template,
                 "Check that the node is synced, serves a template, and accepts the block the "
                 "bridge assembles from it, then exit. Prints one line")
;

    CLI::App* generate = app.add_subcommand(
        "generate", "Print a complete configuration file, with every default and what it does");
    std::string output_path;
    generate->add_option("-o,--output", output_path, "Write it to this file instead of standard output")
        ->type_name("OUTPUT");

    CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    std::vector<std::string> help_topics;
    help->add_option("subcommand", help_topics, "The subcommand whose help to print")->type_name("COMMAND");

    auto usage_error = [](std::string_view message) {
        qb::write_line(stderr, fmt::format("error: {}", message));
        fmt::print(stderr, "\nFor more information, try '--help'.\n");
        std::fflush(stderr);
        return STATUS_USAGE;
    };
    // The formatter directly, so that `help` shows the command it names rather than
    // the selected subcommand.
    auto print_help = [](const CLI::App& shown) {
        std::string name = shown.get_parent() ? "quorlan-bridge " + shown.get_name() : shown.get_name();
        std::string text = shown.get_formatter()->make_help(&shown, name, CLI::AppFormatMode::Normal);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return STATUS_OK;
    };

    // The command whose help flag was given: a subcommand's own, or the main command's.
    auto selected = [](const CLI::App& main_app) -> const CLI::App& {
        auto subcommands = main_app.get_subcommands();
        return subcommands.empty() ? main_app : *subcommands.front();
    };

    // A flag takes nothing: "--check-template=false" must not quietly start serving. The
    // parser accepts a value that matches the flag's own ("=true", "="), so refuse every
    // value here, before it parses.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string_view token = argv[i];
        if (token == "--") break;
        if (token.starts_with("--check-template="))
            return usage_error(fmt::format("unexpected value '{}' for '--check-template': it takes none",
                                           token.substr(token.find('=') + 1)));
    }

    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        return print_help(selected(app));
    } catch (const CLI::CallForAllHelp&) {
        app.description(std::string(LONG_DESCRIPTION));
        return print_help(selected(app));
    } catch (const CLI::CallForVersion& version) {
        fmt::print("{}\n", version.what());
        std::fflush(stdout);
        return STATUS_OK;
    } catch (const CLI::ParseError& error) {
        return usage_error(error.what());
    }

    if (help->parsed()) {
        if (help_topics.empty()) {
            app.description(std::string(LONG_DESCRIPTION));
            return print_help(app);
        }
        if (help_topics.size() > 1) return usage_error("the help subcommand takes one subcommand name");
        if (help_topics[0] == "generate") return print_help(*generate);
        if (help_topics[0] == "help") return print_help(*help);
        return usage_error(fmt::format("unrecognized subcommand '{}'", help_topics[0]));
    }

    Args args;
    if (app.count("--config") > 0) args.config = std::filesystem::path(config_path);
    args.check_template = check_template;
    if (generate->parsed()) {
        Subcommand command;
        if (generate->count("--output") > 0) command.generate.output = std::filesystem::path(output_path);
        args.command = command;
    }
    return args;
}

boost::asio::awaitable<int> async_main(std::span<char*> argv, boost::asio::any_io_executor workers) {
    std::variant<Args, int> parsed = parse_args(argv);
    if (const int* status = std::get_if<int>(&parsed)) co_return *status;
    Args& args = std::get<Args>(parsed);

    // Runs before logging so that its output is the text alone.
    if (args.command) co_return qb::generate_config(args.command->generate.output);

    auto logging = qb::log::init_logging(args.check_template, qb::runtime::start_detached);
    if (!logging) {
        qb::write_line(stderr, fmt::format("Unable to install global subscriber: {}", logging.error()));
        co_return STATUS_PANIC;
    }

    // The configuration and the line that says where it came from.
    struct Loaded {
        qb::Config config;
        std::string line;
    };
    std::expected<Loaded, qb::ConfigError> config = [&]() -> std::expected<Loaded, qb::ConfigError> {
        if (args.config) {
            auto loaded = qb::Config::load(*args.config);
            if (!loaded) return std::unexpected(std::move(loaded.error()));
            return Loaded{std::move(*loaded), fmt::format("Using the config file {}", qb::path_text(*args.config))};
        }
        auto loaded = qb::Config::load_or_default(std::filesystem::path(qb::DEFAULT_CONFIG_PATH));
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        return Loaded{std::move(loaded->config),
                      loaded->found ? fmt::format("Using the config file {}", qb::DEFAULT_CONFIG_PATH)
                                    : fmt::format("No config file at {}, using the defaults", qb::DEFAULT_CONFIG_PATH)};
    }();

    // Up to here Ctrl-C ends the process at once, by its default action: reading the
    // file can block (a FIFO, a stalled mount). From here on the serving run holds it
    // until it watches for it, which it does first thing: an interrupt during the
    // engine's self-test then ends the bridge in good order. The template check keeps
    // the default action throughout.
    if (config && !args.check_template) qb::runtime::hold_interrupt();

    if (!config) {
        std::string text = config.error().text();
        if (args.check_template) {
            // The check's one line on standard output is the error itself.
            qb::write_line(stdout, text);
        } else {
            LOG_ERROR(qb::log::MAIN, text);
        }
        co_return STATUS_FAILED;
    }
    LOG_INFO(qb::log::MAIN, config->line);

    if (config->config.network) {
        LOG_INFO(qb::log::MAIN, "Ignoring network in the config: the bridge takes the network from the node");
    }

    if (args.check_template) co_return co_await qb::template_check_main(std::move(config->config));
    co_return co_await qb::run_main(std::move(config->config), std::move(workers));
}

// glibc raises its threshold for giving a block a mapping of its own each time it frees
// such a block: once one long answer's memory has been given back, the next long answers'
// memory comes from the worker threads' arenas, which keep it when it is freed, up to a
// copy for each worker. Fixed, memory that may be given back (MIN_KEPT and more) is always
// mapped on its own, and freeing it returns it. Fixing it also leaves the trim threshold at
// 128 KiB, where the arenas would hand back the small blocks of a full block's template
// after each one and touch fresh pages for the next: 8 MiB keeps them.
void fix_allocator_thresholds() {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(qb::UsualAnswerSize::MIN_KEPT));
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    fix_allocator_thresholds();
    // A write to a closed connection is an ordinary error, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Before the first thread, so that every thread gets the bridge's stack size.
    if (auto stack = qb::runtime::set_default_thread_stack(); !stack) {
        qb::write_line(stderr, fmt::format("Failed building the Runtime: {}", stack.error()));
        return STATUS_PANIC;
    }
    auto started = qb::runtime::WorkerPool::start();
    if (!started) {
        qb::write_line(stderr, fmt::format("Failed building the Runtime: {}", started.error()));
        return STATUS_PANIC;
    }

    // Neither the pool nor the main context is ever destroyed. Their pending operations
    // refer to each other's services (the main context's accept holds a socket bound to a
    // strand of the pool; tasks on the pool hold the main context's timer in their
    // completion handlers), so no order of destruction is sound. The pool's threads are
    // stopped and joined instead, and the process ends with _Exit below.
    qb::runtime::WorkerPool& pool = *started->release();
    auto& main_context = *new boost::asio::io_context(1);
    if (auto io = qb::runtime::set_up_io(main_context, "the main thread's"); !io) {
        qb::write_line(stderr, fmt::format("Failed building the Runtime: {}", io.error()));
        return STATUS_PANIC;
    }

    int status = STATUS_FAILED;
    std::exception_ptr failure;
    // async_main is driven here, on the main thread; spawned tasks run on the pool.
    boost::asio::co_spawn(main_context,
                          async_main(std::span<char*>(argv, static_cast<std::size_t>(argc)),
                                     pool.executor()),
                          [&](std::exception_ptr error, int result) {
                              failure = error;
                              status = result;
                              // Work that tasks still hold on this context must not keep
                              // the process alive once async_main is done.
                              main_context.stop();
                          });
    main_context.run();
    // No handler runs from here on: tasks still waiting stay where they are.
    pool.shutdown();
    // The log's last lines, before anything else is written; a reader that does not read
    // holds the exit up for a second at most.
    qb::log::flush();

    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            qb::write_line(stderr, error.what());
        } catch (...) {
            fmt::print(stderr, "the main task failed\n");
        }
        status = STATUS_PANIC;
    }
    // The proof-of-work thread and the log's writer thread are not joined; ending here
    // without running any destructor keeps them from meeting half-destroyed globals (the
    // log subscriber), and leaves both contexts whole (see above).
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the leak check that would run at exit: run it here. The two contexts
    // are kept on purpose (see above), and with them what their pending work holds.
    __lsan_ignore_object(&pool);
    __lsan_ignore_object(&main_context);
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}
