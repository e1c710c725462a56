#pragma once
// A fresh folder per test, removed with everything in it afterwards, so
// tests never share files and can run in parallel.

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes the bytes to path()/name, creating subfolders as needed; returns the full path.
    std::string write(std::string_view name, std::string_view bytes) const;
    std::string mkdir(std::string_view name) const;

private:
    std::string path_;
};

std::string readFile(const std::string& path);
// The names in a folder, "." and ".." left out, in the order the system
// lists them; the program keeps that order, so tests expect it.
std::vector<std::string> listingOrder(const std::string& dir);
bool fileExists(const std::string& path);
// Binds a Unix socket at path, whose name then stays in the folder; returns
// path, or "" when it cannot be made (the path too long for a socket, say).
std::string socketAt(const std::string& path);

}  // namespace testsupport
