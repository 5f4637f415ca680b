// The converter's USB descriptors: records in the wire layout of USB 1.1 chapter 9, the
// standard set as constexpr data, and a DescriptorSet value that tests may vary (several
// interfaces, other endpoint sizes, a wTotalLength that lies, a configuration sent short).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wqn::device {

static_assert(std::endian::native == std::endian::little, "descriptors are serialised from memory");

inline constexpr uint8_t kDeviceDescriptorType = 1;
inline constexpr uint8_t kConfigurationDescriptorType = 2;
inline constexpr uint8_t kStringDescriptorType = 3;
inline constexpr uint8_t kInterfaceDescriptorType = 4;
inline constexpr uint8_t kEndpointDescriptorType = 5;

inline constexpr uint8_t kEndpointControl = 0;
inline constexpr uint8_t kEndpointBulk = 2;
inline constexpr uint8_t kEndpointInterrupt = 3;

inline constexpr uint16_t kVendorId = 0x6A2F;
inline constexpr uint16_t kProductId = 0x4410;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;

#pragma pack(push, 1)
struct DeviceDescriptor {
    uint8_t bLength = 18;
    uint8_t bDescriptorType = kDeviceDescriptorType;
    uint16_t bcdUSB = 0x0110;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 8;
    uint16_t idVendor = kVendorId;
    uint16_t idProduct = kProductId;
    uint16_t bcdDevice = 0x0100;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t bNumConfigurations = 1;
};
struct ConfigurationDescriptor {
    uint8_t bLength = 9;
    uint8_t bDescriptorType = kConfigurationDescriptorType;
    uint16_t wTotalLength = 0;   // filled in when serialised, unless a set overrides it
    uint8_t bNumInterfaces = 0;  // likewise
    uint8_t bConfigurationValue = 1;
    uint8_t iConfiguration = 0;
    uint8_t bmAttributes = 0x80; // bus powered
    uint8_t bMaxPower = 50;      // 100 mA
};
struct InterfaceDescriptor {
    uint8_t bLength = 9;
    uint8_t bDescriptorType = kInterfaceDescriptorType;
    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    uint8_t bNumEndpoints = 0;   // filled in when serialised
    uint8_t bInterfaceClass = 0xFF;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    uint8_t iInterface = 0;
};
struct EndpointDescriptor {
    uint8_t bLength = 7;
    uint8_t bDescriptorType = kEndpointDescriptorType;
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t bInterval = 0;
};
#pragma pack(pop)
static_assert(sizeof(DeviceDescriptor) == 18);
static_assert(sizeof(ConfigurationDescriptor) == 9);
static_assert(sizeof(InterfaceDescriptor) == 9);
static_assert(sizeof(EndpointDescriptor) == 7);
static_assert(offsetof(DeviceDescriptor, idVendor) == 8 && offsetof(EndpointDescriptor, wMaxPacketSize) == 4);

// The standard converter: one configuration, one vendor-specific interface whose endpoints
// come in the order the driver needs: interrupt IN (status reports), bulk IN, bulk OUT.
inline constexpr DeviceDescriptor kDeviceDescriptor{
    .bMaxPacketSize0 = 8, .iManufacturer = 1, .iProduct = 2, .iSerialNumber = 3};
inline constexpr ConfigurationDescriptor kConfigurationDescriptor{.bConfigurationValue = 1};
inline constexpr InterfaceDescriptor kInterfaceDescriptor{.bInterfaceNumber = 0};
inline constexpr EndpointDescriptor kStatusEndpoint{
    .bEndpointAddress = 0x81, .bmAttributes = kEndpointInterrupt, .wMaxPacketSize = 2, .bInterval = 1};
inline constexpr EndpointDescriptor kDataInEndpoint{
    .bEndpointAddress = 0x82, .bmAttributes = kEndpointBulk, .wMaxPacketSize = 64, .bInterval = 0};
inline constexpr EndpointDescriptor kDataOutEndpoint{
    .bEndpointAddress = 0x03, .bmAttributes = kEndpointBulk, .wMaxPacketSize = 64, .bInterval = 0};
inline constexpr const char* kManufacturer = "WQN";
inline constexpr const char* kProduct = "USB-Serial Converter";
inline constexpr const char* kSerialNumber = "WQN00001";

struct InterfaceSet {
    InterfaceDescriptor descriptor;
    std::vector<EndpointDescriptor> endpoints;
    std::vector<uint8_t> extra; // raw class or vendor descriptors sent after the interface descriptor
};

struct DescriptorSet {
    DeviceDescriptor device = kDeviceDescriptor;
    ConfigurationDescriptor configuration = kConfigurationDescriptor;
    std::vector<InterfaceSet> interfaces;
    std::vector<std::string> strings; // string descriptor 1, 2, ...; 0 is the language list
    uint16_t language = kLanguageEnglishUs;

    // Variations for tests of the host side.
    std::optional<uint16_t> totalLengthClaim;     // wTotalLength sent instead of the real length
    std::optional<uint8_t> numInterfacesClaim;    // bNumInterfaces sent instead of the real count
    std::optional<size_t> configurationLimit;     // never send more than this many bytes of it

    // The standard converter; `serial` names string descriptor 3.
    static DescriptorSet standard(std::string serial = kSerialNumber);
};

// The one serialiser of descriptor records: appends `record` as its wire bytes.
template <class Record>
void appendDescriptor(std::vector<uint8_t>& out, const Record& record) {
    auto p = reinterpret_cast<const uint8_t*>(&record);
    out.insert(out.end(), p, p + sizeof(Record));
}

std::vector<uint8_t> deviceDescriptorBytes(const DescriptorSet& set);
// The whole configuration (configuration, then each interface with its extra bytes and
// endpoints), with the counts and wTotalLength it claims; configurationLimit cuts it.
std::vector<uint8_t> configurationBytes(const DescriptorSet& set);
// String descriptor `index` (0: the language list); nothing for an index the set lacks.
std::optional<std::vector<uint8_t>> stringDescriptorBytes(const DescriptorSet& set, uint8_t index);

} // namespace wqn::device
