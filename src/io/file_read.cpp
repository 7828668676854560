// Whole files read (file_read.h).
#include "io/file_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "io/beneath_root.h"
#include "io/platform.h"
#include "io/write_failure.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pykiv::io {

using namespace platform;

std::optional<FileBytes> read_file(const fs::path& path, std::size_t limit) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Some systems open a directory for reading and only fail at the first
    // read; treat it as a file that cannot be opened everywhere.
    if (fs::is_directory(status)) return std::nullopt;
    // Devices and pipes have no size and may never end (/dev/zero): of those,
    // at most this much is read, far more than any of the formats needs.
    constexpr std::size_t max_unsized_file_bytes = std::size_t{64} << 20;
    const bool regular = fs::is_regular_file(status);
    if (!regular) limit = std::min(limit, max_unsized_file_bytes);

    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;

    FileBytes bytes;
    if (regular) {
        // A file of known size is read in one piece, straight into place.
        const std::uintmax_t size = fs::file_size(path, ec);
        if (!ec) {
            bytes.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(size, limit)));
            in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            bytes.resize(static_cast<std::size_t>(in.gcount()));
            if (bytes.size() < size || !in) return bytes;  // the file ended early, or holds no more than the limit
        }
    }
    // Then, or for a file without a size, chunk by chunk up to the limit.
    char chunk[1 << 16];
    while (bytes.size() < limit) {
        const std::size_t wanted = std::min<std::size_t>(sizeof chunk, limit - bytes.size());
        in.read(chunk, static_cast<std::streamsize>(wanted));
        const auto got = static_cast<std::size_t>(in.gcount());
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (got < wanted) break;
    }
    return bytes;
}

namespace {

// The bytes of the regular file open at `fd`, `size` of them by its status,
// and whatever it grew by since; more than `limit` is refused.
FileRead read_open_file(int fd, std::uint64_t size, std::size_t limit) {
    FileRead result;
    const auto too_large = [&] {
        result.bytes.reset();
        result.error_number = EFBIG;
        result.reason = "is larger than " + std::to_string(limit) + " bytes";
        return result;
    };
    if (size > limit) return too_large();
    FileBytes bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            // Read to the end: a file that grew since its status was taken
            // is read on, up to the limit.
            if (bytes.size() > limit) return too_large();
            // One byte past the limit tells a file above it.
            const std::size_t cap = limit < std::numeric_limits<std::size_t>::max() ? limit + 1 : limit;
            bytes.resize(std::min<std::size_t>(bytes.size() + (std::size_t{1} << 16), cap));
        }
#ifdef _WIN32
        const int got =
            ::_read(fd, bytes.data() + done,
                    static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30)));
#else
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
#endif
        if (got < 0) {
            result.error_number = errno;
            result.reason = std::strerror(errno);
            return result;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    if (done > limit) return too_large();
    bytes.resize(done);
    result.bytes = std::move(bytes);
    return result;
}

FileRead read_failure(int error_number, const std::string& reason) {
    FileRead result;
    result.error_number = error_number;
    result.reason = reason;
    return result;
}

FileRead opened_failure(int error_number) {
    if (error_number == ENOENT) return read_failure(ENOENT, "does not exist");
    if (error_number == EISDIR) return read_failure(EISDIR, "is a folder");
    if (error_number == EACCES) return read_failure(EACCES, "cannot be read: permission denied");
    return read_failure(error_number, std::strerror(error_number));
}

}  // namespace

FileRead read_regular_file(const fs::path& path, const fs::path& root, std::size_t limit) {
    int fd = -1;
#ifdef _WIN32
    fs::path file = path;
    if (!root.empty()) {
        Folder folder;
        fs::path name;
        if (const std::optional<WriteFailure> refused = resolve_beneath(root, path, folder, name)) {
            return read_failure(refused->error_number, refused->reason);
        }
        file = in(folder, name);
    }
    if (fs::is_directory(file)) return read_failure(EISDIR, "is a folder");
    ::_wsopen_s(&fd, file.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
    if (fd < 0) return opened_failure(errno);
    struct _stat64 status{};
    const bool examined = ::_fstat64(fd, &status) == 0;
    const fs::file_type type = !examined                                ? fs::file_type::unknown
                               : (status.st_mode & _S_IFMT) == _S_IFREG ? fs::file_type::regular
                               : (status.st_mode & _S_IFMT) == _S_IFDIR ? fs::file_type::directory
                               : (status.st_mode & _S_IFMT) == _S_IFCHR ? fs::file_type::character
                                                                        : fs::file_type::unknown;
#else
    if (root.empty()) {
        // Not blocking: a FIFO opened for reading would wait for a writer.
        do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return opened_failure(errno);
    } else {
        const fs::path relative = path.lexically_normal();
        if (relative.is_absolute() || (!relative.empty() && *relative.begin() == "..")) {
            return read_failure(EXDEV, "leads outside the root folder");
        }
        const std::optional<int> root_fd = open_root(root);
        if (!root_fd) return read_failure(errno, "the root folder cannot be opened");
        fd = open_beneath(*root_fd, relative, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int error = errno;
        ::close(*root_fd);
        if (fd < 0) {
            if (error == ENOENT || error == EACCES || error == EISDIR) return opened_failure(error);
            if (error == ELOOP) return read_failure(ELOOP, "is a symbolic link that cannot be followed safely");
            const std::optional<WriteFailure> refused = failure_beneath(error);
            return read_failure(refused->error_number, refused->reason);
        }
    }
    struct stat status{};
    const bool examined = ::fstat(fd, &status) == 0;
    const fs::file_type type = examined ? type_of(status.st_mode) : fs::file_type::unknown;
#endif
    FileRead result;
    if (!examined) {
        result = read_failure(errno, std::strerror(errno));
    } else if (type != fs::file_type::regular) {
        const std::optional<WriteFailure> kind = refusal_of_kind(type);
        result = read_failure(kind ? kind->error_number : EINVAL, kind ? kind->reason : "is not a regular file");
    } else {
        result = read_open_file(fd, static_cast<std::uint64_t>(status.st_size), limit);
    }
    close_descriptor(fd);
    return result;
}

}  // namespace pykiv::io
