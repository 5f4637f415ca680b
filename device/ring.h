// A queue of fixed capacity on a ring buffer, for the converter's FIFOs: elements go in at
// the back and leave from the front without moving the rest or allocating. The caller
// checks room() before it adds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace wqn::device {

template <class T>
class Ring {
public:
    explicit Ring(size_t capacity) : buf_(capacity), cap_(capacity) {}

    size_t capacity() const { return cap_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t room() const { return cap_ - size_; }
    const T& front() const { return buf_[head_]; }
    T& front() { return buf_[head_]; }
    T& back()
    {
        size_t at = head_ + size_ - 1;
        if (at >= cap_)
            at -= cap_;
        return buf_[at];
    }
    // Makes room for `n` more, keeping the elements in order (for a queue without a limit).
    void grow(size_t n)
    {
        if (room() < n)
            enlarge(n);
    }
    // The first `n` elements (n <= size()) in at most two pieces: the first, and the second
    // where they wrap round the end of the buffer.
    std::pair<std::span<const T>, std::span<const T>> first(size_t n) const
    {
        const size_t a = std::min(n, cap_ - head_);
        return {std::span<const T>(buf_.data() + head_, a), std::span<const T>(buf_.data(), n - a)};
    }
    void drop(size_t n)
    {
        head_ += n;
        if (head_ >= cap_)
            head_ -= cap_;
        size_ -= n;
    }

    void push_back(const T& v)
    {
        size_t at = head_ + size_;
        if (at >= cap_)
            at -= cap_;
        buf_[at] = v;
        ++size_;
    }
    void pop_front()
    {
        if (++head_ == cap_)
            head_ = 0;
        --size_;
    }
    // Adds the `n` elements from `from` (n <= room()).
    __attribute__((always_inline)) void append(const T* from, size_t n)
    {
        size_t at = head_ + size_;
        if (at >= cap_)
            at -= cap_;
        if constexpr (sizeof(T) == 1) {
            // Bytes of a short run that does not wrap: two fixed-size copies that may overlap
            // cost less than a call to copy them.
            if (n >= 4 && n <= 16 && n <= cap_ - at) {
                T* to = buf_.data() + at;
                if (n >= 8) {
                    std::memcpy(to, from, 8);
                    std::memcpy(to + n - 8, from + n - 8, 8);
                } else {
                    std::memcpy(to, from, 4);
                    std::memcpy(to + n - 4, from + n - 4, 4);
                }
                size_ += n;
                return;
            }
        }
        if (n <= 2) {  // a call to copy costs more than these
            for (size_t k = 0; k < n; ++k) {
                buf_[at] = from[k];
                if (++at == cap_)
                    at = 0;
            }
            size_ += n;
            return;
        }
        appendCopy(from, n, at);
    }
    // Moves the first `n` elements (n <= size()) to `to`, as pop_front() n times would.
    template <class Out>
    void take(Out to, size_t n)
    {
        const size_t first = std::min(n, cap_ - head_);
        to = std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(head_), first, to);
        if (n > first)
            std::copy_n(buf_.begin(), n - first, to);
        drop(n);
    }
    void clear() { head_ = size_ = 0; }

private:
    __attribute__((noinline)) void appendCopy(const T* from, size_t n, size_t at)
    {
        const size_t first = std::min(n, cap_ - at);
        std::copy_n(from, first, buf_.begin() + static_cast<std::ptrdiff_t>(at));
        if (n > first)
            std::copy_n(from + first, n - first, buf_.begin());
        size_ += n;
    }
    __attribute__((noinline)) void enlarge(size_t n)
    {
        const size_t count = size_;
        std::vector<T> bigger(std::max(count + n, 2 * cap_));
        take(bigger.begin(), count);
        buf_.swap(bigger);
        cap_ = buf_.size();
        head_ = 0;
        size_ = count;
    }

    std::vector<T> buf_;
    size_t cap_;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace wqn::device
