// rxhash: prints the RandomX hash of a key and an input, for checking the engine by
// hand and timing it. Not part of the bridge.
//
//   rxhash --key "test key 000" --input "This is a test" [--version 2] [--commitment]
//          [--salt-hex 52616e646f6d5803] [--vm interpreted|compiled] [--aes hard|soft]
//          [--bench N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/hex.h"
#include "randomx/cache.h"
#include "randomx/common.h"
#include "randomx/cpu.h"
#include "randomx/randomx.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Printed to stderr after each failure message and to stdout, between ABOUT and EXAMPLE, for
// --help.
constexpr const char* USAGE =
    "usage: rxhash (--key TEXT | --key-hex HEX) (--input TEXT | --input-hex HEX) [options]\n"
    "  --salt TEXT | --salt-hex HEX   Argon2 salt (default: \"QuorlanRX\" and 0x01)\n"
    "  --version 1|2                  RandomX version (default 1)\n"
    "  --commitment                   version 2: also print the commitment\n"
    "  --vm interpreted|compiled      machine kind (default interpreted)\n"
    "  --aes hard|soft                AES form (default hard when the processor has it)\n"
    "  --bench N                      hash N times; report cache build time and hashes per second\n";

constexpr const char* ABOUT =
    "rxhash: hashes an input under a key with the bridge's own RandomX engine (version 1 or 2), or times it.\n";

constexpr const char* EXAMPLE =
    "example: the input and key of the bridge's start-up self-test; prints the hash as 64 hex digits\n"
    "  rxhash --key \"test key 000\" --input \"This is a test\"\n";

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// key and input stay unset until a flag gives them, and parse rejects the run without them; bench
// 0 means no timing run.
struct Options {
    std::optional<Bytes> key;
    std::optional<Bytes> input;
    // Starts as the engine's own Argon2 salt; --salt or --salt-hex replaces it whole rather than
    // appending to it.
    Bytes salt = Bytes(randomx::RANDOMX_ARGON_SALT, randomx::RANDOMX_ARGON_SALT + randomx::RANDOMX_ARGON_SALT_SIZE);
    int version = 1;
    bool commitment = false;
    bool compiled = false;
    // Unset unless --aes is given, so main can fall back on what the processor reports.
    std::optional<bool> hard_aes;
    long bench = 0;
};

// The message can carry words from the command line: written escaped, it stays one line.
[[noreturn]] void fail(const std::string& message) {
    qb::write_line(stderr, "rxhash: " + message);
    std::fputs(USAGE, stderr);
    std::exit(2);
}

// Walks argv once; a repeated flag overwrites the earlier value, so "--key a --key-hex 62" leaves
// the hex bytes. --help exits with status 0 as soon as it is reached, but only if no earlier
// argument has already failed. The checks that need the whole command line run after the loop.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(ABOUT, stdout);
            std::fputs(USAGE, stdout);
            std::fputs(EXAMPLE, stdout);
            std::exit(0);
        }
        if (arg == "--commitment") {
            options.commitment = true;
            continue;
        }
        // Each known flag takes its value itself, so that an unknown word is reported as
        // such instead of as a flag missing its value.
        auto next_value = [&]() -> std::string_view {
            // A flag given as the last word has no value to take; fail exits, so argv is never
            // read past argc.
            if (i + 1 >= argc) {
                fail(std::string(arg) + " needs a value");
            }
            // Advancing i here makes the outer loop skip the value, so a value that looks like a
            // flag is not parsed as one.
            return argv[++i];
        };
        // `what` names the field in the message; the hexadecimal parser signals bad input with an
        // empty optional.
        auto hex_or_fail = [&](std::string_view what) {
            const std::string_view value = next_value();
            auto bytes = qb::hex_bytes(value);
            if (!bytes) {
                fail(std::string(what) + " is not hexadecimal: " + std::string(value));
            }
            return *bytes;
        };
        if (arg == "--key") {
            options.key = text_bytes(next_value());
        } else if (arg == "--key-hex") {
            options.key = hex_or_fail("key");
        } else if (arg == "--input") {
            options.input = text_bytes(next_value());
        } else if (arg == "--input-hex") {
            options.input = hex_or_fail("input");
        } else if (arg == "--salt") {
            options.salt = text_bytes(next_value());
        } else if (arg == "--salt-hex") {
            options.salt = hex_or_fail("salt");
        } else if (arg == "--version") {
            const std::string_view value = next_value();
            // Only the exact strings "1" and "2" pass, so "02" or "2.0" fail.
            if (value != "1" && value != "2") {
                fail("version must be 1 or 2");
            }
            options.version = value == "2" ? 2 : 1;
        } else if (arg == "--vm") {
            const std::string_view value = next_value();
            if (value != "interpreted" && value != "compiled") {
                fail("vm must be interpreted or compiled");
            }
            options.compiled = value == "compiled";
        } else if (arg == "--aes") {
            const std::string_view value = next_value();
            if (value != "hard" && value != "soft") {
                fail("aes must be hard or soft");
            }
            options.hard_aes = value == "hard";
        } else if (arg == "--bench") {
            char* end = nullptr;
            // The value is copied to a std::string because strtol needs a terminated string and a
            // string_view need not be one.
            options.bench = std::strtol(std::string(next_value()).c_str(), &end, 10);
            // end must reach the terminator, so "10x" fails; "0" and "-3" fail the sign check, and
            // an empty value leaves end at the start and bench at 0, which also fails.
            if (end == nullptr || *end != '\0' || options.bench <= 0) {
                fail("bench needs a positive count");
            }
        } else {
            fail("unknown argument " + std::string(arg));
        }
    }
    // An empty key is rejected but an empty input is not: --input "" hashes zero bytes.
    if (!options.key || options.key->empty()) {
        fail("a non-empty key is needed");
    }
    if (!options.input) {
        fail("an input is needed");
    }
    if (options.salt.empty()) {
        fail("the salt must not be empty");
    }
    // Checked after the loop so the flags may come in any order.
    if (options.commitment && options.version != 2) {
        fail("the commitment exists for version 2 only");
    }
    return options;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const randomx::CpuFeatures cpu;
    // An explicit --aes soft always works; only an explicit --aes hard can fail the check below,
    // since the default follows the processor.
    const bool hard_aes = options.hard_aes.value_or(cpu.has_aes());
    if (hard_aes && !cpu.has_aes()) {
        std::fprintf(stderr, "rxhash: this processor has no AES instructions\n");
        return 1;
    }

    // Only the Argon2 SSSE3 and AVX2 bits of the detected flags are kept, and they go to the cache
    // alone, not to the machine.
    randomx_flags argon = randomx_cpu_flags() & (FLAG_ARGON2_SSSE3 | FLAG_ARGON2_AVX2);
    randomx_flags flags = FLAG_DEFAULT;
    if (options.compiled) flags |= FLAG_JIT;
    if (hard_aes) flags |= FLAG_HARD_AES;

    // The reported build time covers allocation, setting the salt and initialising from the key.
    const auto build_start = std::chrono::steady_clock::now();
    // The cache receives the Argon2 bits and at most the JIT bit; FLAG_V2 is added only after the
    // cache is built, for the machine.
    randomx_cache* cache = randomx_cache_new(argon | (flags & FLAG_JIT));
    if (cache == nullptr) {
        std::fprintf(stderr, "rxhash: could not allocate the cache\n");
        return 1;
    }
    // The salt is set before randomx_cache_init, which builds the cache from the key.
    randomx::set_argon_salt(cache, options.salt);
    randomx_cache_init(cache, options.key->data(), options.key->size());
    const double build_seconds = seconds_since(build_start);

    if (options.version == 2) flags |= FLAG_V2;
    // No dataset is passed, so the machine hashes from the cache alone.
    randomx_vm* vm = randomx_vm_new(flags, cache, nullptr);
    if (vm == nullptr) {
        std::fprintf(stderr, "rxhash: could not create the machine\n");
        randomx_cache_free(cache);
        return 1;
    }

    std::uint8_t hash[randomx::HASH_SIZE];
    randomx_vm_hash(vm, options.input->data(), options.input->size(), hash);
    // This first hash is printed before any timing run, so the loop below reuses the buffer
    // without changing the output.
    std::printf("%s\n", qb::bytes_hex(hash).c_str());
    if (options.commitment) {
        std::uint8_t commitment[randomx::HASH_SIZE];
        // The commitment is derived from the input together with the hash just computed.
        randomx_commitment(options.input->data(), options.input->size(), hash, commitment);
        std::printf("commitment %s\n", qb::bytes_hex(commitment).c_str());
    }

    if (options.bench > 0) {
        const auto start = std::chrono::steady_clock::now();
        // These N hashes come on top of the first one and alone are timed: 500 hashes in 2.000 s
        // report 250.00 hashes per second.
        for (long i = 0; i < options.bench; ++i) {
            randomx_vm_hash(vm, options.input->data(), options.input->size(), hash);
        }
        const double seconds = seconds_since(start);
        std::printf("cache build %.3f s\n", build_seconds);
        std::printf("%ld hashes in %.3f s: %.2f hashes per second (%s, version %d, %s AES)\n", options.bench,
                    seconds, static_cast<double>(options.bench) / seconds,
                    options.compiled ? "compiled" : "interpreted", options.version, hard_aes ? "hard" : "soft");
    }

    // The machine is freed before the cache it was created from.
    randomx_vm_free(vm);
    randomx_cache_free(cache);
    return 0;
}
