// Paths opened beneath a root folder (beneath_root.h).
#include "io/beneath_root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "io/paths.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#endif

namespace fs = std::filesystem;

namespace pykiv::io {

using namespace platform;

#ifdef _WIN32

namespace {

bool is_reparse_point(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

// Windows has no handle-relative opening in its C runtime: the path is
// checked instead. Its canonical form must lie under the root's, and no
// component from the root down may be a reparse point (a link or a
// junction), which could be swapped in after the check. What is swapped in
// between this check and the write is not caught here, as it is on POSIX
// systems.
std::optional<WriteFailure> resolve_beneath(const fs::path& root, const fs::path& relative, Folder& folder,
                                            fs::path& name) {
    if (relative.is_absolute() || relative.has_root_name() ||
        (!relative.empty() && *relative.lexically_normal().begin() == "..")) {
        return WriteFailure{EXDEV, "leads outside the root folder"};
    }
    if (!relative.has_filename()) return WriteFailure{EISDIR, "names a folder, not a file"};
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return WriteFailure{ENOENT, "the root folder cannot be opened"};
    fs::path walked = base;
    for (const fs::path& part : relative.lexically_normal()) {
        if (part == "..") return WriteFailure{EXDEV, "leads outside the root folder"};
        walked /= part;
        if (is_reparse_point(walked)) return WriteFailure{ELOOP, "has a link on its way"};
    }
    const fs::path full = fs::weakly_canonical(walked, ec);
    const auto [end, unused] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    (void)unused;
    if (ec || end != base.end()) return WriteFailure{EXDEV, "leads outside the root folder"};
    folder.path = walked.parent_path();
    name = walked.filename();
    return std::nullopt;
}

#else

#ifdef __linux__
#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every architecture
#endif
// The kernel's struct open_how and its flags, declared here: older headers
// lack them.
struct OpenHow {
    std::uint64_t flags;
    std::uint64_t mode;
    std::uint64_t resolve;
};
constexpr std::uint64_t resolve_flag_no_magiclinks = 0x02;  // RESOLVE_NO_MAGICLINKS
constexpr std::uint64_t resolve_flag_beneath = 0x08;        // RESOLVE_BENEATH
#endif

#ifdef O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no read permission
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Opens `relative` beneath the folder `root` with `flags`: the kernel keeps
// the resolution beneath it where it can (openat2 with RESOLVE_BENEATH,
// Linux 5.6 and later), links that stay beneath included. Elsewhere the
// path is walked one component at a time with O_NOFOLLOW, and a symbolic
// link on the way, or as the file itself, is refused outright (ELOOP or
// ENOTDIR): its target could not be kept beneath the root without the
// kernel's help. ".." that leaves the root is refused with EXDEV.
int open_beneath(int root, const fs::path& relative, int flags, mode_t mode) {
    if (relative.empty()) return ::openat(root, ".", flags, mode);
#ifdef __linux__
    static std::atomic<bool> has_openat2{true};
    if (has_openat2.load(std::memory_order_relaxed)) {
        OpenHow how{static_cast<std::uint64_t>(flags), (flags & O_CREAT) != 0 ? mode : 0u,
                    resolve_flag_beneath | resolve_flag_no_magiclinks};
        // The root itself is "." to openat2: an empty path names nothing.
        const char* name = relative.empty() ? "." : relative.c_str();
        long fd;
        do fd = ::syscall(SYS_openat2, root, name, &how, sizeof how);
        while (fd < 0 && errno == EINTR);
        // ENOSYS before Linux 5.6; EPERM where a container's system-call
        // filter predates openat2 (an open with these flags is never
        // refused with EPERM otherwise).
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
        has_openat2.store(false, std::memory_order_relaxed);
    }
#endif
    const fs::path normal = relative.lexically_normal();
    std::vector<fs::path> parts(normal.begin(), normal.end());
    while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
    if (parts.empty()) return ::openat(root, ".", flags, mode);
    int folder = ::openat(root, ".", folder_flags);
    for (std::size_t i = 0; folder >= 0 && i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (parts[i] == "..") {
            ::close(folder);
            errno = EXDEV;
            return -1;
        }
        int next;
        do
            next = last ? ::openat(folder, parts[i].c_str(), flags | O_NOFOLLOW, mode)
                        : ::openat(folder, parts[i].c_str(), folder_flags | O_NOFOLLOW);
        while (next < 0 && errno == EINTR);
        const int saved = errno;
        ::close(folder);
        errno = saved;
        folder = next;
    }
    return folder;
}

std::optional<WriteFailure> failure_beneath(int error_number) {
    switch (error_number) {
        case EXDEV:
            return WriteFailure{EXDEV, "leads outside the root folder"};
        case ELOOP:
        case ENOTDIR:
            return WriteFailure{ELOOP, "has a symbolic link on its way that cannot be followed safely"};
        case ENOENT:
            return WriteFailure{ENOENT, "its folder does not exist"};
        default:
            return WriteFailure{error_number, std::strerror(error_number)};
    }
}

// The folder of `relative` beneath `root`, opened, and the file's name in it.
// A file that is itself a symbolic link is followed while it names a path
// relative to its folder without "..", which stays beneath the root; any
// other link is refused.
std::optional<WriteFailure> resolve_beneath(int root, const fs::path& root_path, fs::path relative, Folder& folder,
                                            fs::path& name) {
    for (int followed = 0; followed <= max_links_followed; ++followed) {
        relative = relative.lexically_normal();
        if (relative.is_absolute() || (!relative.empty() && *relative.begin() == "..")) {
            return WriteFailure{EXDEV, "leads outside the root folder"};
        }
        if (!relative.has_filename() || relative.filename() == "." || relative.filename() == "..") {
            return WriteFailure{EISDIR, "names a folder, not a file"};
        }
        const int fd = open_beneath(root, relative.parent_path(), folder_flags);
        if (fd < 0) return failure_beneath(errno);
        if (folder.fd >= 0) ::close(folder.fd);
        folder.fd = fd;
        folder.path = root_path / relative.parent_path();
        name = relative.filename();
        struct stat status{};
        if (!stat_in(folder, name, status) || !S_ISLNK(status.st_mode)) return std::nullopt;
        char link[4096];
        const ssize_t size = ::readlinkat(folder.fd, name.c_str(), link, sizeof link);
        if (size <= 0 || static_cast<std::size_t>(size) >= sizeof link) return failure_beneath(ELOOP);
        const fs::path target(std::string(link, static_cast<std::size_t>(size)));
        for (const fs::path& part : target) {
            if (part == "..") return WriteFailure{EXDEV, "is a symbolic link that may lead outside the root folder"};
        }
        if (target.is_absolute())
            return WriteFailure{EXDEV, "is a symbolic link that may lead outside the root folder"};
        relative = relative.parent_path() / target;
    }
    return WriteFailure{ELOOP, "too many symbolic links in a row"};
}

std::optional<int> open_root(const fs::path& root) {
    int fd;
    do fd = ::open(root.c_str(), folder_flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    return fd;
}

#endif

}  // namespace pykiv::io
