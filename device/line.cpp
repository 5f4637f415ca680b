// Printable line settings, and the connector that cables plug into.
#include "device/line.h"

namespace wqn::device {

// Renders line settings as text, passes line events through an observer, and pairs connectors.
// ObservedEnd reports to its observer before it forwards to the target, which may be null. plug()
// and unplug() keep peer_ the same from both ends and tell the implementations through
// farEndChanged().
std::string toString(const LineFormat& format) {
    static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    static constexpr const char* kStop[] = {"1", "1.5", "2"};
    return std::to_string(format.baud) + " " + std::to_string(format.dataBits) +
           kParity[static_cast<unsigned>(format.parity)] + kStop[static_cast<unsigned>(format.stopBits)];
}

void ObservedEnd::character(const Character& ch) {
    observer_.character(side_, ch);
    if (target_)
        target_->character(ch);
}

void ObservedEnd::breakSignal(bool on, uint64_t atNs) {
    observer_.breakSignal(side_, on, atNs);
    if (target_)
        target_->breakSignal(on, atNs);
}

void ObservedEnd::controlLines(ControlLines lines, uint64_t atNs) {
    observer_.controlLines(side_, lines, atNs);
    if (target_)
        target_->controlLines(lines, atNs);
}

void ObservedEnd::advance(uint64_t ns) {
    observer_.advance(side_, ns);
    if (target_)
        target_->advance(ns);
}

void ObservedEnd::settings(const LineFormat& format) {
    if (target_)
        target_->settings(format);
}

void ObservedEnd::wakeUp() {
    if (target_)
        target_->wakeUp();
}

void Connector::plug(Connector& other) {
    // Both ends are freed first, so a third connector attached to either is told before peer_ is
    // overwritten.
    unplug();
    other.unplug();
    peer_ = &other;
    other.peer_ = this;
    farEndChanged(&other, nullptr);
    if (&other != this)
        other.farEndChanged(this, nullptr);
}

void Connector::unplug() {
    Connector* p = peer_;
    if (!p)
        return;
    // The links are cleared before the callbacks, so peer() already reads null inside them.
    peer_ = nullptr;
    if (p != this) {
        p->peer_ = nullptr;
        p->farEndChanged(nullptr, this);
    }
    farEndChanged(nullptr, p);
}

Connector::~Connector() {
    // No farEndChanged() here: the derived object is already gone, and the call is pure virtual.
    if (peer_ && peer_ != this)
        peer_->peer_ = nullptr;
}

} // namespace wqn::device
