// A queue of fixed capacity on a ring buffer, for the converter's FIFOs: elements go in at
// the back and leave from the front without moving the rest or allocating. The caller
// checks room() before it adds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace wqn::device {

template <class T>
class Ring {
public:
    explicit Ring(size_t capacity) : buf_(capacity) {}

    size_t capacity() const { return buf_.size(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t room() const { return buf_.size() - size_; }
    const T& front() const { return buf_[head_]; }

    void push_back(const T& v)
    {
        size_t at = head_ + size_;
        if (at >= buf_.size())
            at -= buf_.size();
        buf_[at] = v;
        ++size_;
    }
    void pop_front()
    {
        if (++head_ == buf_.size())
            head_ = 0;
        --size_;
    }
    // Adds the `n` elements from `from` (n <= room()).
    void append(const T* from, size_t n)
    {
        size_t at = head_ + size_;
        if (at >= buf_.size())
            at -= buf_.size();
        const size_t first = std::min(n, buf_.size() - at);
        std::copy_n(from, first, buf_.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy_n(from + first, n - first, buf_.begin());
        size_ += n;
    }
    // Moves the first `n` elements (n <= size()) to `to`, as pop_front() n times would.
    template <class Out, class Project>
    void take(Out to, size_t n, Project project)
    {
        const size_t first = std::min(n, buf_.size() - head_);
        to = std::transform(buf_.begin() + static_cast<std::ptrdiff_t>(head_),
                            buf_.begin() + static_cast<std::ptrdiff_t>(head_ + first), to, project);
        std::transform(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n - first), to, project);
        head_ += n;
        if (head_ >= buf_.size())
            head_ -= buf_.size();
        size_ -= n;
    }
    void clear() { head_ = size_ = 0; }

private:
    std::vector<T> buf_;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace wqn::device
