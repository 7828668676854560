// Why a file cannot be read or written, for a person, and the lines that
// report a failed write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pykiv::io {

// Why a file cannot be read or written, for a person: "is read-only", "is a
// folder" and the like, with the system's error number closest to it.
struct WriteFailure {
    int error_number;
    std::string reason;
};

enum class WriteResult {
    written,
    open_failed,   // the target cannot be written, or nothing can be created for it
    write_failed,  // no room for the new contents, or a write, sync or the final rename failed
};

// What a file that exists and is neither a regular file nor a folder is, for
// a person; null for those two and for a file that does not exist.
const char* kind_of_special_file(std::filesystem::file_type type);

// Why a file of `type` cannot be written, when it exists and is not a
// regular file.
std::optional<WriteFailure> refusal_of_kind(std::filesystem::file_type type);

// Why writing `target` failed, for a person, found from the path afterwards.
WriteFailure describe_write_failure(const std::filesystem::path& target, WriteResult result);

// The line for a failed write of a `kind` ("palette", "animation") file.
void report_write_failure(WriteResult result, const std::string& kind, const std::string& path);

}  // namespace pykiv::io
