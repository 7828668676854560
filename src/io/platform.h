// The system's side of reading and replacing files, for the io layer's own
// files: one implementation for POSIX systems (platform_posix.cpp), one for
// Windows (platform_windows.cpp).
//
// Descriptors rather than streams: a file must be synced, reserved, locked
// and given an owner, which a stream cannot do. Windows' C runtime has
// descriptors too.
//
// Every file of a replacement is reached through its folder and its name in
// that folder (a Folder): by the folder's path, or, where a root policy
// holds, through a handle of the folder opened beneath the root, so that a
// folder swapped for a link after the path was resolved changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace pykiv::io::platform {

#ifdef _WIN32
// Windows opens by path only; a root is checked on the path (see
// resolve_beneath in beneath_root.h).
struct Folder {
    std::filesystem::path path;
};
#else
struct Folder {
    std::filesystem::path path;  // for messages, and the way to the folder when there is no handle
    int fd = -1;                 // a handle of the folder opened beneath a root, or none
};
#endif

// The folder at `path`, reached through the handle `fd` where there is one
// (POSIX; -1 for none).
Folder folder_of(const std::filesystem::path& path, int fd);
// The path of `name` in `folder`.
std::filesystem::path in(const Folder& folder, const std::filesystem::path& name);

// A new file `name` in `folder`, open for writing (never one that exists):
// its descriptor, or -1.
int open_new_in(const Folder& folder, const std::filesystem::path& name);
// The existing file `name` in `folder`, open for writing without blocking:
// its descriptor, or -1.
int open_existing_in(const Folder& folder, const std::filesystem::path& name);
bool remove_in(const Folder& folder, const std::filesystem::path& name);

bool is_regular(int fd);
// Writes `size` bytes from `data` at the start of the file.
bool write_all(int fd, const std::uint8_t* data, std::size_t size);
// Brings the file's contents to the disk.
bool sync_file(int fd);
void close_descriptor(int fd);
std::optional<std::uint64_t> size_of(int fd);
bool set_size(int fd, std::uint64_t size);
// Room on the disk for the first `size` bytes of a file of `old_size` bytes,
// taken without changing a byte of it; false where it cannot be taken.
bool reserve(int fd, std::uint64_t size, std::uint64_t old_size);
// Whether this process may write a file of `size` bytes.
bool within_file_size_limit(std::uint64_t size);

// Locks a temporary file just made for the save that made it; false when
// another save's cleaning removed it in between.
bool lock_temporary(int fd);
// Removes the temporary file `name` when no running save holds it; whether
// it did.
bool remove_if_stale(const Folder& folder, const std::filesystem::path& name);
// Brings the folder's changes (a rename) to the disk, where it can.
void sync_folder(const Folder& folder);
// Puts the temporary file in place of `name`, which `exists` or not.
bool put_in_place(const Folder& folder, const std::filesystem::path& temporary_name, const std::filesystem::path& name,
                  bool exists);
// Gives the new file open at `fd` the owner, group and permission bits of
// `replaced`; false when the caller may not.
bool keep_owner_and_mode(int fd, const Folder& folder, const std::filesystem::path& replaced);

// What the name holds, links not followed.
struct Entry {
    std::filesystem::file_type type = std::filesystem::file_type::not_found;
    std::uintmax_t links = 0;
    bool failed = false;  // it could not be examined
};

Entry entry_in(const Folder& folder, const std::filesystem::path& name);
// Whether this process may open the existing file `name` for writing.
bool may_write_in(const Folder& folder, const std::filesystem::path& name);
// Whether renaming over `name` is refused where writing it is not.
bool rename_over_refused(const Folder& folder, const std::filesystem::path& name);

#ifndef _WIN32
// Opens `name` in `folder` with `flags`: through its handle when it has one.
int open_in(const Folder& folder, const std::filesystem::path& name, int flags, mode_t mode = 0);
// The status of `name` in `folder`, links not followed.
bool stat_in(const Folder& folder, const std::filesystem::path& name, struct stat& status);
std::filesystem::file_type type_of(mode_t mode);
#endif

}  // namespace pykiv::io::platform
