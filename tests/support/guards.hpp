#pragma once
// Scoped test guards: environment variables, working directory and a private
// temporary home tree. Each restores what it changed when it goes out of scope,
// also when the test fails or throws.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Sets or unsets environment variables; the destructor puts back the values
// that were there before (or unsets them again).
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard();

    EnvGuard& set(const std::string& name, const std::string& value);
    EnvGuard& unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets TZ for the scope of a test (localtime and mktime follow it).
struct TzGuard {
    explicit TzGuard(const char* tz);
    ~TzGuard();
    EnvGuard env;
};

// Makes every file write beyond a few bytes (or `bytes`) fail (EFBIG, for
// root too: SIGXFSZ is ignored) for the scope of a test; children started
// meanwhile inherit the limit.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long long bytes = 4);
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit();

private:
    unsigned long long old_cur_ = 0;
    void (*old_handler_)(int) = nullptr;
};

// Changes the working directory and returns to the previous one on scope exit.
class CwdGuard {
public:
    explicit CwdGuard(const std::filesystem::path& dir);
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;
    ~CwdGuard();

private:
    std::filesystem::path previous_;
};

// A throwaway directory removed on scope exit.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zor-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A private world for one test: VER_EZUD points at <root>/home, HOME at
// <root>/user, git reads only <root>/gitconfig (no system config), the
// coding-agent config dir is <root>/user/.claude, and the working directory
// is <root>/work. Everything is restored and removed on scope exit.
class TempHome {
public:
    TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome();

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return root() / "home"; }    // VER_EZUD
    std::filesystem::path user() const { return root() / "user"; }    // HOME
    std::filesystem::path work() const { return root() / "work"; }    // cwd
    EnvGuard& env() { return env_; }

private:
    TempDir dir_;
    EnvGuard env_;
    std::optional<CwdGuard> cwd_;
};

// Writes a whole file (creating parent directories).
void write_file(const std::filesystem::path& p, const std::string& content);
// Reads a whole file; empty optional when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& p);
// The name the atomic writer gives its temporary file of `target`, written
// now by process `pid`.
std::string writers_temp_name(const std::string& target, std::uint32_t pid);
// The same, by a writer that is gone (its pid is beyond any the kernel gives).
std::string gone_writers_temp_name(const std::string& target);
// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace testsupport
