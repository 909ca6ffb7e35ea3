#include "config/config.h"

#include <system_error>

namespace qb {

std::string IoError::text() const {
    if (!os_error) return description;
    return std::system_category().message(*os_error) + " (os error " + std::to_string(*os_error) + ")";
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view) { return std::nullopt; }
std::string SocketAddress::ip_text() const { return {}; }
std::string SocketAddress::to_string() const { return {}; }

std::string ConfigError::text() const { return {}; }

std::expected<Config, ConfigError> Config::parse(const std::filesystem::path&, std::string_view) {
    return Config{};
}
std::expected<Config, ConfigError> Config::load(const std::filesystem::path&) { return Config{}; }
std::expected<LoadedConfig, ConfigError> Config::load_or_default(const std::filesystem::path&) {
    return LoadedConfig{Config{}, false};
}

std::string one_line(std::string_view text) { return std::string(text); }
std::string path_text(const std::filesystem::path& path) { return path.string(); }
int generate_config(const std::optional<std::filesystem::path>&) { return 1; }

}  // namespace qb
