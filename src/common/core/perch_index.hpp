#pragma once
// The perch index: a hint file at the home root (`perch-index`) that keeps,
// for each perch record, the few fields the hooks pick perches by, with the
// record file's identity (device, inode, size, times) when it was read. A
// listing reads only the records the index can't rule out, and what it
// returns is always the real record.
//
// Up to 256 perches, or when the index is 10 s old, or the perches' directory
// or the writers' counter changed since it was written, a listing stats every
// record and reads those whose identity moved; else it trusts the index
// without a look at each record. Writers of records bump the counter
// (note_record_written), so what they write shows at once; a record changed
// by other means (an older build, a hand edit) shows within 10 s. A missing,
// stale or broken index, or one that is not a private file of ours, costs a
// full read and is written anew; an entry names a perch by its identifier
// only. No record format changes.
//
// An entry stands for a record only when the record's change time lies
// before the start of the listing that wrote it, by the coarse clock (file
// times are never earlier than it, and may run ahead of it): a second change
// within one of its ticks could keep the record's stamp. So a record changed
// about the time a listing began is read again by every listing until one
// begins past its change time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/records.hpp"

namespace common::core::perch_index {

// The fields of a record the index keeps (views into the record or the index).
struct Summary {
    records::PerchState state = records::PerchState::Listener;
    std::string_view session_id;
    std::optional<std::uint32_t> parent_pid;

    static Summary of(const records::InfoJson& info);
    bool operator==(const Summary&) const = default;
};

// Whether the caller wants the perch in directory `name` with that record.
using Keep = std::function<bool(std::string_view name, const Summary& summary)>;

struct Listing {
    bool listed = false;  // false when the perches' directory could not be listed
    // (directory name, record) in listing order.
    std::vector<std::pair<std::string, records::InfoJson>> perches;
    // Records parsed to make the listing.
    std::size_t records_read = 0;
};

// The perches of common::core::kivery::enumerate_perches whose record passes
// `keep`, in the same order: `keep` is asked about the index's summary first
// and, for a perch it keeps, about the real record again. With ZOZ_TRACE one
// line on standard error tells how many records were read.
Listing perches_where(const Keep& keep);

// Tells listings that a record's summary may have changed; every writer of a
// perch record calls it after writing, unless the summary stayed as it was.
void note_record_written();

// The writers' counter as it stands: two equal marks mean that no writer of
// records noted a change in between, for a caller that keeps an answer of
// its own drawn from the records.
std::string writers_mark();

std::filesystem::path index_path();  // <home>/perch-index

}  // namespace common::core::perch_index
