#pragma once
// Which perches a listing shows, from its --all and --offline flags. The
// liveness of a perch is the caller's; this only answers for a side.

#include <string_view>

namespace common::core::list_filter {

class ListMode {
public:
    enum Value { Online, All, Offline };

    constexpr ListMode(Value value) : value_(value) {}

    // --offline wins over --all; neither gives Online (both lists' default).
    static constexpr ListMode from_flags(bool all, bool offline) {
        if (offline)
            return Offline;
        return all ? All : Online;
    }
    constexpr bool shows_online() const { return value_ != Offline; }
    constexpr bool shows_offline() const { return value_ != Online; }
    // "Online", "All" or "Offline".
    std::string_view debug_name() const;

    constexpr Value value() const { return value_; }
    friend constexpr bool operator==(ListMode, ListMode) = default;

private:
    Value value_;
};

}  // namespace common::core::list_filter
