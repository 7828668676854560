// The tool's animation: one decode of the bytes read once (kiv_animation.h).
#include "file/kiv_animation.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "codec/kiv_codec.h"
#include "codec/kiv_planes.h"
#include "render/kiv_index_planes.h"

namespace pykiv::file {

pykiv::io::FileBytes animation_bytes(const std::uint8_t* data, std::size_t size, bool keep_trailing) {
    if (!keep_trailing) size = pykiv::kiv_codec::records_end(data, size);
    pykiv::io::FileBytes bytes(size);
    if (size != 0) std::memcpy(bytes.data(), data, size);
    return bytes;
}

Animation::Animation(const std::string& path, pykiv::io::FileBytes bytes, const std::string& palette, KivLimits limits)
    : bytes_(std::make_shared<const pykiv::io::FileBytes>(std::move(bytes))), file_(limits) {
    {
        pykiv::io::CollectedErrors collected(max_error_bytes_kept);
        file_.read_bytes(path, bytes_, palette);
        collect(collected);
    }
    const KivData& read = data();
    frames_.reserve(read.frames.size());
    for (const auto& slot : read.frames) {
        const KivFrame& frame = frame_or_default(slot);
        FrameFacts facts;
        facts.width = frame.width;
        facts.height = frame.height;
        facts.x_offset = frame.x_offset;
        facts.y_offset = frame.y_offset;
        facts.is_shadow = frame.is_shadow != 0;
        for (const KivPixelSet& row : frame.pixel_sets) facts.runs += row.blocks.size();
        if (frames_.size() < report().record_offsets.size())
            facts.record_offset = report().record_offsets[frames_.size()];
        frames_.push_back(facts);
        max_index_ = std::max(max_index_, highest_painted_index(frame));
    }
}

void Animation::collect(pykiv::io::CollectedErrors& collected) {
    for (std::string& message : collected.finish()) errors_.push_back(std::move(message));
}

std::string Animation::palette_used() const {
    return report().palette_result == 1 ? report().palette_tried : std::string();
}

int Animation::color_count() const { return data().palette ? data().palette->stored_color_count() : 0; }

std::vector<PalF::Color> Animation::colors() const {
    return data().palette ? data().palette->colors() : std::vector<PalF::Color>();
}

std::uint64_t Animation::render_bytes() const {
    std::uint64_t total = 0;
    for (const FrameFacts& frame : frames_) total += std::uint64_t{4} * frame.width * frame.height;
    return total;
}

void Animation::render() {
    if (rendered()) return;
    pykiv::io::CollectedErrors collected(max_error_bytes_kept);
    file_.render_frames();
    collect(collected);
}

const KivFrameBufferObject& Animation::rgba(std::size_t index) const {
    if (!rendered()) throw std::logic_error("the frames are not rendered");
    const auto& frames = file_.rendered_frames();
    if (index >= frames.size()) throw std::out_of_range("frame index out of range");
    return frames[index];
}

std::int64_t Animation::first_difference(std::size_t index, const std::uint8_t* pixels) const {
    const KivFrameBufferObject& frame = rgba(index);
    const auto* got = frame.pixels.data();
    const std::size_t size = frame.pixels.size();
    if (size == 0 || std::memcmp(got, pixels, size) == 0) return -1;
    std::size_t at = 0;
    while (std::memcmp(got + at, pixels + at, 4) == 0) at += 4;
    return static_cast<std::int64_t>(at / 4);
}

void Animation::indices(std::size_t index, std::uint8_t* indices, std::uint8_t* painted) const {
    if (index >= data().frames.size()) throw std::out_of_range("frame index out of range");
    const std::size_t colors = data().palette ? data().palette->colors().size() : 0;
    paint_indices(frame_or_default(data().frames[index]), colors, indices, painted);
}

std::vector<std::uint8_t> Animation::patched(std::int64_t speed,
                                             const std::vector<std::pair<std::int64_t, std::int64_t>>& offsets) const {
    return pykiv::kiv_codec::patch_placement(bytes_->data(), bytes_->size(), speed, offsets);
}

}  // namespace pykiv::file
