// Small helpers of the language library's tests: a temporary directory
// that is removed afterwards, and whole-file reads and writes.
#ifndef MULTILANG_TEST_UTIL_H
#define MULTILANG_TEST_UTIL_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mltest {

// Gives a test its own directory for as long as the object lives, and moves whole files as
// unchanged bytes. Copying is disabled because two owners would remove the same directory.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "multilang-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so it needs a writable buffer. On failure
        // path_ stays empty.
        if (char* made = ::mkdtemp(templ.data())) path_ = made;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace mltest

#endif  // MULTILANG_TEST_UTIL_H
