#include "cli/refuse.hpp"

#include <iostream>

namespace cli::refuse {

int refuse(std::string_view text, int status) {
    // Standard output goes first, so a refusal never overtakes what was printed before it.
    std::cout.flush();
    std::cerr << text << std::endl;
    return status;
}

}  // namespace cli::refuse
