// `zor new-alarm` as a process: it says it stored an alarm only when it did,
// and never overwrites an alarm file it could not read.

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/events/alarms.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using testsupport::run_zor;

// Both used to print NEW-ALARM-SET and exit 0 with nothing stored.
TEST(NewAlarm, RefusesWhenTheAlarmCannotBeStored) {
    // Each case plants something that blocks storing, under the directory ver_ezud returns: pulses
    // as a plain file, or ada.json as a directory. detail is text the error must contain.
    struct Case {
        const char* name;
        void (*plant)(const fs::path& home);
        const char* detail;
    } cases[] = {
        {"pulses is a file", [](const fs::path& home) { testsupport::write_file(home / "pulses", "x"); },
         "Not a directory"},
        {"the alarm file is a directory",
         [](const fs::path& home) { fs::create_directories(home / "pulses" / "ada.json" / "inside"); },
         "is not a regular file"},
    };
    for (const auto& c : cases) {
        testsupport::TempHome home;
        c.plant(common::core::kivery::ver_ezud());
        auto r = run_zor({"new-alarm", "ada", "+30m", "stand", "up"});
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(r.err.starts_with("NEW-ALARM-FAILED: alarm for ada not stored: ")) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.detail), std::string::npos) << c.name << ": " << r.err;
        // The failure is a single line: its only newline is the last character.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": one line";
    }
}

TEST(NewAlarm, UnreadableAlarmFileIsKeptAsideAndSaidSo) {
    testsupport::TempHome home;
    auto path = common::core::kivery::pulse_dir() / "ada.json";
    // The first entry is complete and the second is cut off mid-value, so the file as a whole does
    // not parse.
    const std::string broken = R"([{"epoch":1900000000,"message":"still legible"},{"epoch":)";
    testsupport::write_file(path, broken);

    auto r = run_zor({"new-alarm", "ada", "+30m", "stand", "up"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("NEW-ALARM-SET: ada at ")) << r.out;
    const std::string warning = "WARNING: alarm file " + path.string() + " was not wholly legible; kept as ";
    ASSERT_TRUE(r.err.starts_with(warning)) << r.err;
    // The rest of the warning, minus its trailing newline, is the path the broken file was moved
    // to. That file holds the original bytes.
    fs::path aside = r.err.substr(warning.size(), r.err.size() - warning.size() - 1);
    EXPECT_EQ(testsupport::read_file(aside), broken);

    auto stored = common::events::alarms::load_with_mtime(path).first;
    // The new file holds only the new alarm; the old file's legible entry is not carried over.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].message, "stand up");
}
