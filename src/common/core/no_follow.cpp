#include "common/core/no_follow.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/kivery.hpp"

namespace common::core::no_follow {

namespace fs = std::filesystem;

namespace {

std::error_code error(int err) { return {err, std::generic_category()}; }

// Deeper than any tree of ours; a deeper one is not removed (ELOOP).
constexpr int MAX_TREE_DEPTH = 64;

// `path` absolute and normal, without a trailing separator.
fs::path normal(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::absolute(path.empty() ? fs::path(".") : path, ec);
    if (ec)
        out = path;
    out = out.lexically_normal();
    if (!out.has_filename() && out.has_relative_path())
        out = out.parent_path();
    return out;
}

std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
    fs::path rel = path.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..")
        return std::nullopt;
    return rel;
}

// Where the walk to `dir` starts (opened as the system resolves it) and the
// components it then opens one by one without following a link: everything
// below the home root, as it is spelled or as it resolves (git names the
// tracked store by its real path); outside the tree the last component only.
std::pair<fs::path, fs::path> plan(const fs::path& dir) {
    const fs::path target = normal(dir);
    try {
        const fs::path root = normal(common::core::kivery::ver_ezud());
        if (auto rel = below(target, root))
            return {root, *rel};
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(root, ec);
        if (!ec)
            if (auto rel = below(target, real))
                return {real, *rel};
    } catch (const std::runtime_error&) {
        // No home root can be named: no path is inside it.
    }
    if (!target.has_filename())
        return {target, fs::path(".")};
    return {target.parent_path(), target.filename()};
}

std::expected<std::vector<Entry>, std::error_code> list_fd(int fd) {
    // The stream gets a descriptor of its own; the listing starts at the top
    // however often the directory was listed before.
    int own = ::dup(fd);
    if (own < 0)
        return std::unexpected(error(errno));
    DIR* stream = ::fdopendir(own);
    if (!stream) {
        const int err = errno;
        ::close(own);
        return std::unexpected(error(err));
    }
    ::rewinddir(stream);
    std::vector<Entry> out;
    errno = 0;
    while (const struct dirent* d = ::readdir(stream)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        Kind kind = Kind::Other;
        unsigned char type = d->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st{};
            if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : 0;
        }
        if (type == DT_REG)
            kind = Kind::File;
        else if (type == DT_DIR)
            kind = Kind::Dir;
        else if (type == DT_LNK)
            kind = Kind::Link;
        out.push_back({std::string(name), kind});
        errno = 0;
    }
    const int err = errno;
    ::closedir(stream);
    if (err != 0)
        return std::unexpected(error(err));
    return out;
}

std::error_code remove_tree_at(int parent, const char* name, int depth) {
    // A file or a link goes at once, as itself.
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return {};
    if (errno != EISDIR && errno != EPERM)
        return error(errno);
    if (depth >= MAX_TREE_DEPTH)
        return error(ELOOP);
    // Entered only as the directory it is now: one swapped for a link since
    // the unlink fails here instead of leading elsewhere.
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::error_code() : error(errno);
    std::error_code first;
    if (auto entries = list_fd(fd)) {
        for (const Entry& e : *entries)
            if (auto ec = remove_tree_at(fd, e.name.c_str(), depth + 1); ec && !first)
                first = ec;
    } else {
        first = entries.error();
    }
    ::close(fd);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first)
        first = error(errno);
    return first;
}

// The parent directory of `path`, opened, and its last component.
std::expected<std::pair<Dir, std::string>, std::error_code> parent_of(const fs::path& path) {
    const fs::path target = normal(path);
    const std::string name = target.filename().string();
    if (!is_plain_name(name))
        return std::unexpected(error(EINVAL));
    auto dir = Dir::open(target.parent_path());
    if (!dir)
        return std::unexpected(dir.error());
    return std::pair<Dir, std::string>{std::move(*dir), name};
}

}  // namespace

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::expected<Dir, std::error_code> Dir::open(const fs::path& dir) {
    const auto [start, rel] = plan(dir);
    int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(error(errno));
    for (const auto& part : rel) {
        if (part == ".")
            continue;
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(fd);
        if (next < 0)
            return std::unexpected(error(err));
        fd = next;
    }
    return Dir(fd);
}

Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Dir::~Dir() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::expected<std::vector<Entry>, std::error_code> Dir::entries() const { return list_fd(fd_); }

std::expected<Dir, std::error_code> Dir::open_child(std::string_view name) const {
    if (!is_plain_name(name))
        return std::unexpected(error(EINVAL));
    int fd = ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(error(errno));
    return Dir(fd);
}

std::error_code Dir::remove(std::string_view name) const {
    if (!is_plain_name(name))
        return error(EINVAL);
    const std::string n(name);
    if (::unlinkat(fd_, n.c_str(), 0) != 0 && errno != ENOENT)
        return error(errno);
    return {};
}

std::error_code Dir::remove_tree(std::string_view name) const {
    if (!is_plain_name(name))
        return error(EINVAL);
    return remove_tree_at(fd_, std::string(name).c_str(), 0);
}

std::expected<std::vector<Entry>, std::error_code> list_dir(const fs::path& dir) {
    auto opened = Dir::open(dir);
    if (!opened)
        return std::unexpected(opened.error());
    return opened->entries();
}

std::error_code remove_entry(const fs::path& path) {
    auto parent = parent_of(path);
    if (!parent)
        return parent.error() == std::errc::no_such_file_or_directory ? std::error_code() : parent.error();
    return parent->first.remove(parent->second);
}

std::error_code remove_tree(const fs::path& path) {
    auto parent = parent_of(path);
    if (!parent)
        return parent.error() == std::errc::no_such_file_or_directory ? std::error_code() : parent.error();
    return parent->first.remove_tree(parent->second);
}

std::error_code rename_entry(const fs::path& from, const fs::path& to) {
    auto source = parent_of(from);
    if (!source)
        return source.error();
    auto dest = parent_of(to);
    if (!dest)
        return dest.error();
    if (::renameat(source->first.fd(), source->second.c_str(), dest->first.fd(), dest->second.c_str()) != 0)
        return error(errno);
    return {};
}

}  // namespace common::core::no_follow
