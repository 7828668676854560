// The chunk walk of the PNG reader: every chunk's length, type and CRC, the
// order of the critical chunks, IHDR's fields, and what the ancillary chunks
// that change the reading say (an APNG's frames, a tRNS colour key, the
// length of text).
#include <libdeflate.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/png_chunks.h"
#include "image/png_read.h"

namespace pykiv::image {

namespace {

std::string type_text(const std::uint8_t* type) { return std::string(reinterpret_cast<const char*>(type), 4); }

bool is_type(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

bool letters(const std::uint8_t* type) {
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t c = type[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// A chunk whose type starts with a capital is critical: the image cannot be
// shown right without understanding it, so a reader that does not know one
// must refuse the file rather than show what it can.
bool unknown_critical(const std::uint8_t* type) {
    const bool critical = (type[0] & 0x20) == 0;
    return critical && !is_type(type, "IHDR") && !is_type(type, "PLTE") && !is_type(type, "IDAT") &&
           !is_type(type, "IEND");
}

void check_header(PngLayout& layout, const std::uint8_t* field) {
    layout.width = read_be32(field);
    layout.height = read_be32(field + 4);
    layout.bit_depth = field[8];
    layout.color_type = field[9];
    const std::uint8_t compression = field[10], filter = field[11];
    layout.interlace = field[12];
    if (layout.width == 0 || layout.height == 0 || layout.width > png_max_chunk_length ||
        layout.height > png_max_chunk_length) {
        throw PngError("IHDR gives a size of " + std::to_string(layout.width) + " x " + std::to_string(layout.height) +
                       "; each must be 1 to 2147483647");
    }
    const unsigned depth = layout.bit_depth;
    bool valid = false;
    switch (layout.color_type) {
        case png_grey:
            valid = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
            break;
        case png_palette:
            valid = depth == 1 || depth == 2 || depth == 4 || depth == 8;
            break;
        case png_rgb:
        case png_grey_alpha:
        case png_rgba:
            valid = depth == 8 || depth == 16;
            break;
        default:
            throw PngError("IHDR gives colour type " + std::to_string(layout.color_type) +
                           ", which is none of 0, 2, 3, 4 and 6");
    }
    if (!valid) {
        throw PngError("IHDR gives bit depth " + std::to_string(depth) + ", which colour type " +
                       std::to_string(layout.color_type) + " does not allow");
    }
    if (compression != 0) throw PngError("IHDR gives compression method " + std::to_string(compression) + ", not 0");
    if (filter != 0) throw PngError("IHDR gives filter method " + std::to_string(filter) + ", not 0");
    if (layout.interlace > 1) throw PngError("IHDR gives interlace method " + std::to_string(layout.interlace));
}

// --------------------------------------------------------------------------
// Text

// Text is read as the image libraries read it, with their bounds: a few
// kilobytes of compressed text can inflate to gigabytes, so compressed text
// is inflated into a buffer of png_max_text_chunk bytes, and a chunk whose
// text does not fit is refused, as are text chunks of more than
// png_max_text_total bytes together. Compressed text that does not inflate
// is damage in an ancillary chunk, which readers pass over.

// The bytes compressed `text` inflates to; PngError for more than
// png_max_text_chunk, 0 for a stream that does not inflate.
std::size_t inflated_text(const char* name, const std::uint8_t* text, std::size_t size) {
    thread_local std::vector<std::uint8_t> room;
    room.resize(png_max_text_chunk);
    std::size_t inflated = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress(png_decompressor(), text, size, room.data(), room.size(), &inflated);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
        throw PngError(std::string(png_refused) + "its " + name + " chunk's text inflates to more than 1 MiB");
    }
    return result == LIBDEFLATE_SUCCESS ? inflated : 0;
}

// The length of the text a tEXt, zTXt or iTXt chunk holds, inflated; 0 for
// another chunk. The text follows a keyword ending in a zero byte; zTXt's
// is compressed (method 0, zlib; there is no other), iTXt's when its flag
// says so (by a method of its own, text of another being passed over).
std::size_t text_length(const std::uint8_t* type, const std::uint8_t* body, std::size_t length) {
    const bool plain = is_type(type, "tEXt"), compressed = is_type(type, "zTXt"), international = is_type(type, "iTXt");
    if (!plain && !compressed && !international) return 0;
    const auto* end = body + length;
    const auto* keyword_end = static_cast<const std::uint8_t*>(std::memchr(body, 0, length));
    if (keyword_end == nullptr) return 0;
    const std::uint8_t* text = keyword_end + 1;
    if (plain) return static_cast<std::size_t>(end - text);
    if (compressed) {
        if (text == end) return 0;
        if (*text != 0) throw PngError("its zTXt chunk gives compression method " + std::to_string(*text) + ", not 0");
        return inflated_text("zTXt", text + 1, static_cast<std::size_t>(end - text - 1));
    }
    if (end - text < 2) return 0;
    const std::uint8_t flag = text[0], method = text[1];
    text += 2;
    // A language tag and a translated keyword, each ending in a zero byte.
    for (int field = 0; field < 2; ++field) {
        const auto* field_end =
            static_cast<const std::uint8_t*>(std::memchr(text, 0, static_cast<std::size_t>(end - text)));
        if (field_end == nullptr) return 0;
        text = field_end + 1;
    }
    const auto size = static_cast<std::size_t>(end - text);
    if (flag == 0) return size;
    return method == 0 ? inflated_text("iTXt", text, size) : 0;
}

}  // namespace

bool PngLayout::decodable() const {
    return bit_depth == 8 && interlace == 0 && color_type != png_palette && idat_chunks > 0 && !odd_key;
}

PngLayout read_png_layout(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof png_signature || std::memcmp(data, png_signature, sizeof png_signature) != 0) {
        throw PngError("it does not start with the PNG signature");
    }
    PngLayout layout;
    std::size_t at = sizeof png_signature;
    bool header = false, palette = false, ended = false, idat_ended = false;
    // An APNG: its acTL chunks and an fcTL chunk before the image data.
    unsigned animation_chunks = 0;
    std::uint32_t declared_frames = 0;
    bool frame_before_data = false;
    std::uint64_t text_bytes = 0;
    const char* cut_short = "it is cut short (it ends before its IEND chunk)";
    while (!ended) {
        if (size - at < 8) throw PngError(cut_short);
        const std::uint32_t length = read_be32(data + at);
        const std::uint8_t* type = data + at + 4;
        if (!letters(type)) throw PngError("a chunk's type is not four letters");
        const std::string name = type_text(type);
        if (length > png_max_chunk_length) throw PngError("the " + name + " chunk's length is above 2^31 - 1");
        if (size - at - 8 < std::uint64_t{length} + 4) throw PngError(cut_short);
        const std::uint8_t* body = data + at + 8;
        if (png_chunk_crc(type, body, length) != read_be32(body + length)) {
            throw PngError("Checksum error in " + name + " chunk");
        }
        if (unknown_critical(type)) {
            throw PngError(std::string(png_refused) + "its " + name +
                           " chunk is critical (its type starts with a capital) but unknown to this reader");
        }
        const bool idat = is_type(type, "IDAT");
        if (!header) {
            if (!is_type(type, "IHDR")) throw PngError("the first chunk is " + name + ", not IHDR");
            if (length != 13) throw PngError("the IHDR chunk holds " + std::to_string(length) + " bytes, not 13");
            check_header(layout, body);
            header = true;
        } else if (is_type(type, "IHDR")) {
            throw PngError("a second IHDR chunk");
        } else if (idat) {
            if (idat_ended) throw PngError("its IDAT chunks are not one after another");
            if (layout.idat_chunks == 0) {
                if (layout.color_type == png_palette && !palette)
                    throw PngError("a palette image without a PLTE chunk");
                layout.first_idat = at + 8;
            }
            ++layout.idat_chunks;
            layout.idat_bytes += length;
        } else if (is_type(type, "PLTE")) {
            if (palette) throw PngError("a second PLTE chunk");
            if (layout.idat_chunks != 0) throw PngError("its PLTE chunk comes after the image data");
            palette = true;
        } else if (is_type(type, "IEND")) {
            if (layout.idat_chunks == 0) throw PngError("it holds no image data (no IDAT chunk)");
            ended = true;
        } else if (is_type(type, "acTL")) {
            if (length < 8) throw PngError("its acTL chunk holds " + std::to_string(length) + " bytes, not 8");
            if (layout.idat_chunks == 0) {
                ++animation_chunks;
                declared_frames = read_be32(body);
            }
        } else if (is_type(type, "fcTL") && layout.idat_chunks == 0) {
            frame_before_data = true;
        } else if (is_type(type, "tRNS") && layout.idat_chunks == 0) {
            // A colour key of grey or RGB images; one after the image data
            // is out of place and left alone.
            const unsigned samples = layout.color_type == png_grey ? 1 : layout.color_type == png_rgb ? 3 : 0;
            if (samples != 0) {
                // A key of another length is left to the caller's other
                // route, which reads it as it always has.
                if (length != 2 * samples) layout.odd_key = true;
                layout.has_key = length == 2 * samples;
                for (unsigned i = 0; i < samples && layout.has_key; ++i)
                    layout.key[i] = static_cast<std::uint16_t>((body[2 * i] << 8) | body[2 * i + 1]);
            }
        } else {
            text_bytes += text_length(type, body, length);
            if (text_bytes > png_max_text_total) {
                throw PngError(std::string(png_refused) + "its text chunks hold more than 64 MiB of text");
            }
        }
        if (layout.idat_chunks != 0 && !idat) idat_ended = true;
        at += std::size_t{length} + 12;
    }
    // One acTL chunk before the image data, counting 1 to 2^31 frames, makes
    // an APNG; a file with another count, or with two counts, is read as the
    // still image its image data holds, as browsers and Pillow read it.
    if (animation_chunks == 1 && declared_frames >= 1 && declared_frames <= png_max_frames) {
        layout.frames = declared_frames;
        layout.default_image = !frame_before_data;
    }
    return layout;
}

}  // namespace pykiv::image
