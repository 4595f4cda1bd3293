// A whole executable image, or not: the version switch installs nothing less.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/guards.hpp"
#include "common/core/executable_image.hpp"

namespace fs = std::filesystem;

namespace {

// A small executable of the build.
fs::path image() { return fs::read_symlink("/proc/self/exe").parent_path() / "fixture_process_probe"; }

// check_complete of a copy of image() made over by `shape`.
template <class Shape>
bool complete_after(const testsupport::TempDir& dir, Shape shape) {
    const fs::path file = dir.path() / "zor";
    fs::remove(file);
    fs::copy_file(image(), file);
    shape(file);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = !common::core::executable_image::check_complete(fd, fs::file_size(file));
    ::close(fd);
    return ok;
}

// Overwrites `length` bytes at `offset` with zeros, as a writer that has
// sized the file but not yet filled it leaves them.
void zero(const fs::path& file, std::uintmax_t offset, std::size_t length) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string zeros(length, '\0');
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ::close(fd);
}

}  // namespace

TEST(ExecutableImage, OnlyAWholeImagePasses) {
    testsupport::TempDir dir;
    const std::uintmax_t size = fs::file_size(image());
    EXPECT_TRUE(complete_after(dir, [](const fs::path&) {}));
    const struct {
        const char* what;
        std::function<void(const fs::path&)> shape;
    } broken[] = {
        {"cut in half", [&](const fs::path& f) { fs::resize_file(f, size / 2); }},
        {"one byte short", [&](const fs::path& f) { fs::resize_file(f, size - 1); }},
        {"the header alone", [](const fs::path& f) { fs::resize_file(f, 64); }},
        {"empty", [](const fs::path& f) { fs::resize_file(f, 0); }},
        {"sized, its end not yet written", [&](const fs::path& f) { zero(f, size - 4096, 4096); }},
        {"no image at all", [](const fs::path& f) { testsupport::write_file(f, "#!/bin/sh\necho newer\n"); }},
    };
    for (const auto& b : broken)
        EXPECT_FALSE(complete_after(dir, b.shape)) << b.what;
}
