#include "randomx/argon2.h"

namespace randomx {

void argon2_fill_segment_avx2(const Argon2Fill* fill, Argon2Position position) {
    argon2_fill_segment(fill, position);
}

}  // namespace randomx
