// zor entry point.
#include <cstdio>

#include "zor/build_info.hpp"

int main() {
    std::printf("zor %.*s\n", int(zor::build_info::version().size()), zor::build_info::version().data());
    return 0;
}
