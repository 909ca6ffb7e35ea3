// The published RandomX test vectors (computed with the published Argon2 salt) and the
// hex form the tests compare hashes in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace randomx::testing {

struct Vector {
    std::string_view key;
    std::string_view input;
    std::string_view v1;
    std::string_view v2;
};

inline constexpr Vector VECTORS[] = {
    {"test key 000", "This is a test", "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f",
     "22ec6b861b3eb23686b2efbad69513c967ecfce80983df66c9c5b4fbfb4cdb6f"},
    {"test key 000", "Lorem ipsum dolor sit amet", "300a0adb47603dedb42228ccb2b211104f4da45af709cd7547cd049e9489c969",
     "9e2c772c12fd48f93c14c97fdc89d556264d9100597023f44d9163e279012ecf"},
};

}  // namespace randomx::testing
