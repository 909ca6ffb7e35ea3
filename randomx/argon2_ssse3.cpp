#include "randomx/argon2.h"

namespace randomx {

void argon2_fill_segment_ssse3(const Argon2Fill* fill, Argon2Position position) {
    argon2_fill_segment(fill, position);
}

}  // namespace randomx
