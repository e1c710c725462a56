#include "support/TempDir.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700.
    std::string tmpl = (fs::temp_directory_path() / "zelvtest.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave folders without permissions behind; give them back first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Only real folders are opened up, because chmod on a symlink would change its target
        // outside the tree. Files need no chmod, since removing one needs write permission only on
        // its folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    // Whatever cannot be removed stays, without any report.
    fs::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
    fs::path p = fs::path(path_) / name;
    // This overload throws on failure, unlike the error_code calls in the destructor.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that failed to open also leaves the stream failed, so this single check covers both
    // the open and the write.
    if (!out) throw std::runtime_error("cannot write " + p.string());
    return p.string();
}

std::string TempDir::mkdir(std::string_view name) const {
    fs::path p = fs::path(path_) / name;
    fs::create_directories(p);
    return p.string();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A missing or unreadable file inserts nothing, and the result is an empty string.
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> listingOrder(const std::string& dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as existing; any error
    // counts as absent.
    return fs::exists(fs::symlink_status(path, ec));
}

std::string socketAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed sun_path keeps its terminating NUL only when the path is shorter than the array.
    // On Linux, where sun_path is 108 bytes, a path of 108 characters is refused.
    if (path.size() >= sizeof address.sun_path) return {};
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return {};
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);  // the name stays
    return bound ? path : std::string();
}

}  // namespace testsupport
