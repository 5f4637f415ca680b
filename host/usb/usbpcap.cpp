#include "host/usb/usbpcap.h"

#include <stdexcept>
#include <vector>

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

UsbPcapWriter::UsbPcapWriter(const std::filesystem::path& path)
    : path_(path), out_(path, std::ios::binary | std::ios::trunc)
{
    if (!out_)
        throw std::runtime_error("cannot create capture file " + path.string());
    Bytes h;
    h.u32(kPcapMagic);
    h.u16(2);  // version 2.4
    h.u16(4);
    h.u32(0);  // GMT offset
    h.u32(0);  // timestamp accuracy
    h.u32(kSnapLength);
    h.u32(kLinkTypeUsbPcap);
    out_.write(reinterpret_cast<const char*>(h.data().data()), static_cast<std::streamsize>(h.size()));
    out_.flush();
}

void UsbPcapWriter::write(const PcapRecord& r)
{
    if (!out_)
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
    out_.write(reinterpret_cast<const char*>(rec.data().data()), static_cast<std::streamsize>(rec.size()));
    out_.flush();
    ++records_;
}

} // namespace wqn::usb
