// The home tree stays private and inside itself when the binary runs: modes
// under a loose inherited umask, and links planted inside the tree.

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using testsupport::run_zor;

namespace {

// Sets the umask the binary inherits; puts the old one back.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

// Every entry under `root` whose mode lets group or others in.
std::vector<std::string> open_to_others(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (st.st_mode & 077)
            out.push_back(fmt::format("{:o} {}", st.st_mode & 07777, it->path().string()));
    }
    return out;
}

}  // namespace

TEST(PrivateTree, EverythingTheCommandsCreateIsPrivateUnderALooseUmask) {
    testsupport::TempHome home;
    UmaskGuard loose(022);
    const std::vector<std::vector<std::string>> commands = {
        {"poll", "carol", "--setup", "--pulse-interval", "1"},
        {"new-alarm", "carol", "+30m", "stand", "up"},
        {"live", "suppress-drift", "carol", "proj"},
        {"live", "context-save", "carol", "remember", "this"},
    };
    for (const auto& args : commands) {
        auto r = run_zor(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    }
    for (const char* made : {"kivery/carol", "pulses/carol.json", "suppressions", "psyches/tracked/agents/carol"})
        EXPECT_TRUE(fs::exists(home.home() / made)) << made;
    auto loose_entries = open_to_others(home.home());
    EXPECT_TRUE(loose_entries.empty()) << fmt::format("{}", fmt::join(loose_entries, "\n"));
}

TEST(PrivateTree, LinksPlantedInTheTreeAreNotFollowed) {
    testsupport::TempHome home;
    const fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    testsupport::write_file(outside / "precious", "keep me");

    // The alarm file's old temporary name, linked out of the tree.
    const fs::path pulses = common::core::kivery::pulse_dir();
    fs::create_symlink(outside / "precious", pulses / "dan.json.tmp");
    auto alarm = run_zor({"new-alarm", "dan", "+30m", "stand", "up"});
    EXPECT_EQ(alarm.exit_code, 0) << alarm.err;
    EXPECT_EQ(testsupport::read_file(outside / "precious"), "keep me");
    EXPECT_NE(testsupport::read_file(pulses / "dan.json").value_or("").find("stand up"), std::string::npos);

    // A perch directory that is a link: the poll refuses it and writes nothing there.
    fs::create_directories(outside / "perch");
    fs::create_symlink(outside / "perch", common::core::kivery::perch_dir("eve"));
    auto poll = run_zor({"poll", "eve", "--setup", "--pulse-interval", "1"});
    EXPECT_EQ(poll.exit_code, 1);
    EXPECT_EQ(poll.out, "");
    EXPECT_TRUE(poll.err.starts_with("LINKED_PERCH:eve ")) << poll.err;
    EXPECT_TRUE(fs::is_empty(outside / "perch"));
}
