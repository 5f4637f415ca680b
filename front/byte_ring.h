// A byte queue on a ring buffer: bytes go in at the back and leave from the front without
// moving the rest (a vector erased at the front moves everything behind it every time).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace wqn::front {

class ByteRing {
public:
    explicit ByteRing(size_t capacity = 0) : buf_(std::max<size_t>(capacity, 16)) {}

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Appends all of `data`, growing the ring when it is full.
    void push(std::span<const uint8_t> data) {
        if (size_ + data.size() > buf_.size()) grow(size_ + data.size());
        size_t at = (head_ + size_) % buf_.size();
        const size_t first = std::min(data.size(), buf_.size() - at);
        std::memcpy(buf_.data() + at, data.data(), first);
        std::memcpy(buf_.data(), data.data() + first, data.size() - first);
        size_ += data.size();
    }
    // The first min(n, size()) bytes in one piece; when they wrap, the ring is turned so
    // that they start at the beginning of the buffer (once per trip round the ring).
    std::span<const uint8_t> front(size_t n) {
        n = std::min(n, size_);
        if (head_ + n > buf_.size()) {
            std::rotate(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.end());
            head_ = 0;
        }
        return std::span<const uint8_t>(buf_).subspan(head_, n);
    }
    void pop(size_t n) {
        n = std::min(n, size_);
        head_ = (head_ + n) % buf_.size();
        size_ -= n;
        if (size_ == 0) head_ = 0;
    }
    void clear() { head_ = size_ = 0; }

private:
    void grow(size_t need) {
        std::vector<uint8_t> bigger(std::max(need, 2 * buf_.size()));
        const size_t first = std::min(size_, buf_.size() - head_);
        std::memcpy(bigger.data(), buf_.data() + head_, first);
        std::memcpy(bigger.data() + first, buf_.data(), size_ - first);
        buf_.swap(bigger);
        head_ = 0;
    }

    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace wqn::front
