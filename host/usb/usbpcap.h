// USB capture files in the USBPcap format (pcap link type 249), as Wireshark and tshark read
// them: a pcap global header, then one record per URB event, each opening with the USBPcap
// packet header (27 bytes, 28 for control transfers with their stage byte) followed by the
// transfer data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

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

// Writes a capture file. Each record goes to the file in one piece as it is written, so a
// reader sees a consistent file at any time. A write that fails (a full disk, a file size
// limit) cuts the file back to its last whole record, makes good() false with error()
// saying why, and makes later writes no-ops: the file stays readable up to that record.
class UsbPcapWriter {
public:
    // Creates (truncates) `path`, a regular file or a link to one, and writes the global
    // header. Throws std::runtime_error with a one-line message if it cannot.
    explicit UsbPcapWriter(const std::filesystem::path& path);
    ~UsbPcapWriter();

    UsbPcapWriter(const UsbPcapWriter&) = delete;
    UsbPcapWriter& operator=(const UsbPcapWriter&) = delete;

    void write(const PcapRecord& record);
    bool good() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    uint64_t records() const { return records_; }
    const std::filesystem::path& path() const { return path_; }

private:
    bool put(std::span<const uint8_t> bytes);

    std::filesystem::path path_;
    int fd_ = -1;
    uint64_t size_ = 0;  // bytes of whole records (and the header) in the file
    std::string error_;
    uint64_t records_ = 0;
};

} // namespace wqn::usb
