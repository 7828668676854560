// The list of palette indices a run of the records holds (kiv_records.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <stdexcept>

// The palette indices of one run. The runs the decoder makes see their indices
// where they lie in the file's bytes, which their frame keeps (a run is
// stored as its header and then its indices, so nothing needs copying);
// every other list, a copy included, holds bytes of its own. A list that
// sees the file's bytes takes its own before it is changed.
//
// A frame holds thousands of runs, so a list takes 10 bytes and aligns to
// 1, which makes a run record 12 bytes: the place of the indices (kept as
// bytes, read and written whole), the length of a list that sees file bytes
// (at most 255, a run's length in the file), and whether the bytes are the
// list's own. Bytes of its own follow a header with their number and room.
class ColorIndices {
public:
    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using const_iterator = const std::uint8_t*;

    ColorIndices() noexcept { set_data(nullptr); }
    ColorIndices(std::initializer_list<std::uint8_t> indices) : ColorIndices() {
        assign(indices.begin(), indices.end());
    }
    ColorIndices(const std::uint8_t* first, const std::uint8_t* last) : ColorIndices() { assign(first, last); }
    ColorIndices(const ColorIndices& other) : ColorIndices() { assign(other.begin(), other.end()); }
    ColorIndices(ColorIndices&& other) noexcept { take_from(other); }
    ColorIndices& operator=(const ColorIndices& other) {
        if (this != &other) *this = ColorIndices(other);
        return *this;
    }
    ColorIndices& operator=(ColorIndices&& other) noexcept {
        if (this != &other) {
            free_own();
            take_from(other);
        }
        return *this;
    }
    ~ColorIndices() { free_own(); }

    // Makes the list see `size` indices at `data`, where they are: the
    // caller keeps them alive and unchanged for as long as the list exists.
    void view(const std::uint8_t* data, std::uint8_t size) noexcept {
        free_own();
        set_data(data);
        view_size_ = size;
        own_ = 0;
    }

    std::size_t size() const noexcept { return own_ != 0 ? header().size : view_size_; }
    bool empty() const noexcept { return size() == 0; }
    const std::uint8_t* data() const noexcept {
        const std::uint8_t* at;
        std::memcpy(&at, data_, sizeof at);
        return at;
    }
    const std::uint8_t* begin() const noexcept { return data(); }
    const std::uint8_t* end() const noexcept { return data() + size(); }
    std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

    void assign(const std::uint8_t* first, const std::uint8_t* last) {
        ColorIndices copy;
        const auto count = static_cast<std::size_t>(last - first);
        copy.reserve(count);
        if (count != 0) std::memcpy(copy.own_data(), first, count);
        copy.set_own_size(count);
        swap(copy);
    }
    // Makes the bytes the list's own, with room for `capacity` indices.
    void reserve(std::size_t capacity) {
        const std::size_t size = this->size();
        capacity = std::max(capacity, size);
        if (own_ != 0 ? capacity <= header().capacity : capacity == 0) return;
        if (capacity > max_size()) throw std::length_error("too many colour indices");
        auto* block = static_cast<std::uint8_t*>(::operator new(sizeof(Header) + capacity));
        const Header header{static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(capacity)};
        std::memcpy(block, &header, sizeof header);
        if (size != 0) std::memcpy(block + sizeof(Header), data(), size);
        free_own();
        set_data(block + sizeof(Header));
        own_ = 1;
    }
    void push_back(std::uint8_t index) {
        const std::size_t size = this->size();
        if (own_ == 0 || size == header().capacity) reserve(std::max<std::size_t>(8, size * 2));
        own_data()[size] = index;
        set_own_size(size + 1);
    }
    void resize(std::size_t size, std::uint8_t index = 0) {
        reserve(size);
        const std::size_t old_size = this->size();
        if (own_ == 0) return;  // still empty: nothing was asked for
        if (size > old_size) std::memset(own_data() + old_size, index, size - old_size);
        set_own_size(size);
    }
    void clear() noexcept { *this = ColorIndices(); }
    static constexpr std::size_t max_size() noexcept { return std::numeric_limits<std::uint32_t>::max(); }

    void swap(ColorIndices& other) noexcept {
        ColorIndices* const lists[] = {this, &other};
        unsigned char bytes[sizeof data_ + 2];
        std::memcpy(bytes, lists[0]->data_, sizeof data_);
        bytes[sizeof data_] = lists[0]->view_size_;
        bytes[sizeof data_ + 1] = lists[0]->own_;
        std::memcpy(lists[0]->data_, lists[1]->data_, sizeof data_);
        lists[0]->view_size_ = lists[1]->view_size_;
        lists[0]->own_ = lists[1]->own_;
        std::memcpy(lists[1]->data_, bytes, sizeof data_);
        lists[1]->view_size_ = bytes[sizeof data_];
        lists[1]->own_ = bytes[sizeof data_ + 1];
    }

    friend bool operator==(const ColorIndices& a, const ColorIndices& b) noexcept {
        const std::size_t size = a.size();
        return size == b.size() && (size == 0 || std::memcmp(a.data(), b.data(), size) == 0);
    }
    friend bool operator!=(const ColorIndices& a, const ColorIndices& b) noexcept { return !(a == b); }

private:
    struct Header {
        std::uint32_t size;
        std::uint32_t capacity;
    };

    void set_data(const std::uint8_t* at) noexcept { std::memcpy(data_, &at, sizeof at); }
    // Moves `other`'s list here and leaves it empty; this list holds nothing.
    void take_from(ColorIndices& other) noexcept {
        std::memcpy(data_, other.data_, sizeof data_);
        view_size_ = other.view_size_;
        own_ = other.own_;
        other.set_data(nullptr);
        other.view_size_ = 0;
        other.own_ = 0;
    }
    std::uint8_t* own_data() noexcept { return const_cast<std::uint8_t*>(data()); }
    Header header() const noexcept {
        Header header;
        std::memcpy(&header, data() - sizeof(Header), sizeof header);
        return header;
    }
    void set_own_size(std::size_t size) noexcept {
        if (own_ == 0) return;
        const auto value = static_cast<std::uint32_t>(size);
        std::memcpy(own_data() - sizeof(Header) + offsetof(Header, size), &value, sizeof value);
    }
    void free_own() noexcept {
        if (own_ != 0) ::operator delete(own_data() - sizeof(Header));
    }

    unsigned char data_[sizeof(const std::uint8_t*)];
    std::uint8_t view_size_ = 0;
    std::uint8_t own_ = 0;  // the bytes are the list's own, after a header
};
