// A new version of a file, put in place safely (file_replacement.h).
#include "io/file_replacement.h"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "io/beneath_root.h"
#include "io/paths.h"
#include "io/platform.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pykiv::io {

using namespace platform;

namespace {

// Temporary files are named after a hash of their target's name and one of
// a few slots, so that a save finds those of its own target by their names
// alone, without listing a folder that may hold thousands of files: hidden,
// and short, so that the name fits wherever the target's name fits.
constexpr std::string_view temporary_prefix = ".pykiv-";
constexpr std::string_view temporary_suffix = ".tmp";
// As many saves of one target as may run at once; each holds one slot.
constexpr int temporary_slots = 8;

std::string hex(std::uint64_t n, int digits) {
    static const char hex_digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < digits; ++i, n >>= 4) text += hex_digits[n & 0xF];
    return text;
}

// The name of slot `slot` of the temporary files of the file named `name`.
fs::path temporary_name(const fs::path& name, int slot) {
    // FNV-1a over the name's bytes.
    std::uint32_t hash = 2166136261u;
    for (const auto unit : name.native()) hash = (hash ^ static_cast<std::uint32_t>(unit)) * 16777619u;
    return fs::u8path(std::string(temporary_prefix) + hex(hash, 8) + "-" + std::to_string(slot) +
                      std::string(temporary_suffix));
}

}  // namespace

FileReplacement::FileReplacement(fs::path target, fs::path root, Durability durability)
    : target_(std::move(target)), root_(std::move(root)), durability_(durability) {}

FileReplacement::~FileReplacement() {
    if (mode_ == Mode::rewrite_in_place && file_ >= 0) {
        // The reservation may have grown the file; it gets its old size back.
        const std::optional<std::uint64_t> size = size_of(file_);
        if (size && *size != old_size_) set_size(file_, old_size_);
    }
    const bool made = mode_ == Mode::temporary || mode_ == Mode::created_in_place;
#ifdef _WIN32
    close_file();  // Windows removes no file that is open
    if (made) remove_in(folder_of(folder_path_, folder_fd_), temporary_);
#else
    // Removed while still held: no other save takes its slot in between.
    if (made) remove_in(folder_of(folder_path_, folder_fd_), temporary_);
    close_file();
    if (folder_fd_ >= 0) ::close(folder_fd_);
#endif
}

void FileReplacement::close_file() noexcept {
    // The descriptor stays open while a sync of it runs.
    finish_sync();
    if (file_ >= 0) close_descriptor(file_);
    file_ = -1;
}

void FileReplacement::start_sync() {
    if (durability_ == Durability::deferred) return;
    const int fd = file_;
    try {
        sync_ = std::async(std::launch::async, [fd] { return sync_file(fd); });
    } catch (const std::system_error&) {
        // No thread to be had: synced here instead, as the result commit() reads.
        std::promise<bool> done;
        done.set_value(sync_file(fd));
        sync_ = done.get_future();
    }
}

bool FileReplacement::finish_sync() noexcept {
    if (!sync_.valid()) return true;
    return sync_.get();
}

std::optional<WriteFailure> FileReplacement::failure() const { return failure_; }

bool FileReplacement::synced(int fd) const { return durability_ == Durability::deferred || sync_file(fd); }

WriteResult FileReplacement::refuse(int error_number, const std::string& reason) {
    failure_ = WriteFailure{error_number, reason};
    return WriteResult::open_failed;
}

// Finds the target's folder and its name there: under the root policy
// beneath the root, else at the path with the target's links followed.
WriteResult FileReplacement::resolve() {
    Folder where;
    if (root_.empty()) {
        // A path that names no file, or names a directory, cannot be written.
        if (!target_.has_filename()) return WriteResult::open_failed;
        const std::optional<fs::path> resolved = follow_links(target_);
        if (!resolved || !resolved->has_filename()) return WriteResult::open_failed;
        where.path = resolved->parent_path();
        name_ = resolved->filename();
    } else {
#ifdef _WIN32
        if (const std::optional<WriteFailure> refused = resolve_beneath(root_, target_, where, name_)) {
            return refuse(refused->error_number, refused->reason);
        }
#else
        const std::optional<int> root = open_root(root_);
        if (!root) return refuse(errno, "the root folder cannot be opened");
        const std::optional<WriteFailure> refused = resolve_beneath(*root, root_, target_, where, name_);
        ::close(*root);
        folder_fd_ = where.fd;
        if (refused) return refuse(refused->error_number, refused->reason);
#endif
    }
    folder_path_ = where.path;
    return WriteResult::written;
}

WriteResult FileReplacement::prepare(std::vector<std::uint8_t> contents) {
    contents_ = std::move(contents);
    const WriteResult resolved = resolve();
    if (resolved != WriteResult::written) return resolved;
    const Folder folder = folder_of(folder_path_, folder_fd_);

    const Entry entry = entry_in(folder, name_);
    const bool exists = entry.type != fs::file_type::not_found;
    // A file that cannot even be examined (a name too long, a directory on
    // the way without search permission) cannot be written either.
    if (entry.failed) return WriteResult::open_failed;
    // Nor can what is not a regular file: a FIFO, a device or a socket named
    // like an output would become a plain file, or a write to it block. (A
    // link here was swapped in since its links were followed.)
    if (exists && entry.type != fs::file_type::regular) {
        if (entry.type == fs::file_type::symlink) return WriteResult::open_failed;
        const std::optional<WriteFailure> kind = refusal_of_kind(entry.type);
        return refuse(kind->error_number, kind->reason);
    }
    // Under a root, a file with other names may have one outside the root:
    // writing it in place would change that one, and renaming over it split
    // them. It is refused.
    if (!root_.empty() && exists && entry.links > 1) return refuse(EMLINK, "has other hard links");
    if (exists && !may_write_in(folder, name_)) return WriteResult::open_failed;
    // Checked before a byte is written: the write would fail half-way.
    if (!within_file_size_limit(contents_.size())) return WriteResult::write_failed;

    if (!root_.empty()) {
        // Nothing in place under a root: a file written in place is written
        // wherever its name leads at that moment.
        const WriteResult result = prepare_temporary(exists);
        if (result == WriteResult::open_failed && !failure_) {
            return refuse(EACCES, "cannot be written: its folder takes no new file");
        }
        return result;
    }
    if (!exists || !(rename_over_refused(folder, name_) || entry.links > 1)) {
        const WriteResult result = prepare_temporary(exists);
        if (result != WriteResult::open_failed) return result;
    }
    return prepare_in_place(exists);
}

// `open_failed` when no temporary file can be made, or given the owner of
// the file it would replace: the target is then written in place.
WriteResult FileReplacement::prepare_temporary(bool exists) {
    const Folder folder = folder_of(folder_path_, folder_fd_);
    // The first slot no running save holds is taken; a slot left by a killed
    // save is removed and taken, and so is every other such slot after it.
    bool all_held = true;
    for (int slot = 0; slot < temporary_slots; ++slot) {
        const fs::path name = temporary_name(name_, slot);
        if (file_ >= 0) {
            remove_if_stale(folder, name);
            continue;
        }
        int fd = open_new_in(folder, name);
        int error = fd < 0 ? errno : 0;
        if (error == EEXIST && remove_if_stale(folder, name)) {
            fd = open_new_in(folder, name);
            error = fd < 0 ? errno : 0;
        }
        if (error == EEXIST) continue;
        if (fd < 0) {
            // The folder takes no new file (read-only, a name too long):
            // no slot would do.
            all_held = false;
            break;
        }
        file_ = fd;
        temporary_ = name;
        mode_ = Mode::temporary;
        if (!lock_temporary(fd)) {
            close_file();  // removed by another save's cleaning already
            mode_ = Mode::unprepared;
        }
    }
    if (file_ < 0) {
        // Every slot held by a save still running: this one cannot start.
        if (all_held) return WriteResult::write_failed;
        return WriteResult::open_failed;
    }
    if (exists && !keep_owner_and_mode(file_, folder, name_)) {
        remove_in(folder, temporary_);
        close_file();
        mode_ = Mode::unprepared;
        return WriteResult::open_failed;
    }
    if (!write_all(file_, contents_.data(), contents_.size())) return WriteResult::write_failed;
    start_sync();
    return WriteResult::written;
}

WriteResult FileReplacement::prepare_in_place(bool exists) {
    const Folder folder = folder_of(folder_path_, folder_fd_);
    if (!exists) {
        // A new file has no old contents to keep: it is written now, and
        // removed again unless committed.
        file_ = open_new_in(folder, name_);
        if (file_ < 0) return WriteResult::open_failed;
        temporary_ = name_;
        mode_ = Mode::created_in_place;
        const bool written = write_all(file_, contents_.data(), contents_.size()) && synced(file_);
        return written ? WriteResult::written : WriteResult::write_failed;
    }
    // Its old contents stay until commit, when it is rewritten; the room
    // for the new ones is taken now.
    file_ = open_existing_in(folder, name_);
    if (file_ < 0) return WriteResult::open_failed;
    // What was opened is what is written: a file that is not a regular one
    // (swapped in since it was examined) is left alone.
    if (!is_regular(file_)) {
        close_file();
        return WriteResult::open_failed;
    }
    mode_ = Mode::rewrite_in_place;
    const std::optional<std::uint64_t> size = size_of(file_);
    if (!size) return WriteResult::write_failed;
    old_size_ = *size;
    return reserve(file_, contents_.size(), old_size_) ? WriteResult::written : WriteResult::write_failed;
}

WriteResult FileReplacement::commit() {
    const Folder folder = folder_of(folder_path_, folder_fd_);
    switch (mode_) {
        case Mode::temporary: {
            // The new contents are on the disk before they replace anything.
            if (!finish_sync()) return WriteResult::write_failed;
#ifdef _WIN32
            close_file();  // Windows replaces no file that is open
#endif
            // Whatever took the target's name since prepare() and is not a
            // regular file is not renamed over; nor, under a root, a file
            // given another name since.
            const Entry entry = entry_in(folder, name_);
            const bool exists = entry.type != fs::file_type::not_found;
            if (exists && entry.type != fs::file_type::regular) {
                const std::optional<WriteFailure> kind = refusal_of_kind(entry.type);
                if (kind) return refuse(kind->error_number, kind->reason);
                return WriteResult::open_failed;
            }
            if (!root_.empty() && exists && entry.links > 1) return refuse(EMLINK, "has other hard links");
            if (!put_in_place(folder, temporary_, name_, exists)) return WriteResult::write_failed;
            mode_ = Mode::committed;
            if (durability_ == Durability::synced) sync_folder(folder);
            close_file();  // the lock goes with the name
            break;
        }
        case Mode::created_in_place:
            mode_ = Mode::committed;
            close_file();
            if (durability_ == Durability::synced) sync_folder(folder);
            break;
        case Mode::rewrite_in_place: {
            const std::size_t size = contents_.size();
            const bool written = write_all(file_, contents_.data(), size) &&
                                 (size >= old_size_ || set_size(file_, size)) && synced(file_);
            mode_ = Mode::committed;
            close_file();
            if (!written) return WriteResult::write_failed;
            break;
        }
        case Mode::unprepared:
        case Mode::committed:
            return WriteResult::open_failed;
    }
    return WriteResult::written;
}

fs::path FileReplacement::prepared_file() const {
    return mode_ == Mode::temporary || mode_ == Mode::created_in_place ? folder_path_ / temporary_ : fs::path();
}

WriteResult write_file_atomically(const fs::path& target, std::vector<std::uint8_t> contents) {
    FileReplacement file(target);
    const WriteResult prepared = file.prepare(std::move(contents));
    return prepared == WriteResult::written ? file.commit() : prepared;
}

}  // namespace pykiv::io
