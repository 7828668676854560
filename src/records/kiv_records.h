// The records of one parsed animation.
//
// An animation is a header, a palette and a list of frames; a frame is a list
// of rows (pixel sets); a row is a list of runs (pixel blocks) of 8-bit
// palette indices. The records are plain data: they never check one field
// against another, and the counts they carry may disagree with their lists
// once edited. The records hold their palette (palette/pal_file.h), a layer
// below them: a palette file knows nothing of animations.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <vector>

#include "palette/pal_file.h"
#include "records/color_indices.h"

struct KivInfo {
    std::uint32_t speed = 0;        // kept as stored, not interpreted
    std::uint32_t frame_count = 0;  // includes the background frame after a load
};

// The runs the decoder makes are allocated from a store that the frames of one
// load share and that goes with the last of them: a frame of a few hundred
// rows holds thousands of runs, and one heap allocation for each would cost
// more than reading and painting them. Records made elsewhere
// (default-constructed, or copied) use the ordinary heap; a copy never
// refers to the decoder's store.
using RunStore = std::pmr::memory_resource;

struct KivPixelBlock {
    std::uint8_t offset = 0;       // pixels skipped before this run
    std::uint8_t color_count = 0;  // run length as stored
    ColorIndices colors;           // palette indices; empty in shadow frames
};

// The runs of one row. The rows the decoder makes hold their runs in the
// load's run store, which frees that memory with the last frame of the
// load; every other list, a copy included, holds its runs on the heap.
// The list destroys its runs when one of them may hold indices of its own,
// which is always, except for a list whose room in a store was reserved for
// runs that see indices where they lie (the decoder's rows): the rows of a
// load whose runs all see the file's bytes are freed without a walk over
// their runs. Such a list destroys its runs again once any run is reached
// for writing, or the decoder gives one indices of its own. A frame holds
// hundreds of rows, so a list takes 17 bytes and aligns to 1 (the place of
// the runs is kept as bytes), which makes a row record 18 bytes.
class BlockList {
public:
    using value_type = KivPixelBlock;
    using size_type = std::size_t;
    using iterator = KivPixelBlock*;
    using const_iterator = const KivPixelBlock*;

    BlockList() noexcept { set_data(nullptr); }
    BlockList(std::initializer_list<KivPixelBlock> blocks) : BlockList() {
        reserve(blocks.size());
        for (const KivPixelBlock& block : blocks) emplace_back() = block;
    }
    BlockList(const BlockList& other) : BlockList() {
        reserve(other.size());
        for (const KivPixelBlock& block : other) emplace_back() = block;
    }
    BlockList(BlockList&& other) noexcept { take_from(other); }
    BlockList& operator=(const BlockList& other) {
        if (this != &other) *this = BlockList(other);
        return *this;
    }
    BlockList& operator=(BlockList&& other) noexcept {
        if (this != &other) {
            release();
            take_from(other);
        }
        return *this;
    }
    ~BlockList() { release(); }

    // What the runs made in a list's room (emplace_in_room) are to hold:
    // indices that may be their own, or only indices seen where they lie,
    // until runs_own_indices says otherwise.
    enum class RunIndices : std::uint8_t { any, seen_only };

    // Room for `count` runs in `store`, for a list that holds none and has
    // no room of its own (a new one): the store keeps the memory for as long
    // as the list exists. Nothing is read back from the list, which a new
    // row's decoder has just written.
    void reserve_in(RunStore& store, std::size_t count, RunIndices indices = RunIndices::any) {
        if (count > max_size()) throw std::length_error("too many runs in a row");
        set_data(static_cast<KivPixelBlock*>(store.allocate(count * sizeof(KivPixelBlock), alignof(KivPixelBlock))));
        set_count(size_, 0);
        set_count(capacity_, count);
        flags_ = indices == RunIndices::seen_only ? 0 : may_own_flag;
    }

    std::size_t size() const noexcept { return count(size_); }
    bool empty() const noexcept { return size() == 0; }
    // Reaching the runs for writing counts as giving one indices of its own.
    KivPixelBlock* data() noexcept {
        flags_ |= may_own_flag;
        return stored_data();
    }
    const KivPixelBlock* data() const noexcept { return stored_data(); }
    KivPixelBlock* begin() noexcept { return data(); }
    KivPixelBlock* end() noexcept { return data() + size(); }
    const KivPixelBlock* begin() const noexcept { return data(); }
    const KivPixelBlock* end() const noexcept { return data() + size(); }
    KivPixelBlock& operator[](std::size_t i) noexcept { return data()[i]; }
    const KivPixelBlock& operator[](std::size_t i) const noexcept { return data()[i]; }
    KivPixelBlock& front() noexcept { return data()[0]; }
    const KivPixelBlock& front() const noexcept { return data()[0]; }
    KivPixelBlock& back() noexcept { return data()[size() - 1]; }
    const KivPixelBlock& back() const noexcept { return data()[size() - 1]; }

    // A new default run at the end.
    KivPixelBlock& emplace_back() {
        const std::size_t size = this->size();
        if (size == count(capacity_)) grow(std::max<std::size_t>(4, size * 2));
        KivPixelBlock* block = ::new (static_cast<void*>(data() + size)) KivPixelBlock();
        set_count(size_, size + 1);
        return *block;
    }
    // The decoder's way of filling a row whose run count it knows: a new
    // default run made at `at`, which must be size() and below the count
    // given to reserve_in. Neither the room nor the size is read back from
    // the list: byte stores into the runs made before may alias them, so a
    // compiler would reload both for every run.
    KivPixelBlock& emplace_in_room(std::size_t at) noexcept {
        KivPixelBlock* block = ::new (static_cast<void*>(stored_data() + at)) KivPixelBlock();
        set_count(size_, at + 1);
        return *block;
    }
    // A run made in a room reserved for runs that see their indices was
    // given indices of its own.
    void runs_own_indices() noexcept { flags_ |= may_own_flag; }
    void push_back(KivPixelBlock block) { emplace_back() = std::move(block); }
    void reserve(std::size_t capacity) {
        if (capacity > count(capacity_)) grow(capacity);
    }
    void clear() noexcept { *this = BlockList(); }
    static constexpr std::size_t max_size() noexcept { return std::numeric_limits<std::uint32_t>::max(); }

private:
    using Count = unsigned char[4];
    static constexpr std::uint8_t heap_flag = 1;     // the runs are on the heap, not in a store
    static constexpr std::uint8_t may_own_flag = 2;  // a run may hold indices of its own

    static std::size_t count(const Count& bytes) noexcept {
        std::uint32_t value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    static void set_count(Count& bytes, std::size_t value) noexcept {
        const auto narrow = static_cast<std::uint32_t>(value);
        std::memcpy(bytes, &narrow, sizeof narrow);
    }
    KivPixelBlock* stored_data() const noexcept {
        KivPixelBlock* at;
        std::memcpy(&at, data_, sizeof at);
        return at;
    }
    void set_data(KivPixelBlock* at) noexcept { std::memcpy(data_, &at, sizeof at); }

    // Moves the runs to the heap, with room for `capacity` of them.
    void grow(std::size_t capacity) {
        if (capacity > max_size()) throw std::length_error("too many runs in a row");
        auto* grown = static_cast<KivPixelBlock*>(::operator new(capacity * sizeof(KivPixelBlock)));
        const std::size_t size = this->size();
        for (std::size_t i = 0; i < size; ++i) {
            ::new (static_cast<void*>(grown + i)) KivPixelBlock(std::move(data()[i]));
        }
        release();
        set_data(grown);
        set_count(size_, size);
        set_count(capacity_, capacity);
        flags_ = heap_flag | may_own_flag;
    }
    void release() noexcept {
        KivPixelBlock* blocks = stored_data();
        if ((flags_ & may_own_flag) != 0) {
            for (std::size_t i = 0, size = this->size(); i < size; ++i) blocks[i].~KivPixelBlock();
        }
        if ((flags_ & heap_flag) != 0) ::operator delete(blocks);
        set_data(nullptr);
        set_count(size_, 0);
        set_count(capacity_, 0);
        flags_ = 0;
    }
    void take_from(BlockList& other) noexcept {
        std::memcpy(data_, other.data_, sizeof data_);
        std::memcpy(size_, other.size_, sizeof size_);
        std::memcpy(capacity_, other.capacity_, sizeof capacity_);
        flags_ = other.flags_;
        other.set_data(nullptr);
        set_count(other.size_, 0);
        set_count(other.capacity_, 0);
        other.flags_ = 0;
    }

    unsigned char data_[sizeof(KivPixelBlock*)];
    Count size_ = {};
    Count capacity_ = {};
    std::uint8_t flags_ = 0;  // heap_flag, may_own_flag
};

struct KivPixelSet {
    std::uint8_t block_count = 0;  // number of runs as stored
    BlockList blocks;
};

// Field order follows the frame header in the file, where the shadow flag is
// bit 15 of the height word.
struct KivFrame {
    std::uint32_t frame_size = 0;
    std::uint16_t height = 0;
    std::uint8_t is_shadow = 0;  // non-zero: runs paint opaque black
    std::uint16_t width = 0;
    std::int16_t y_offset = 0;
    std::int16_t x_offset = 0;
    std::uint8_t unk1 = 0;
    std::uint8_t unk2 = 0;
    // What the decoder's records of this frame live in: the file's bytes,
    // where its runs' colour indices lie, and the store of its runs (shared
    // with the other frames of the same load).
    // Declared before the rows so that they outlive them. Empty for frames
    // not read from a file.
    std::shared_ptr<const void> file_bytes;
    std::shared_ptr<RunStore> run_store;
    std::vector<KivPixelSet> pixel_sets;  // one per row, top row first
};

// The frame a slot of KivData::frames holds. No load leaves a slot without a
// frame, but the list is plain data: a slot that holds none reads as a
// default frame, as the slots a load adds are before their records are read.
inline const KivFrame& frame_or_default(const std::shared_ptr<KivFrame>& frame) noexcept {
    static const KivFrame none;
    return frame ? *frame : none;
}

struct KivData {
    KivInfo info;
    // Each frame is held by shared ownership so that code still holding a
    // frame (a Python view of it, or of one of its rows or runs) keeps it
    // alive when a later load rebuilds this list. A frame's rows and runs are
    // never resized once the frame is in the list: the decoder builds a new
    // frame instead.
    std::vector<std::shared_ptr<KivFrame>> frames;
    std::shared_ptr<PalF> palette = std::make_shared<PalF>();
    bool has_background = false;
};
