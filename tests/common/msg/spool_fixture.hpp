#pragma once
// A temporary home tree with a spool's connection, statements and counts at
// hand: what the spool's tests share.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/core/kivery.hpp"
#include "common/msg/spool.hpp"
#include "support/guards.hpp"

namespace spooltest {

struct SpoolFixture : ::testing::Test {
    testsupport::TempHome home;
    std::filesystem::path root = common::core::kivery::kivery_dir();

    common::msg::sqlite::Connection db(const std::string& id = "a") {
        return std::move(*common::msg::spool::open_spool(id, root));
    }
    void exec(const std::string& sql, const std::string& id = "a") { ASSERT_TRUE(db(id).exec(sql)) << sql; }
    std::int64_t scalar(const std::string& sql, const std::string& id = "a") {
        auto c = db(id);
        auto st = c.prepare(sql);
        EXPECT_TRUE(st && *st->step()) << sql;
        return st->column_int64(0);
    }
    // Queues "<prefix> 0" ... in another process, whose connection closes as
    // it ends: the WAL stays as written, no checkpoint of this process folds it.
    void queue_in_a_child(const std::string& id, int n, const std::string& prefix = "queued") {
        pid_t writer = ::fork();
        if (writer == 0) {
            for (int i = 0; i < n; ++i)
                if (!common::msg::spool::spool_message(id, "s", prefix + " " + std::to_string(i), root))
                    ::_exit(1);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(writer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
};

// The bodies of `rows`, in their order.
inline std::vector<std::string> bodies(const std::vector<common::msg::spool::SpoolRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.body);
    return out;
}

}  // namespace spooltest
