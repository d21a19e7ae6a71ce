// Temporary directories and environment variables scoped to one test.
#pragma once

#include <optional>
#include <string>

namespace keydesk::test {

// A fresh directory (mode 0700) under $TMPDIR or /tmp, removed with all its
// contents by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "keydesk-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string File(const std::string& name) const;

private:
    std::string path_;
};

// Sets (or with nullopt unsets) one environment variable while alive and
// puts the previous value back afterwards. Not thread-safe, as setenv is not:
// create it before starting threads.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace keydesk::test
