#pragma once
// A private temporary folder for one test, removed with everything in it at the end.
#include <filesystem>
#include <string_view>

namespace tavik::testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "tavik-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to the file at `relative` (parent folders made); returns its path.
    std::filesystem::path write(std::string_view relative, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

}  // namespace tavik::testing
