// A file replacement in the steps of a caller that checks what it wrote
// before it replaces anything: the new contents written once, checked from a
// file, then put in place or discarded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/file_replacement.h"
#include "io/write_failure.h"

namespace pykiv::io {

// A step that failed: the file it failed on (UTF-8, as the caller named it)
// and why.
struct FileFailure {
    std::string path;
    WriteFailure failure;
};

// The steps, in order: write(), any number of verify(), then commit() or
// discard(). A step out of order throws std::logic_error; a step that fails
// says why and leaves the state as it was. Whatever was written and not
// committed is removed when the object goes, or at discard().
class CheckedReplacement {
public:
    // `path` (UTF-8) relative to `root` when a root is given: see
    // FileReplacement's root policy. Unless `synced`, nothing is synced: see
    // Durability::deferred. A path holding a NUL throws
    // std::invalid_argument, as path_from_utf8 does.
    CheckedReplacement(const std::string& path, const std::string& root, bool synced = true);

    // Writes the new contents beside the target, or makes room for them in
    // it (FileReplacement::prepare); once, before commit.
    [[nodiscard]] std::optional<FileFailure> write(std::vector<std::uint8_t> contents);

    // Calls `check` with the path (UTF-8) of a file holding the new
    // contents: where they are prepared, or, when the target is rewritten in
    // place at commit, a copy in the system's temporary folder, removed
    // afterwards. What `check` throws is passed on, the state unchanged.
    [[nodiscard]] std::optional<FileFailure> verify(const std::function<void(const std::string& file)>& check);

    // Puts the new contents in place.
    [[nodiscard]] std::optional<FileFailure> commit();

    // Removes what was written and not committed, at once.
    void discard();

    bool committed() const { return state_ == State::committed; }

private:
    enum class State { empty, prepared, verifying, committed, discarded };

    FileFailure failure_of(WriteResult result) const;

    std::string path_;
    std::optional<FileReplacement> replacement_;  // empty once discarded
    std::vector<std::uint8_t> contents_;
    State state_ = State::empty;
};

// Replaces the file `path` (relative to `root` when one is given) by
// `contents` in one go: written and committed.
[[nodiscard]] std::optional<FileFailure> replace_file(const std::string& path, std::vector<std::uint8_t> contents,
                                                      const std::string& root);

}  // namespace pykiv::io
