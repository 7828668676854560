// The system's side of reading and replacing files on Windows (platform.h).
#ifdef _WIN32
#include <algorithm>
#include <system_error>

#include "io/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

namespace fs = std::filesystem;

namespace pykiv::io::platform {

Folder folder_of(const fs::path& path, int) { return Folder{path}; }

fs::path in(const Folder& folder, const fs::path& name) { return folder.path / name; }

int open_new_in(const Folder& folder, const fs::path& name) {
    int fd = -1;
    ::_wsopen_s(&fd, in(folder, name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                _S_IREAD | _S_IWRITE);
    return fd;
}

int open_existing_in(const Folder& folder, const fs::path& name) {
    int fd = -1;
    ::_wsopen_s(&fd, in(folder, name).c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
    return fd;
}

bool remove_in(const Folder& folder, const fs::path& name) {
    std::error_code ec;
    return fs::remove(in(folder, name), ec);
}

bool is_regular(int fd) {
    struct _stat64 status{};
    return ::_fstat64(fd, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    if (::_lseeki64(fd, 0, SEEK_SET) != 0) return false;
    while (size > 0) {
        const auto chunk = static_cast<unsigned>(std::min<std::size_t>(size, std::size_t{1} << 30));
        const int written = ::_write(fd, data, chunk);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// FlushFileBuffers underneath.
bool sync_file(int fd) { return ::_commit(fd) == 0; }

void close_descriptor(int fd) { ::_close(fd); }

std::optional<std::uint64_t> size_of(int fd) {
    struct _stat64 status{};
    if (::_fstat64(fd, &status) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

bool set_size(int fd, std::uint64_t size) { return ::_chsize_s(fd, static_cast<__int64>(size)) == 0; }

// Extending a file allocates its new clusters; the old ones are
// overwritten where they are.
bool reserve(int fd, std::uint64_t size, std::uint64_t old_size) { return size <= old_size || set_size(fd, size); }

bool within_file_size_limit(std::uint64_t) { return true; }

// A file open without delete sharing cannot be removed by another save, so
// a temporary file needs no lock of its own, and one whose removal succeeds
// was held by nobody.
bool lock_temporary(int) { return true; }

bool remove_if_stale(const Folder& folder, const fs::path& name) { return remove_in(folder, name); }

// The rename is written through to the disk by MoveFileExW itself.
void sync_folder(const Folder&) {}

// ReplaceFileW keeps the replaced file's security descriptor (owner and
// access list), attributes and streams; a new file is moved into place.
bool put_in_place(const Folder& folder, const fs::path& temporary_name, const fs::path& name, bool exists) {
    const fs::path temporary = in(folder, temporary_name);
    const fs::path target = in(folder, name);
    if (exists) {
        // A file that another handle holds open without delete sharing
        // cannot be replaced. Asked first, since a replace call that fails
        // may leave files of its own beside the target.
        const HANDLE held =
            ::CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (held == INVALID_HANDLE_VALUE) return false;
        ::CloseHandle(held);
        if (::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                           nullptr)) {
            return true;
        }
    }
    return ::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool keep_owner_and_mode(int, const Folder&, const fs::path&) { return true; }

Entry entry_in(const Folder& folder, const fs::path& name) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(in(folder, name), ec);
    Entry entry;
    entry.type = status.type();
    entry.failed = ec && status.type() != fs::file_type::not_found;
    if (entry.type == fs::file_type::regular) entry.links = fs::hard_link_count(in(folder, name), ec);
    return entry;
}

bool may_write_in(const Folder& folder, const fs::path& name) { return ::_waccess(in(folder, name).c_str(), 2) == 0; }

bool rename_over_refused(const Folder&, const fs::path&) { return false; }

}  // namespace pykiv::io::platform
#endif
