// Removes, moves and walks in the home tree never follow a planted link.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::core::no_follow;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

// A directory outside the home tree with one file in it, for links to name.
fs::path outside_with_file(const TempHome& h) {
    const fs::path dir = h.root() / "outside";
    write_file(dir / "theirs.msg", "theirs");
    return dir;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A link as the last component, or on the way to it below the root, is never
// gone through: listing, removing and renaming there are refused and the
// files it names stay. The same path without the link works.
TEST(NoFollow, ALinkedDirectoryInTheTreeIsNeverGoneThrough) {
    TempHome h;
    const fs::path outside = outside_with_file(h);
    const fs::path kivery = common::core::kivery::kivery_dir();
    fs::create_directory_symlink(outside, kivery / "linked");
    const fs::path real = kivery / "real";
    write_file(real / "mine.msg", "mine");
    fs::create_directory_symlink(outside, real / "inbox");

    for (const fs::path& dir : {kivery / "linked", real / "inbox"}) {
        EXPECT_FALSE(Dir::open(dir).has_value()) << dir;
        EXPECT_FALSE(list_dir(dir).has_value()) << dir;
        EXPECT_TRUE(remove_entry(dir / "theirs.msg")) << dir;
        EXPECT_TRUE(remove_tree(dir / "theirs.msg")) << dir;
        EXPECT_TRUE(rename_entry(dir / "theirs.msg", real / "moved.msg")) << dir;
        EXPECT_TRUE(rename_entry(real / "mine.msg", dir / "mine.msg")) << dir;
    }
    // Below a linked component too (kivery/linked/... would be outside/...).
    fs::create_directories(outside / "deeper");
    EXPECT_FALSE(Dir::open(kivery / "linked" / "deeper").has_value());
    EXPECT_EQ(read_file(outside / "theirs.msg"), "theirs");
    EXPECT_FALSE(fs::exists(outside / "mine.msg"));
    EXPECT_EQ(read_file(real / "mine.msg"), "mine");

    // The listing names what each entry is itself.
    auto listed = list_dir(real);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"inbox", "mine.msg"}));
    for (const auto& e : *listed)
        EXPECT_EQ(e.kind, e.name == "inbox" ? Kind::Link : Kind::File) << e.name;

    // The link itself goes as a link; the files it named stay.
    EXPECT_FALSE(remove_entry(real / "inbox"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(real / "inbox")));
    EXPECT_FALSE(remove_entry(real / "missing"));  // gone already is no error
    EXPECT_FALSE(rename_entry(real / "mine.msg", real / "renamed.msg"));
    EXPECT_EQ(read_file(real / "renamed.msg"), "mine");
    EXPECT_EQ(read_file(outside / "theirs.msg"), "theirs");
}

// The root itself may be a link (a home on another disk), and git names the
// store by its real path: both spellings reach the tree, and a link below the
// root is refused in either.
TEST(NoFollow, TheRootMayBeALinkAndItsRealPathIsTheTreeToo) {
    TempHome h;
    const fs::path outside = outside_with_file(h);
    const fs::path real_root = h.root() / "disk" / "zoz";
    fs::create_directories(real_root);
    fs::create_directory_symlink(real_root, h.root() / "linked-home");
    h.env().set("VER_EZUD", (h.root() / "linked-home").string());
    write_file(real_root / "status" / "a.log", "a");
    fs::create_directory_symlink(outside, real_root / "status" / "previous");

    EXPECT_TRUE(list_dir(h.root() / "linked-home" / "status").has_value());
    EXPECT_TRUE(list_dir(real_root / "status").has_value());
    for (const fs::path& root : {h.root() / "linked-home", real_root})
        EXPECT_TRUE(remove_entry(root / "status" / "previous" / "theirs.msg")) << root;
    EXPECT_EQ(read_file(outside / "theirs.msg"), "theirs");
}

// A whole tree goes, links in it as links: nothing they name is entered,
// also when the tree's own top is a link.
TEST(NoFollow, RemoveTreeRemovesLinksAsLinks) {
    TempHome h;
    const fs::path outside = outside_with_file(h);
    const fs::path perch = common::core::kivery::perch_dir("alpha-w1");
    write_file(perch / "info.json", "{}");
    write_file(perch / "inbox" / "a.msg", "");
    write_file(perch / "deep" / "er" / "x", "");
    fs::create_directory_symlink(outside, perch / "inbox" / "sub");
    fs::create_symlink(outside / "theirs.msg", perch / "file-link");
    const fs::path linked = common::core::kivery::perch_dir("linked-w1");
    fs::create_directory_symlink(outside, linked);

    EXPECT_FALSE(remove_tree(perch));
    EXPECT_FALSE(fs::exists(fs::symlink_status(perch)));
    EXPECT_FALSE(remove_tree(linked));
    EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
    EXPECT_EQ(read_file(outside / "theirs.msg"), "theirs");
    EXPECT_FALSE(remove_tree(perch));  // gone already is no error
}
