// Whole files read into memory: as they come (read_file), or only a regular
// file, beneath a root folder where one is given (read_regular_file).
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "memory/page_memory.h"

namespace pykiv::io {

// A file's bytes, in memory that is not cleared before they are read into it.
using FileBytes = pykiv::memory::PageBytes;

// Reads a file, at most `limit` bytes of it, and at most 64 MiB of a file
// without a size (a device or pipe). Returns nothing when the file cannot be
// opened for reading; a directory counts as such a file on every platform.
std::optional<FileBytes> read_file(const std::filesystem::path& path,
                                   std::size_t limit = std::numeric_limits<std::size_t>::max());

// A regular file read whole, or why not.
struct FileRead {
    std::optional<FileBytes> bytes;  // nothing when the file was not read
    int error_number = 0;
    std::string reason;  // "does not exist", "is not a regular file (a FIFO)", ...
};

// Reads a regular file whole, and nothing else: what is opened (without
// blocking, so that a FIFO cannot hold the reader) is checked to be a regular
// file before a byte is read, and a file of more than `limit` bytes is
// refused without being read. With a `root` folder, `path` is relative to it
// and resolved beneath it as FileReplacement resolves a target under a root.
FileRead read_regular_file(const std::filesystem::path& path, const std::filesystem::path& root = {},
                           std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace pykiv::io
