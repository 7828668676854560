// Why a file cannot be written, for a person (write_failure.h).
#include "io/write_failure.h"

#include <cerrno>
#include <system_error>

#include "io/error_line.h"
#include "io/paths.h"
#include "io/platform.h"

namespace fs = std::filesystem;

namespace pykiv::io {

using namespace platform;

// What a file that exists and is neither a regular file nor a folder is, for
// a person; null for those two and for a file that does not exist.
const char* kind_of_special_file(fs::file_type type) {
    switch (type) {
        case fs::file_type::fifo:
            return "a FIFO";
        case fs::file_type::character:
        case fs::file_type::block:
            return "a device";
        case fs::file_type::socket:
            return "a socket";
        case fs::file_type::regular:
        case fs::file_type::directory:
        case fs::file_type::not_found:
        case fs::file_type::none:
            return nullptr;
        default:
            return "something else";
    }
}

// Why a file of `type` cannot be written, when it exists and is not a
// regular file.
std::optional<WriteFailure> refusal_of_kind(fs::file_type type) {
    if (type == fs::file_type::directory) return WriteFailure{EISDIR, "is a folder"};
    if (const char* kind = kind_of_special_file(type)) {
        return WriteFailure{EINVAL, std::string("is not a regular file (") + kind + ")"};
    }
    return std::nullopt;
}

WriteFailure describe_write_failure(const fs::path& target, WriteResult result) {
    if (result == WriteResult::write_failed) return {EIO, "could not be written in full"};
    if (!target.has_filename()) return {EISDIR, "names a folder, not a file"};
    const std::optional<fs::path> file = follow_links(target);
    if (!file) return {ELOOP, "too many symbolic links in a row"};
    std::error_code ec;
    const fs::file_status status = fs::status(*file, ec);
    if (ec == std::errc::filename_too_long) return {ENAMETOOLONG, "has a name too long"};
    if (fs::is_directory(status)) return {EISDIR, "is a folder"};
    if (const char* kind = kind_of_special_file(status.type())) {
        return {EINVAL, std::string("is not a regular file (") + kind + ")"};
    }
    if (status.type() != fs::file_type::not_found && !ec &&
        !may_write_in(folder_of(file->parent_path(), -1), file->filename())) {
        return {EACCES, "is read-only"};
    }
    const fs::path folder = file->has_parent_path() ? file->parent_path() : fs::path(".");
    if (!fs::is_directory(fs::status(folder, ec))) return {ENOENT, "its folder does not exist"};
    return {EACCES, "cannot be created: its folder cannot be written"};
}

void report_write_failure(WriteResult result, const std::string& kind, const std::string& path) {
    if (result == WriteResult::open_failed) {
        report_error("Could not open " + kind + " file for writing: " + path);
    } else if (result == WriteResult::write_failed) {
        report_error("Could not write " + kind + " file: " + path);
    }
}

}  // namespace pykiv::io
