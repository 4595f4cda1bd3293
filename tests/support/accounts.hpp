#pragma once
// Accounts of a test's own: what runs in in_accounts sees /etc/passwd and
// /etc/group as the test wrote them, in a mount namespace of its own, so a
// test says which users and groups there are without touching the machine's.

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// Runs `fn` in a forked child, in a mount namespace of its own where
// /etc/passwd holds `passwd` and /etc/group holds `group`, and returns the
// text it returned. Nothing when no such namespace can be made here (it
// takes root). `fn` runs in the child: no gtest assertions in it.
std::optional<std::string> in_accounts(const std::string& passwd, const std::string& group,
                                       const std::function<std::string()>& fn);

}  // namespace testsupport
