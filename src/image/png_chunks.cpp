#include "image/png_chunks.h"

#include <libdeflate.h>

#include <memory>
#include <new>

namespace pykiv::image {

std::uint32_t png_chunk_crc(const std::uint8_t type[4], const std::uint8_t* data, std::size_t size) {
    const std::uint32_t crc = libdeflate_crc32(0, type, 4);
    return size == 0 ? crc : libdeflate_crc32(crc, data, size);
}

namespace {

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

libdeflate_decompressor* png_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> kept;
    if (!kept) {
        kept.reset(libdeflate_alloc_decompressor());
        if (!kept) throw std::bad_alloc();
    }
    return kept.get();
}

}  // namespace pykiv::image
