#include "common/core/perch_index.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/trace.hpp"

namespace common::core::perch_index {

namespace fs = std::filesystem;
using records::InfoJson;

Summary Summary::of(const InfoJson& info) { return Summary{info.state, info.session_id, info.parent_pid}; }

fs::path index_path() { return kivery::perch_index_path(); }

namespace {

// The first line, followed by the time the listing that wrote it began and
// the stamps of the perches' directory and of the writers' counter then.
constexpr std::string_view HEADER = "zor perch index 2 ";

// Below this many perches a listing stats every record: that costs little.
constexpr std::size_t TRUST_FROM = 256;
// A listing of more trusts an index this young, whose perches' directory and
// writers' counter are as it saw them, without a look at each record.
constexpr std::int64_t TRUST_FOR_NS = 10'000'000'000;
// The counter is started afresh past this size.
constexpr std::int64_t COUNTER_LIMIT = 65536;

fs::path counter_path() { return fs::path(index_path().string() + ".gen"); }
fs::path lock_path() { return fs::path(index_path().string() + ".lock"); }

// What identifies one version of a file: an atomic replacement makes a new
// inode, a write in place moves the change time.
struct Stamp {
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t ctime_ns = 0;  // moves with every change of content or inode
    bool operator==(const Stamp&) const = default;
};

std::int64_t nanos(const struct timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

Stamp stamp_of(const struct stat& st) {
    return Stamp{std::uint64_t(st.st_ino), std::int64_t(st.st_size), nanos(st.st_ctim)};
}

// The stamp of `path` itself; all zero when it is missing.
Stamp stamp_at(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? stamp_of(st) : Stamp{};
}

// The clock the kernel stamps file times with: a file changed after this
// moment has a change time of at least it.
std::int64_t coarse_now_ns() {
    struct timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return nanos(t);
}

struct Entry {
    std::string_view name;
    Stamp stamp;
    Summary summary;
    bool unknown = false;     // a record the index could not summarise: read it
    bool unreadable = false;  // a record that did not read: no perch
    std::string_view line;  // with its line feed, to carry over as it is
};

struct Index {
    std::string text;
    std::string_view body;       // one line per perch, in that listing's order
    std::int64_t listed_ns = 0;  // when the listing that wrote it began
    std::size_t count = 0;       // lines in the body
    Stamp kivery;                // the perches' directory then
    Stamp counter;               // the writers' counter then
};

template <typename T>
bool number(std::string_view field, T& out) {
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    return ec == std::errc() && end == field.data() + field.size();
}

// `count` fields separated by `separator`, the last one running to the end.
template <std::size_t count>
bool split(std::string_view text, char separator, std::string_view (&fields)[count]) {
    for (std::size_t i = 0; i + 1 < count; ++i) {
        auto at = text.find(separator);
        if (at == std::string_view::npos)
            return false;
        fields[i] = text.substr(0, at);
        text.remove_prefix(at + 1);
    }
    fields[count - 1] = text;
    return true;
}

bool stamp_fields(const std::string_view* f, Stamp& s) {
    return number(f[0], s.ino) && number(f[1], s.size) && number(f[2], s.ctime_ns);
}

std::string stamp_text(const Stamp& s, char separator) {
    return fmt::format("{1}{0}{2}{0}{3}", separator, s.ino, s.size, s.ctime_ns);
}

// One line: name, the record's stamp (three numbers), state, parent pid or
// "-", session id, separated by tabs; for the state "?" when the record's
// session id has a tab or a line break, "!" when the record does not read.
std::optional<Entry> parse_line(std::string_view line) {
    std::string_view f[7];
    if (!split(line.substr(0, line.size() - 1), '\t', f))
        return std::nullopt;
    Entry e;
    e.name = f[0];
    e.line = line;
    // A name is a path component below the perches' directory: only an
    // identifier ("../x" would lead a lookup to a record outside the tree).
    if (!id_validate::validate_id(e.name) || !stamp_fields(f + 1, e.stamp))
        return std::nullopt;
    if (f[4] == "?" || f[4] == "!") {
        (f[4] == "?" ? e.unknown : e.unreadable) = true;
        return e;
    }
    auto state = records::state_from_name(f[4]);
    if (!state)
        return std::nullopt;
    e.summary.state = *state;
    if (f[5] != "-") {
        std::uint32_t parent = 0;
        if (!number(f[5], parent))
            return std::nullopt;
        e.summary.parent_pid = parent;
    }
    e.summary.session_id = f[6];
    return e;
}

// Calls `each` with every line of the index's body, in order, parsed or not.
template <typename Each>
void for_each_line(std::string_view body, Each&& each) {
    while (!body.empty()) {
        auto end = body.find('\n');
        if (end == std::string_view::npos)
            break;  // a torn last line
        auto line = body.substr(0, end + 1);
        body.remove_prefix(end + 1);
        each(line, parse_line(line));
    }
}

// The index as stored; empty when it is missing, not ours and private, or
// its first line does not read. (An index anyone else could write would
// hide perches from the hooks; an empty one is written anew.)
Index load() {
    Index index;
    auto text = files::read_private_file(index_path());
    if (!text || !std::string_view(*text).starts_with(HEADER))
        return index;
    index.text = std::move(*text);
    std::string_view rest = std::string_view(index.text).substr(HEADER.size());
    auto end = rest.find('\n');
    std::string_view f[8];
    if (end == std::string_view::npos || !split(rest.substr(0, end), ' ', f) || !number(f[0], index.listed_ns) ||
        !number(f[1], index.count) || !stamp_fields(f + 2, index.kivery) || !stamp_fields(f + 5, index.counter))
        return Index{};
    index.body = rest.substr(end + 1);
    return index;
}

bool storable(std::string_view text) { return text.find_first_of("\t\n\r") == std::string_view::npos; }

// Empty for a name that can't be stored (no identifier); no summary for a
// record that did not read.
std::string line_of(std::string_view name, const Stamp& s, const std::optional<Summary>& summary) {
    if (!id_validate::validate_id(name))
        return {};
    if (!summary)
        return fmt::format("{}\t{}\t!\t-\t\n", name, stamp_text(s, '\t'));
    if (!storable(summary->session_id))
        return fmt::format("{}\t{}\t?\t-\t\n", name, stamp_text(s, '\t'));
    const std::string parent = summary->parent_pid ? std::to_string(*summary->parent_pid) : std::string("-");
    return fmt::format("{}\t{}\t{}\t{}\t{}\n", name, stamp_text(s, '\t'), records::state_name(summary->state), parent,
                       summary->session_id);
}

// A hint: when another process is writing it, that one's copy will do.
void store(std::string_view text) {
    if (lock::FileLock::file(lock_path(), std::chrono::milliseconds(0)))
        (void)kivery::atomic_write_string(index_path(), text);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// A directory entry that is a directory, or a link to one, as
// kivery::perch_dirs lists them.
bool is_directory_entry(int dir_fd, const struct dirent& e) {
    if (e.d_type == DT_DIR)
        return true;
    if (e.d_type != DT_LNK && e.d_type != DT_UNKNOWN)
        return false;
    struct stat st{};
    return ::fstatat(dir_fd, e.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Before the listing began, so that whatever changes during it shows next time.
struct Before {
    std::int64_t now_ns = coarse_now_ns();
    Stamp kivery = stamp_at(kivery::kivery_dir());
    Stamp counter = stamp_at(counter_path());
};

// True when the index may stand for a look at each record.
bool trusted(const Index& index, const Before& before) {
    return index.count >= TRUST_FROM && index.kivery == before.kivery && index.counter == before.counter &&
           before.kivery.ctime_ns < index.listed_ns && before.counter.ctime_ns < index.listed_ns &&
           before.now_ns - index.listed_ns < TRUST_FOR_NS;
}

// The trusted index's answer, each record it names read and asked again;
// nothing when a record no longer says what the index does.
std::optional<Listing> from_index(const Index& index, const Keep& keep, std::size_t& read) {
    Listing out;
    out.listed = true;
    const fs::path kivery = kivery::kivery_dir();
    bool whole = true;
    std::size_t lines = 0;
    for_each_line(index.body, [&](std::string_view, const std::optional<Entry>& e) {
        ++lines;
        if (!whole || !e) {
            whole = false;  // a line that does not read hides a perch
            return;
        }
        if (e->unreadable || (!e->unknown && !keep(e->name, e->summary)))
            return;
        auto info = records::read_info_json(kivery / e->name / "info.json");
        ++read;
        const bool kept = info && keep(e->name, Summary::of(*info));
        if (!kept && !e->unknown)
            whole = false;
        else if (kept)
            out.perches.emplace_back(std::string(e->name), std::move(*info));
    });
    if (!whole || lines != index.count)
        return std::nullopt;
    out.records_read = read;
    return out;
}

// Every perch directory listed and its record stat'ed; a record is read when
// the index has no entry of its present stamp, or when the caller keeps it.
Listing walk(const Index& index, const Before& before, const Keep& keep, std::size_t read_before) {
    Listing out;
    out.records_read = read_before;  // by a trusted index that proved stale
    const fs::path kivery = kivery::kivery_dir();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(kivery.c_str()));
    if (!dir)
        return out;
    out.listed = true;
    const int dir_fd = ::dirfd(dir.get());
    std::unordered_map<std::string_view, Entry> known;
    known.reserve(index.count);
    for_each_line(index.body, [&](std::string_view, const std::optional<Entry>& e) {
        if (e)
            known.insert_or_assign(e->name, *e);
    });
    // The next index, line by line: the index's own lines where they still
    // hold, new ones beside; joined only when it is written.
    std::vector<std::string_view> lines;
    std::vector<std::unique_ptr<std::string>> fresh;
    lines.reserve(known.size() + 1);
    bool changed = false;
    bool exact = true;  // every record the index can't name makes it untrustworthy
    std::size_t carried = 0;
    while (const struct dirent* d = ::readdir(dir.get())) {
        const std::string_view name = d->d_name;
        if (name == "." || name == ".." || !is_directory_entry(dir_fd, *d) ||
            !utf8::is_valid(name.begin(), name.end()))
            continue;
        struct stat st{};
        const std::string record = std::string(name) + "/info.json";
        if (::fstatat(dir_fd, record.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;  // no record to read
        const Stamp stamp = stamp_of(st);
        // An entry is only good for a record last changed before the listing
        // that wrote it began: a change within the same clock tick as the
        // stat could keep the record's stamp.
        auto hit = known.find(name);
        const Entry* entry = hit == known.end() ? nullptr : &hit->second;
        const bool current = entry && !entry->unknown && entry->stamp == stamp && stamp.ctime_ns < index.listed_ns;
        if (current) {
            ++carried;
            lines.push_back(entry->line);
            if (entry->unreadable || !keep(name, entry->summary))
                continue;
        } else {
            changed = true;
        }
        auto info = records::read_info_json(kivery / record);
        ++out.records_read;
        const auto real = info ? std::optional<Summary>(Summary::of(*info)) : std::nullopt;
        if (!current) {
            if (auto line = line_of(name, stamp, real); !line.empty())
                lines.push_back(*fresh.emplace_back(std::make_unique<std::string>(std::move(line))));
            else
                exact = false;
        }
        if (real && keep(name, *real))
            out.perches.emplace_back(std::string(name), std::move(*info));
    }
    // Entries of perches that are gone are dropped too; a large index is also
    // written anew when it has grown too old to be trusted as it is.
    changed = changed || carried != index.count;
    if (changed || (lines.size() >= TRUST_FROM && !trusted(index, before))) {
        std::string next = fmt::format("{}{} {} {} {}\n", HEADER, exact ? before.now_ns : 0, lines.size(),
                                       stamp_text(before.kivery, ' '), stamp_text(before.counter, ' '));
        for (auto line : lines)
            next += line;
        store(next);
    }
    return out;
}

}  // namespace

Listing perches_where(const Keep& keep) {
    const Before before;
    const Index index = load();
    std::optional<Listing> out;
    std::size_t read = 0;
    if (trusted(index, before))
        out = from_index(index, keep, read);
    if (!out)
        out = walk(index, before, keep, read);
    if (trace::enabled())
        std::fprintf(stderr, "[zor] perch listing: %zu read\n", out->records_read);
    return std::move(*out);
}

void note_record_written() {
    const fs::path counter = counter_path();
    // A new inode when it has grown: its stamp still differs from every one before.
    if (stamp_at(counter).size >= COUNTER_LIMIT)
        (void)kivery::atomic_write_string(counter, "");
    (void)files::write_private_file(counter, "\n", files::WriteMode::Append);
}

std::string writers_mark() { return stamp_text(stamp_at(counter_path()), ' '); }

}  // namespace common::core::perch_index
