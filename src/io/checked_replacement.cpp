// A file replacement checked before it replaces anything
// (checked_replacement.h).
#include "io/checked_replacement.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "io/paths.h"

namespace fs = std::filesystem;

namespace pykiv::io {

CheckedReplacement::CheckedReplacement(const std::string& path, const std::string& root, bool synced) : path_(path) {
    replacement_.emplace(path_from_utf8(path), path_from_utf8(root),
                         synced ? Durability::synced : Durability::deferred);
}

std::optional<FileFailure> CheckedReplacement::write(std::vector<std::uint8_t> contents) {
    if (state_ != State::empty) throw std::logic_error("the new contents are written once, before commit");
    contents_ = std::move(contents);
    const WriteResult result = replacement_->prepare(contents_);
    if (result != WriteResult::written) return failure_of(result);
    state_ = State::prepared;
    return std::nullopt;
}

std::optional<FileFailure> CheckedReplacement::verify(const std::function<void(const std::string& file)>& check) {
    if (state_ != State::prepared) throw std::logic_error("verify needs new contents written and not committed");
    fs::path file = replacement_->prepared_file();
    std::optional<fs::path> copy;
    if (file.empty()) {
        copy = fs::temp_directory_path() /
               fs::u8path(".kivtool-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".tmp");
        if (write_file_atomically(*copy, contents_) != WriteResult::written) {
            return FileFailure{path_to_utf8(*copy), {EIO, "cannot make a copy to verify"}};
        }
        file = *copy;
    }
    state_ = State::verifying;
    const auto remove_copy = [&copy] {
        std::error_code ec;
        if (copy) fs::remove(*copy, ec);
    };
    try {
        check(path_to_utf8(file));
    } catch (...) {
        state_ = State::prepared;
        remove_copy();
        throw;
    }
    state_ = State::prepared;
    remove_copy();
    return std::nullopt;
}

std::optional<FileFailure> CheckedReplacement::commit() {
    if (state_ != State::prepared) throw std::logic_error("commit needs new contents written and not committed");
    const WriteResult result = replacement_->commit();
    if (result != WriteResult::written) return failure_of(result);
    state_ = State::committed;
    return std::nullopt;
}

void CheckedReplacement::discard() {
    if (state_ == State::verifying) throw std::logic_error("cannot discard while verifying");
    replacement_.reset();
    state_ = State::discarded;
}

FileFailure CheckedReplacement::failure_of(WriteResult result) const {
    const std::optional<WriteFailure> known = replacement_->failure();
    return FileFailure{path_, known ? *known : describe_write_failure(path_from_utf8(path_), result)};
}

std::optional<FileFailure> replace_file(const std::string& path, std::vector<std::uint8_t> contents,
                                        const std::string& root) {
    CheckedReplacement replacement(path, root);
    if (std::optional<FileFailure> failed = replacement.write(std::move(contents))) return failed;
    return replacement.commit();
}

}  // namespace pykiv::io
