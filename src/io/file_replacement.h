// Safe file replacement: a new version of a file is written beside it,
// synced, and renamed over it, so that a kill or a power cut leaves the old
// file or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "io/write_failure.h"

namespace pykiv::io {

// How much a replacement waits for the disk. `synced`: the new contents and
// the rename reach the disk before commit() returns, so that a power cut
// leaves the old file or the new one. `deferred`, for files that can be made
// again (exports): nothing is synced, the rename still makes the file whole
// or absent after a kill, and the caller syncs everything it wrote once, at
// the end, with sync_written_files.
enum class Durability { synced, deferred };

// A new version of one file, made in two steps so that several files can be
// replaced together: prepare() writes every new version beside its target
// (or makes room for it in the target), and only when all of them are ready
// does commit() put each in place. Whatever was prepared and not committed
// is undone when the object goes.
//
// The rules of replacing:
// - a symbolic link is followed: the file it names is replaced, the link
//   stays;
// - the new file keeps the permission bits, the owner and the group of the
//   file it replaces (a new file gets the default the umask gives);
// - a file the caller may not write (read-only) is refused, as opening it
//   for writing would be;
// - the new contents reach the disk before they replace anything: the
//   temporary file is synced before it is renamed over the target, and the
//   directory after, so that a power cut leaves the old file or the new one
//   (under Durability::deferred none of these syncs is made);
// - the target itself is written ("in place") where renaming a new file
//   over it would lose something or is impossible: no temporary file can be
//   made beside it (a directory the caller may not write, a name at the
//   length limit), the caller may not give the new file the old one's owner
//   and group, the file has other hard links (a rename would split it from
//   them), or a sticky directory forbids the rename. An existing file is
//   then never cut before the new contents have room: prepare() checks the
//   file-size limit and reserves the new size on the disk, and refuses
//   (`write_failed`, the file unchanged) where that fails or the platform
//   cannot reserve. A write in place is not atomic: a kill or power cut
//   during commit() can leave the file partly written;
// - a target that exists and is not a regular file once links are followed
//   (a FIFO, a device, a socket, a folder) cannot be written: nothing
//   replaces it, and nothing opens it in a way that could block;
// - temporary files are named after the target and one of a few slots
//   (each save holds one, locked), so a save finds those of its own target
//   without listing the folder; temporary files left by saves of the same
//   target that were killed are removed by the next one, except those a
//   running save still holds.
//
// Under a root policy (a `root` folder given) the target is a path relative
// to that folder, and nothing is written outside it:
// - the root is opened once and the target's folder opened beneath it
//   without following a link that leaves it (openat2 with RESOLVE_BENEATH
//   where the system has it; elsewhere one component at a time with
//   O_NOFOLLOW, which refuses any symbolic link on the way); the temporary
//   file, its sync and the rename are made relative to that folder's handle,
//   so a folder swapped for a link later changes nothing;
// - a target that is itself a symbolic link is followed only while it names
//   a path relative to its folder without "..";
// - a target with other hard links is refused (one of them may be outside
//   the root), and nothing is ever written in place.
// On Windows the same rules are checked on the canonical path (reparse
// points refused) before the files are opened by path: a link swapped in
// between is not caught there.
class FileReplacement {
public:
    explicit FileReplacement(std::filesystem::path target, std::filesystem::path root = {},
                             Durability durability = Durability::synced);
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    // Writes `contents` beside the target and syncs them, or makes room for
    // them in the target. A temporary file is synced on a thread of its own
    // while the caller reads it back; commit() waits for that sync before
    // the rename, so the new contents still reach the disk before they
    // replace anything, and the verification of a written file costs no
    // time of its own.
    WriteResult prepare(std::vector<std::uint8_t> contents);

    // Puts the prepared contents in place. Call only after prepare()
    // returned `written`.
    WriteResult commit();

    // Where the prepared contents can be read before commit: the temporary
    // file, or the target when it was created in place; empty when the
    // target is to be rewritten in place at commit and nothing is written yet.
    std::filesystem::path prepared_file() const;

    // Why the last prepare() or commit() failed, where it knows better than
    // describe_write_failure can tell from the path afterwards (a target
    // under a root, a target that changed between the two steps).
    std::optional<WriteFailure> failure() const;

private:
    enum class Mode { unprepared, temporary, created_in_place, rewrite_in_place, committed };

    WriteResult resolve();
    WriteResult refuse(int error_number, const std::string& reason);
    WriteResult prepare_temporary(bool exists);
    WriteResult prepare_in_place(bool exists);
    void close_file() noexcept;   // after the sync of the file, if one is running
    bool synced(int fd) const;    // syncs `fd` unless the durability defers it
    void start_sync();            // syncs file_ in the background, unless the durability defers it
    bool finish_sync() noexcept;  // waits for that sync; whether it succeeded (true when none ran)

    std::filesystem::path target_;       // as given
    std::filesystem::path root_;         // the root policy's folder; empty: links followed
    std::filesystem::path folder_path_;  // the target's folder, with the target's links followed
    int folder_fd_ = -1;                 // a handle of that folder, under a root policy (POSIX)
    std::filesystem::path name_;         // the target's name in its folder
    std::filesystem::path temporary_;    // the name of the file to remove if not committed
    std::optional<WriteFailure> failure_;
    std::vector<std::uint8_t> contents_;
    int file_ = -1;               // the open temporary file, or the target written in place
    std::future<bool> sync_;      // the background sync of the temporary file, while it runs
    std::uint64_t old_size_ = 0;  // of a target written in place, to give back a reservation
    Mode mode_ = Mode::unprepared;
    Durability durability_ = Durability::synced;
};

// Writes one file through a FileReplacement: prepared and committed at once.
WriteResult write_file_atomically(const std::filesystem::path& target, std::vector<std::uint8_t> contents);

}  // namespace pykiv::io
