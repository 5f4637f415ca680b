#include "host/usb/usbpcap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "host/files.h"

namespace wqn::usb {

namespace {

// Everything in the file is little-endian, whatever the host.
class Bytes {
public:
    void u8(uint8_t v) { buf_.push_back(v); }
    void u16(uint16_t v) { u8(static_cast<uint8_t>(v)); u8(static_cast<uint8_t>(v >> 8)); }
    void u32(uint32_t v) { u16(static_cast<uint16_t>(v)); u16(static_cast<uint16_t>(v >> 16)); }
    void u64(uint64_t v) { u32(static_cast<uint32_t>(v)); u32(static_cast<uint32_t>(v >> 32)); }
    void bytes(std::span<const uint8_t> d) { buf_.insert(buf_.end(), d.begin(), d.end()); }
    const std::vector<uint8_t>& data() const { return buf_; }
    size_t size() const { return buf_.size(); }

private:
    std::vector<uint8_t> buf_;
};

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond timestamps
constexpr uint32_t kSnapLength = 0x40000;

} // namespace

UsbPcapWriter::UsbPcapWriter(const std::filesystem::path& path) : path_(path)
{
    const std::filesystem::path target = files::writeTarget(path);
    // Without blocking, in case the path became a FIFO since it was checked.
    fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd_ < 0)
        throw std::runtime_error("cannot create capture file " + path.string() + ": " + std::strerror(errno));
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw std::runtime_error(path.string() + " is not a regular file");
    }
    Bytes h;
    h.u32(kPcapMagic);
    h.u16(2);  // version 2.4
    h.u16(4);
    h.u32(0);  // GMT offset
    h.u32(0);  // timestamp accuracy
    h.u32(kSnapLength);
    h.u32(kLinkTypeUsbPcap);
    if (!put(h.data())) {
        ::close(fd_);
        throw std::runtime_error(error_);
    }
}

UsbPcapWriter::~UsbPcapWriter()
{
    ::close(fd_);
}

bool UsbPcapWriter::put(std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = "cannot write capture file " + path_.string() + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            // A record cut short would end the file in the middle of a packet: drop it.
            if (done && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
                error_ += " (its last record is cut short)";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    size_ += bytes.size();
    return true;
}

void UsbPcapWriter::write(const PcapRecord& r)
{
    if (!good())
        return;
    const bool control = r.transfer == PcapTransfer::Control;
    const uint16_t headerLength = control ? kPcapControlHeaderLength : kPcapHeaderLength;

    Bytes p;
    p.u16(headerLength);
    p.u64(r.irpId);
    p.u32(static_cast<uint32_t>(r.usbdStatus));
    p.u16(r.urbFunction);
    p.u8(r.pdoToFdo ? 1 : 0);
    p.u16(r.bus);
    p.u16(r.device);
    p.u8(r.endpoint);
    p.u8(static_cast<uint8_t>(r.transfer));
    p.u32(static_cast<uint32_t>(r.data.size()));
    if (control)
        p.u8(static_cast<uint8_t>(r.stage));
    p.bytes(r.data);

    Bytes rec;
    rec.u32(static_cast<uint32_t>(r.timeNs / 1000000000u));
    rec.u32(static_cast<uint32_t>((r.timeNs / 1000u) % 1000000u));
    const auto length = static_cast<uint32_t>(p.size());
    rec.u32(length < kSnapLength ? length : kSnapLength);
    rec.u32(length);
    rec.bytes(std::span(p.data()).first(length < kSnapLength ? length : kSnapLength));
    if (put(rec.data()))
        ++records_;
}

} // namespace wqn::usb
