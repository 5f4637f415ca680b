// USB capture files in the USBPcap format (pcap link type 249), as Wireshark and tshark read
// them: a pcap global header, then one record per URB event, each opening with the USBPcap
// packet header (27 bytes, 28 for control transfers with their stage byte) followed by the
// transfer data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

namespace wqn::usb {

// Transfer type field of the packet header.
enum class PcapTransfer : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

// Stage byte of a control-transfer record.
enum class PcapStage : uint8_t { Setup = 0, Data = 1, Status = 2 };

// One record. `pdoToFdo` is false for a submission (driver to bus), true for a completion.
struct PcapRecord {
    uint64_t timeNs = 0;       // machine time of the event
    uint64_t irpId = 0;        // pairs a submission with its completion
    int32_t usbdStatus = 0;    // USBD status (0 on submission)
    uint16_t urbFunction = 0;  // URB_FUNCTION_* of the request
    bool pdoToFdo = false;
    uint16_t bus = 1;
    uint16_t device = 0;       // device address
    uint8_t endpoint = 0;      // endpoint address with the direction bit
    PcapTransfer transfer = PcapTransfer::Bulk;
    PcapStage stage = PcapStage::Setup;  // control transfers only
    std::span<const uint8_t> data;       // setup packet, or the data moved
};

inline constexpr uint32_t kLinkTypeUsbPcap = 249;
inline constexpr uint16_t kPcapHeaderLength = 27;
inline constexpr uint16_t kPcapControlHeaderLength = 28;

// Writes a capture file. Records are flushed as they are written, so a reader sees a
// consistent file at any time; a write error makes good() false and later writes no-ops.
class UsbPcapWriter {
public:
    // Creates (truncates) `path` and writes the global header. Throws std::runtime_error if
    // the file cannot be created.
    explicit UsbPcapWriter(const std::filesystem::path& path);

    UsbPcapWriter(const UsbPcapWriter&) = delete;
    UsbPcapWriter& operator=(const UsbPcapWriter&) = delete;

    void write(const PcapRecord& record);
    bool good() const { return out_.good(); }
    uint64_t records() const { return records_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::ofstream out_;
    uint64_t records_ = 0;
};

} // namespace wqn::usb
