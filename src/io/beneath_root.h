// Paths opened beneath a root folder, and never outside it, for the io
// layer's own files: the reads and the replacements under a root policy
// (see FileReplacement).
#pragma once

#include <filesystem>
#include <optional>

#include "io/platform.h"
#include "io/write_failure.h"

namespace pykiv::io {

#ifdef _WIN32

// The folder of `relative` beneath `root`, and the file's name in it, as
// paths checked for what leads outside the root.
std::optional<WriteFailure> resolve_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                            platform::Folder& folder, std::filesystem::path& name);

#else

// Opens `relative` beneath the folder open at `root` with `flags`; -1 with
// errno set when it cannot, EXDEV for a path that leaves the root.
int open_beneath(int root, const std::filesystem::path& relative, int flags, mode_t mode = 0);

// Why a path could not be opened beneath a root, from open_beneath's errno.
std::optional<WriteFailure> failure_beneath(int error_number);

// The folder of `relative` beneath the folder open at `root` (whose path is
// `root_path`), opened, and the file's name in it.
std::optional<WriteFailure> resolve_beneath(int root, const std::filesystem::path& root_path,
                                            std::filesystem::path relative, platform::Folder& folder,
                                            std::filesystem::path& name);

// The root folder opened for open_beneath, or nothing (errno set).
std::optional<int> open_root(const std::filesystem::path& root);

#endif

}  // namespace pykiv::io
