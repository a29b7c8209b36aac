#pragma once

#include <string_view>

namespace forkgate {

// Strict UTF-8: shortest forms only, no surrogate code points (U+D800-U+DFFF), nothing above
// U+10FFFF, no sequence cut short at the end.
bool isValidUtf8(std::string_view bytes);

}  // namespace forkgate
