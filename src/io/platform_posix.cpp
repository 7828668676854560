// The system's side of reading and replacing files on POSIX systems
// (platform.h).
#ifndef _WIN32
#include <cerrno>

#include "io/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pykiv::io::platform {

Folder folder_of(const fs::path& path, int fd) { return Folder{path, fd}; }

fs::path in(const Folder& folder, const fs::path& name) { return folder.path / name; }

// Opens `name` in `folder`: through its handle when it has one.
int open_in(const Folder& folder, const fs::path& name, int flags, mode_t mode) {
    int fd;
    do
        fd = folder.fd >= 0 ? ::openat(folder.fd, name.c_str(), flags, mode)
                            : ::open(in(folder, name).c_str(), flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int open_new_in(const Folder& folder, const fs::path& name) {
    return open_in(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// The target is opened only after its links were followed, so a link found
// here was swapped in since: refused. A FIFO swapped in would block an open
// for writing until a reader came; without waiting, it is seen for what it
// is (or the open fails) and refused by is_regular.
int open_existing_in(const Folder& folder, const fs::path& name) {
    return open_in(folder, name, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
}

bool remove_in(const Folder& folder, const fs::path& name) {
    return (folder.fd >= 0 ? ::unlinkat(folder.fd, name.c_str(), 0) : ::unlink(in(folder, name).c_str())) == 0;
}

bool stat_in(const Folder& folder, const fs::path& name, struct stat& status) {
    return (folder.fd >= 0 ? ::fstatat(folder.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW)
                           : ::lstat(in(folder, name).c_str(), &status)) == 0;
}

bool is_regular(int fd) {
    struct stat status{};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool sync_file(int fd) {
    int result;
    do result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

void close_descriptor(int fd) { ::close(fd); }

std::optional<std::uint64_t> size_of(int fd) {
    struct stat status{};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

bool set_size(int fd, std::uint64_t size) {
    int result;
    do result = ::ftruncate(fd, static_cast<off_t>(size));
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// Allocates the blocks of the first `size` bytes, holes included, without
// changing a byte of the file; it may grow the file to `size`, with zeros.
// Where the file system or the platform cannot do so, writing in place is
// refused: a write that runs out of room half-way would leave the file cut.
bool reserve(int fd, std::uint64_t size, std::uint64_t) {
    if (size == 0) return true;
#ifdef __APPLE__
    (void)fd;
    return false;
#else
    int result;
    do result = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    while (result == EINTR);
    return result == 0;
#endif
}

// The process's file-size limit: writing beyond it fails half-way, and the
// signal it raises kills a process that does not ignore it.
bool within_file_size_limit(std::uint64_t size) {
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    return size <= static_cast<std::uint64_t>(limit.rlim_cur);
}

// A save holds a lock on its temporary file until the file is in place or
// removed. The lock is taken just after the file is made; a cleaner that
// removed the file in between (it was not locked yet) leaves it with no
// name, and another name is tried. Where the file system has no locks, the
// file goes unlocked.
bool lock_temporary(int fd) {
    // A lock held already is a cleaner's that took the new file for one a
    // killed save left: it removes the name, so another is tried.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    struct stat status{};
    return ::fstat(fd, &status) == 0 && status.st_nlink > 0;
}

// Removes the temporary file `name` when no running save holds it: its lock
// can be taken, and the name still names the file locked. It is removed
// with the lock held, so that no save can take it in between.
bool remove_if_stale(const Folder& folder, const fs::path& name) {
    // Any access will do for the lock; a temporary file keeps the permission
    // bits of its target, which may allow writing only.
    int fd = open_in(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == EACCES) fd = open_in(folder, name, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bool removed = false;
    struct stat locked{};
    struct stat named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 && stat_in(folder, name, named) &&
        S_ISREG(locked.st_mode) && locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
        removed = remove_in(folder, name);
    }
    ::close(fd);
    return removed;
}

// A rename is a change of the folder, which is synced on its own. Some file
// systems cannot sync a folder; the rename is then as durable as they make
// it.
void sync_folder(const Folder& folder) {
    const int fd = folder.fd >= 0 ? ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : ::open((folder.path.empty() ? fs::path(".") : folder.path).c_str(),
                                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

bool put_in_place(const Folder& folder, const fs::path& temporary_name, const fs::path& name, bool) {
    if (folder.fd >= 0) return ::renameat(folder.fd, temporary_name.c_str(), folder.fd, name.c_str()) == 0;
    return ::rename(in(folder, temporary_name).c_str(), in(folder, name).c_str()) == 0;
}

// Gives the new file the owner, group and permission bits of the file it
// replaces. False when the caller may not: a user can give a file away
// only to a group of its own, and never to another user.
bool keep_owner_and_mode(int fd, const Folder& folder, const fs::path& replaced) {
    struct stat old_status{};
    struct stat new_status{};
    if (!stat_in(folder, replaced, old_status) || ::fstat(fd, &new_status) != 0) return false;
    if ((new_status.st_uid != old_status.st_uid || new_status.st_gid != old_status.st_gid) &&
        ::fchown(fd, old_status.st_uid, old_status.st_gid) != 0) {
        return false;
    }
    // After the owner: changing it clears the set-user-ID and set-group-ID
    // bits. Set before anything is written, so that the contents of a
    // private file are never readable by others.
    return ::fchmod(fd, old_status.st_mode & 07777) == 0;
}

fs::file_type type_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return fs::file_type::regular;
        case S_IFDIR:
            return fs::file_type::directory;
        case S_IFLNK:
            return fs::file_type::symlink;
        case S_IFIFO:
            return fs::file_type::fifo;
        case S_IFCHR:
            return fs::file_type::character;
        case S_IFBLK:
            return fs::file_type::block;
        case S_IFSOCK:
            return fs::file_type::socket;
        default:
            return fs::file_type::unknown;
    }
}

Entry entry_in(const Folder& folder, const fs::path& name) {
    Entry entry;
    struct stat status{};
    if (!stat_in(folder, name, status)) {
        entry.failed = errno != ENOENT;
        return entry;
    }
    entry.links = status.st_nlink;
    entry.type = type_of(status.st_mode);
    return entry;
}

// Whether this process may open an existing file for writing: false for a
// read-only file, as Python's own open() would find.
bool may_write_in(const Folder& folder, const fs::path& name) {
    return (folder.fd >= 0 ? ::faccessat(folder.fd, name.c_str(), W_OK, 0)
                           : ::access(in(folder, name).c_str(), W_OK)) == 0;
}

// In a folder with the sticky bit (such as /tmp) only the owner of a file
// or of the folder may rename over the file, though others may write it.
bool rename_over_refused(const Folder& folder, const fs::path& name) {
    const uid_t user = ::geteuid();
    if (user == 0) return false;
    struct stat folder_status{};
    struct stat file_status{};
    const bool examined =
        folder.fd >= 0 ? ::fstat(folder.fd, &folder_status) == 0
                       : ::stat((folder.path.empty() ? fs::path(".") : folder.path).c_str(), &folder_status) == 0;
    if (!examined || (folder_status.st_mode & S_ISVTX) == 0) return false;
    if (!stat_in(folder, name, file_status)) return false;
    return file_status.st_uid != user && folder_status.st_uid != user;
}

}  // namespace pykiv::io::platform
#endif
