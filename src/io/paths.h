// Paths as the core takes and gives them, and where they lead.
//
// Every path crosses the Python boundary as UTF-8 bytes. Windows would read a
// plain std::string as text in the ANSI code page, so paths are converted
// here, explicitly, in both directions and on every platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pykiv::io {

// UTF-8 text to a platform path. Throws std::invalid_argument for text
// holding a NUL character: the system would take the path as ending there
// and open another file than the one named. Throws std::system_error (a
// filesystem_error on Windows) when the text cannot be converted.
std::filesystem::path path_from_utf8(const std::string& text);

// The same, or nothing when the text has no platform form (text that is not
// UTF-8, on Windows): such text names no file. A NUL is refused as above.
std::optional<std::filesystem::path> try_path_from_utf8(const std::string& text);

// A platform path to UTF-8 text.
std::string path_to_utf8(const std::filesystem::path& path);

// As many links in a row as the systems themselves follow before giving up.
inline constexpr int max_links_followed = 40;

// The path a file is written at when `path` is opened: every symbolic link
// at its end followed (the directories on the way are the system's to
// follow). Nothing for a loop of links, which names no file.
std::optional<std::filesystem::path> follow_links(std::filesystem::path path);

// Whether two paths name one file: the same file on disk (symbolic and hard
// links included), or, for files that do not exist yet, the same path once
// links are followed and the spelling made canonical.
bool name_the_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace pykiv::io
