// A palette file loaded on its own (palette_load.h).
#include "file/palette_load.h"

#include "file/kiv_animation.h"
#include "io/error_line.h"

namespace pykiv::file {

namespace {

// A load of a fresh palette by `load` (PalF::load or PalF::load_bytes), its
// error lines collected.
template <typename Load>
PaletteLoad loaded_palette(Load load) {
    PaletteLoad out;
    PalF palette;
    pykiv::io::CollectedErrors errors(max_error_bytes_kept);
    out.result = load(palette);
    out.errors = errors.finish();
    out.outcome = out.result == 1    ? PaletteOutcome::loaded
                  : out.result == -2 ? PaletteOutcome::bad_color_count
                                     : PaletteOutcome::cannot_open;
    out.color_count = palette.stored_color_count();
    out.colors = palette.colors();
    return out;
}

}  // namespace

PaletteLoad load_palette_file(const std::string& path) {
    return loaded_palette([&](PalF& palette) { return palette.load(path); });
}

PaletteLoad load_palette_bytes(const std::uint8_t* data, std::size_t size) {
    return loaded_palette([&](PalF& palette) { return palette.load_bytes(data, size); });
}

}  // namespace pykiv::file
