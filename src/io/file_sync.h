// Files written without syncs (Durability::deferred), brought to the disk
// together.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "io/write_failure.h"

namespace pykiv::io {

// Brings files written under Durability::deferred, and the renames that put
// them in place, to the disk: on Linux one syncfs for each file system they
// are on; elsewhere each file and each of their folders is synced once.
// Files that are gone are passed over. Returns the first that could not be
// synced and why, or nothing.
std::optional<std::pair<std::filesystem::path, WriteFailure>> sync_written_files(
    const std::vector<std::filesystem::path>& files);

}  // namespace pykiv::io
