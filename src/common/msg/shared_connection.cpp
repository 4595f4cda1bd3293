#include "common/msg/shared_connection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace common::msg::shared_connection {

namespace fs = std::filesystem;

namespace {

// What tells one file from its replacement: a moved-aside or rewritten file
// differs in inode, size or change time.
struct FileStamp {
    FileId id;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return id == o.id && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::optional<FileStamp> stamp_of(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileStamp{{st.st_dev, st.st_ino}, st.st_size, st.st_mtim};
}

constexpr std::size_t kMaxPooled = 8;

}  // namespace

std::optional<FileId> file_id(const fs::path& path) {
    auto stamp = stamp_of(path);
    return stamp ? std::optional(stamp->id) : std::nullopt;
}

struct Entry {
    fs::path file;
    sqlite::Connection db;
    std::optional<FileId> opened;  // the file the connection has open
    std::optional<FileStamp> stamp;
    pid_t owner = 0;
    std::optional<std::chrono::steady_clock::time_point> last_upkeep;
};

namespace {

std::mutex g_mutex;
std::vector<std::unique_ptr<Entry>> g_pool;  // least recently used first

// A connection made before a fork belongs to the parent: closing it here
// could disturb the parent's locks, so it is left open and forgotten.
void abandon(std::unique_ptr<Entry> entry) {
    if (entry && entry->owner != ::getpid())
        (void)new sqlite::Connection(std::move(entry->db));
}

void give_back(std::unique_ptr<Entry> entry) {
    // Stamped only as the file it has open: one moved away meanwhile is not
    // lent again under the name its successor took.
    entry->stamp = stamp_of(entry->file);
    if (!entry->stamp || entry->stamp->id != entry->opened)
        return;
    std::unique_ptr<Entry> evicted;
    std::lock_guard guard(g_mutex);
    auto same = std::find_if(g_pool.begin(), g_pool.end(), [&](const auto& e) { return e->file == entry->file; });
    if (same != g_pool.end())
        return;  // another borrower's connection already went back
    if (g_pool.size() >= kMaxPooled) {
        evicted = std::move(g_pool.front());
        g_pool.erase(g_pool.begin());
    }
    g_pool.push_back(std::move(entry));
    abandon(std::move(evicted));
}

}  // namespace

Lease::Lease(std::unique_ptr<Entry> entry) : entry_(std::move(entry)) {}
Lease::Lease(Lease&& o) noexcept : entry_(std::move(o.entry_)), drop_(o.drop_) {}

Lease::~Lease() {
    if (entry_ && !drop_)
        give_back(std::move(entry_));
}

sqlite::Connection& Lease::db() { return entry_->db; }
std::optional<std::chrono::steady_clock::time_point>& Lease::last_upkeep() { return entry_->last_upkeep; }
bool Lease::still_named() const { return entry_->opened && file_id(entry_->file) == entry_->opened; }
void Lease::drop() { drop_ = true; }

sqlite::Result<Lease> borrow(const fs::path& file, const Opener& open) {
    std::unique_ptr<Entry> pooled;
    {
        std::lock_guard guard(g_mutex);
        auto it = std::find_if(g_pool.begin(), g_pool.end(), [&](const auto& e) { return e->file == file; });
        if (it != g_pool.end()) {
            pooled = std::move(*it);
            g_pool.erase(it);
        }
    }
    if (pooled && pooled->owner == ::getpid() && pooled->stamp && pooled->stamp == stamp_of(file))
        return Lease(std::move(pooled));
    abandon(std::move(pooled));
    // Named before the opening, so a file put in its place meanwhile is never
    // taken for the one opened.
    const auto named = file_id(file);
    auto db = open();
    if (!db)
        return std::unexpected(db.error());
    auto entry = std::make_unique<Entry>();
    entry->file = file;
    entry->opened = named;
    entry->db = std::move(*db);
    entry->owner = ::getpid();
    return Lease(std::move(entry));
}

}  // namespace common::msg::shared_connection
