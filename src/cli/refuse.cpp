#include "cli/refuse.hpp"

#include <iostream>

#include "common/core/refusal.hpp"

namespace cli::refuse {

int refuse(std::string_view text, int status) {
    // Standard output goes first, so a refusal never overtakes what was printed before it.
    std::cout.flush();
    // An identifier echoed from the command line may hold a line break or a
    // terminal escape: the refusal stays one line.
    std::cerr << common::core::refusal::one_line(text) << std::endl;
    return status;
}

}  // namespace cli::refuse
