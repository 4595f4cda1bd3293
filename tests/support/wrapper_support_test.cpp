// The wrapper tests' process helpers see and end only what runs in their
// own home tree: tests run side by side, and the user's own Psyche may bear
// the name a test gives its Self.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/guards.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;

namespace {

// A process that reads as a wrapper of `self` by its arguments
// (`sh _psyche-wrapper <self>`, a script that waits on its input), started in
// the home tree the environment names now.
testsupport::WaitingChild look_alike(const fs::path& dir, const std::string& self) {
    testsupport::write_file(dir / "_psyche-wrapper", "read line\n");
    return testsupport::WaitingChild({"/bin/sh", "_psyche-wrapper", self}, dir);
}

}  // namespace

TEST(WrapperSupport, AGuardEndsAndCountsOnlyTheProcessesOfItsOwnHomeTree) {
    testsupport::TempHome theirs;
    auto other = look_alike(theirs.root(), "alice");
    {
        testsupport::TempHome mine;
        auto own = look_alike(mine.root(), "alice");
        ASSERT_TRUE(wrapper_test::eventually([&] { return wrapper_test::processes_with_arg("_psyche-wrapper", "alice").size() == 1; }));
        EXPECT_EQ(wrapper_test::processes_with_arg("_psyche-wrapper", "alice"), std::vector<std::uint32_t>{own.pid()});
        { wrapper_test::StopOnExit stop{"alice"}; }
        EXPECT_TRUE(wrapper_test::eventually([&] { return !own.running(); }, std::chrono::seconds(10)))
            << "the guard left its own home's process running";
        EXPECT_TRUE(other.running()) << "the guard ended another home's process of the same name";
        EXPECT_TRUE(wrapper_test::processes_with_arg("_psyche-wrapper", "alice").empty());
    }
    EXPECT_TRUE(other.running());
    EXPECT_EQ(wrapper_test::processes_with_arg("_psyche-wrapper", "alice"), std::vector<std::uint32_t>{other.pid()});
}
