// Paths as the core takes and gives them, and where they lead (paths.h).
#include "io/paths.h"

#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <cwctype>
#endif

namespace fs = std::filesystem;

namespace pykiv::io {

fs::path path_from_utf8(const std::string& text) {
    // The system reads a path up to its first NUL: "a.pal\0.kiv" would
    // open or replace a.pal. Python's open() refuses such text the same way.
    if (text.find('\0') != std::string::npos) throw std::invalid_argument("embedded null character");
    // u8path decodes UTF-8 to the wide form on Windows; on POSIX systems the
    // bytes are the path, unchanged, whatever they are.
    return fs::u8path(text);
}

std::optional<fs::path> try_path_from_utf8(const std::string& text) {
    try {
        return path_from_utf8(text);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::string path_to_utf8(const fs::path& path) { return path.u8string(); }

// The path a file is written at when `path` is opened: every symbolic link
// at its end followed (the directories on the way are the system's to
// follow). Nothing for a loop of links, which names no file.
std::optional<fs::path> follow_links(fs::path path) {
    for (int followed = 0; followed < max_links_followed; ++followed) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        const fs::path link = fs::read_symlink(path, ec);
        if (ec) return std::nullopt;
        // A relative link is relative to the link's directory; an absolute
        // one replaces the path.
        path = path.parent_path() / link;
    }
    return std::nullopt;
}

bool name_the_same_file(const fs::path& a, const fs::path& b) {
    const std::optional<fs::path> file_a = follow_links(a);
    const std::optional<fs::path> file_b = follow_links(b);
    if (!file_a || !file_b) return false;
    std::error_code ec;
    if (fs::equivalent(*file_a, *file_b, ec)) return true;
    // Made absolute first: a relative path whose first component does not
    // exist would stay relative.
    const auto spelled = [](const fs::path& file) -> std::optional<fs::path> {
        std::error_code ec;
        const fs::path absolute = fs::absolute(file, ec);
        if (ec) return std::nullopt;
        fs::path canonical = fs::weakly_canonical(absolute, ec);
        if (ec) return std::nullopt;
        return canonical;
    };
    const std::optional<fs::path> spelled_a = spelled(*file_a);
    const std::optional<fs::path> spelled_b = spelled(*file_b);
    if (!spelled_a || !spelled_b) return false;
#ifdef _WIN32
    // Windows finds a file by its name in any case.
    std::wstring text_a = spelled_a->native();
    std::wstring text_b = spelled_b->native();
    for (std::wstring* text : {&text_a, &text_b}) {
        for (wchar_t& c : *text) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    }
    return fs::path(text_a) == fs::path(text_b);
#else
    return *spelled_a == *spelled_b;
#endif
}

}  // namespace pykiv::io
