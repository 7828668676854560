// Files written without syncs, synced together (file_sync.h).
#include "io/file_sync.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/platform.h"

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

std::optional<std::pair<fs::path, WriteFailure>> sync_written_files(const std::vector<fs::path>& files) {
    const auto failed = [](const fs::path& path, int error_number) {
        return std::make_optional(std::make_pair(
            path,
            WriteFailure{error_number, std::string("cannot be synced to the disk: ") + std::strerror(error_number)}));
    };
    // Each folder once: several thousand frames go to a few folders.
    std::vector<fs::path> folders;
    for (const fs::path& file : files) {
        fs::path folder = file.parent_path();
        if (folder.empty()) folder = ".";
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
#ifdef _WIN32
    // FlushFileBuffers (under _commit) on each file; a rename is written
    // through by MoveFileExW itself.
    for (const fs::path& file : files) {
        int fd = -1;
        ::_wsopen_s(&fd, file.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
        if (fd < 0) continue;  // gone since, or never made
        const bool done = !is_regular(fd) || sync_file(fd);
        const int error_number = errno;
        ::_close(fd);
        if (!done) return failed(file, error_number);
    }
    return std::nullopt;
#else
#ifdef __linux__
    // One syncfs per file system writes out the files, their folders and
    // the renames, in a single call each.
    std::vector<dev_t> devices;
    for (const fs::path& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat status{};
        bool done = true;
        int error_number = 0;
        if (::fstat(fd, &status) == 0 && std::find(devices.begin(), devices.end(), status.st_dev) == devices.end()) {
            devices.push_back(status.st_dev);
            done = ::syncfs(fd) == 0;
            error_number = errno;
        }
        ::close(fd);
        if (!done) return failed(folder, error_number);
    }
    return std::nullopt;
#else
    for (const fs::path& file : files) {
        // Without blocking, and only a regular file: the name may have been
        // given to a FIFO since.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat status{};
        const bool done = ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || sync_file(fd);
        const int error_number = errno;
        ::close(fd);
        if (!done) return failed(file, error_number);
    }
    for (const fs::path& folder : folders) sync_folder(Folder{folder, -1});
    return std::nullopt;
#endif
#endif
}

}  // namespace pykiv::io
