// A palette file loaded on its own, as the core loads an animation's
// palette, with what the load found as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "palette/pal_file.h"

namespace pykiv::file {

// How a palette load ended, as PalF::load's 1, -1 and -2 say it.
enum class PaletteOutcome {
    loaded,
    cannot_open,      // no file there, or one that cannot be read
    bad_color_count,  // its colour count is 0 or above 256
};

struct PaletteLoad {
    std::int32_t result = 0;  // PalF::load's: 1, -1 (cannot open), -2 (colour count not 1 to 256)
    PaletteOutcome outcome = PaletteOutcome::cannot_open;
    std::vector<PalF::Color> colors;  // as loaded, padded to 256 (empty when none was)
    std::uint16_t color_count = 0;    // the file's own count field, loaded or refused; 0 when none was read
    std::vector<std::string> errors;  // the load's error lines, bounded as an Animation bounds them
};

// Loads the palette file at `path` (UTF-8).
PaletteLoad load_palette_file(const std::string& path);

// Loads the bytes of a palette file that the caller read, as
// load_palette_file loads the file's (so never cannot_open).
PaletteLoad load_palette_bytes(const std::uint8_t* data, std::size_t size);

}  // namespace pykiv::file
