// A palette file loaded on its own (palette_load.h).
#include "file/palette_load.h"

#include "file/kiv_animation.h"
#include "io/error_line.h"

namespace pykiv::file {

PaletteLoad load_palette_file(const std::string& path) {
    PaletteLoad out;
    PalF palette;
    pykiv::io::CollectedErrors errors(max_error_bytes_kept);
    out.result = palette.load(path);
    out.errors = errors.finish();
    out.outcome = out.result == 1    ? PaletteOutcome::loaded
                  : out.result == -2 ? PaletteOutcome::bad_color_count
                                     : PaletteOutcome::cannot_open;
    out.color_count = palette.stored_color_count();
    out.colors = palette.colors();
    return out;
}

}  // namespace pykiv::file
