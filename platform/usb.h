// USB as a function driver sees it: the standard descriptors of USB 1.1 (chapter 9), the
// USB request blocks (URBs) it hands the bus driver in IRP_MJ_INTERNAL_DEVICE_CONTROL /
// IOCTL_INTERNAL_USB_SUBMIT_URB, the USBD status codes, the URB build helpers and the two
// USBD configuration routines.
//
// Every record is byte-packed with the layout of the 32-bit platform; the sizes are checked
// below where pointers are 4 bytes. Kernel types (UCHAR, ULONG, PVOID, NTSTATUS ...) come from
// platform/wdm.h.
#pragma once

#include "platform/wdm.h"

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// ---------------------------------------------------------------------------------------
// Standard descriptors
// ---------------------------------------------------------------------------------------

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;

// Endpoint address: bit 7 is the direction (1 = IN), bits 0-3 the number.
constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_NUMBER_MASK = 0x0F;
inline constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
inline constexpr bool USB_ENDPOINT_DIRECTION_OUT(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) == 0; }

// Endpoint bmAttributes bits 0-1: the transfer type.
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;

// Standard requests (bRequest of a standard setup packet).
constexpr UCHAR USB_REQUEST_GET_STATUS = 0x00;
constexpr UCHAR USB_REQUEST_CLEAR_FEATURE = 0x01;
constexpr UCHAR USB_REQUEST_SET_FEATURE = 0x03;
constexpr UCHAR USB_REQUEST_SET_ADDRESS = 0x05;
constexpr UCHAR USB_REQUEST_GET_DESCRIPTOR = 0x06;
constexpr UCHAR USB_REQUEST_SET_DESCRIPTOR = 0x07;
constexpr UCHAR USB_REQUEST_GET_CONFIGURATION = 0x08;
constexpr UCHAR USB_REQUEST_SET_CONFIGURATION = 0x09;
constexpr UCHAR USB_REQUEST_GET_INTERFACE = 0x0A;
constexpr UCHAR USB_REQUEST_SET_INTERFACE = 0x0B;
constexpr UCHAR USB_REQUEST_SYNC_FRAME = 0x0C;

// Standard feature selectors.
constexpr USHORT USB_FEATURE_ENDPOINT_STALL = 0x0000;
constexpr USHORT USB_FEATURE_REMOTE_WAKEUP = 0x0001;

// Configuration bmAttributes.
constexpr UCHAR USB_CONFIG_BUS_POWERED = 0x80;
constexpr UCHAR USB_CONFIG_SELF_POWERED = 0x40;
constexpr UCHAR USB_CONFIG_REMOTE_WAKEUP = 0x20;

typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;            // 18
    UCHAR bDescriptorType;    // USB_DEVICE_DESCRIPTOR_TYPE
    USHORT bcdUSB;            // 0x0110 for USB 1.1
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;    // 8, 16, 32 or 64
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;            // 9
    UCHAR bDescriptorType;    // USB_CONFIGURATION_DESCRIPTOR_TYPE
    USHORT wTotalLength;      // this descriptor and all that follow it for this configuration
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;           // in 2 mA units
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;            // 9
    UCHAR bDescriptorType;    // USB_INTERFACE_DESCRIPTOR_TYPE
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;      // endpoints besides endpoint 0
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;            // 7
    UCHAR bDescriptorType;    // USB_ENDPOINT_DESCRIPTOR_TYPE
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;          // polling interval in frames (interrupt endpoints)
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;    // USB_STRING_DESCRIPTOR_TYPE
    WCHAR bString[1];         // UTF-16LE, not terminated
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

// The setup packet of a control transfer as it goes on the wire (8 bytes, little-endian).
typedef struct _USB_DEFAULT_PIPE_SETUP_PACKET {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
} USB_DEFAULT_PIPE_SETUP_PACKET, *PUSB_DEFAULT_PIPE_SETUP_PACKET;

// bmRequestType bits.
constexpr UCHAR BMREQUEST_HOST_TO_DEVICE = 0x00;
constexpr UCHAR BMREQUEST_DEVICE_TO_HOST = 0x80;
constexpr UCHAR BMREQUEST_STANDARD = 0x00;
constexpr UCHAR BMREQUEST_CLASS = 0x20;
constexpr UCHAR BMREQUEST_VENDOR = 0x40;
constexpr UCHAR BMREQUEST_TO_DEVICE = 0x00;
constexpr UCHAR BMREQUEST_TO_INTERFACE = 0x01;
constexpr UCHAR BMREQUEST_TO_ENDPOINT = 0x02;
constexpr UCHAR BMREQUEST_TO_OTHER = 0x03;

// ---------------------------------------------------------------------------------------
// USBD types and status
// ---------------------------------------------------------------------------------------

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

typedef enum _USBD_PIPE_TYPE : LONG {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

// A USBD status: bits 30-31 are the state (00 success, 01 pending, 11 error; 10 is an error
// found by the USB stack itself rather than on the wire), the rest the code.
typedef LONG USBD_STATUS;

inline constexpr bool USBD_SUCCESS(USBD_STATUS s) { return s >= 0; }
inline constexpr bool USBD_PENDING(USBD_STATUS s) { return (static_cast<ULONG>(s) >> 30) == 1; }
inline constexpr bool USBD_ERROR(USBD_STATUS s) { return s < 0; }
inline constexpr bool USBD_HALTED(USBD_STATUS s) { return (static_cast<ULONG>(s) >> 30) == 3; }

constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0x00000000;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_ERROR = static_cast<USBD_STATUS>(0x80000000u);
constexpr USBD_STATUS USBD_STATUS_HALTED = static_cast<USBD_STATUS>(0xC0000000u);

// Errors seen on the bus (halted: the endpoint stays halted until it is reset).
constexpr USBD_STATUS USBD_STATUS_CRC = static_cast<USBD_STATUS>(0xC0000001u);
constexpr USBD_STATUS USBD_STATUS_BTSTUFF = static_cast<USBD_STATUS>(0xC0000002u);
constexpr USBD_STATUS USBD_STATUS_DATA_TOGGLE_MISMATCH = static_cast<USBD_STATUS>(0xC0000003u);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<USBD_STATUS>(0xC0000004u);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = static_cast<USBD_STATUS>(0xC0000005u);
constexpr USBD_STATUS USBD_STATUS_PID_CHECK_FAILURE = static_cast<USBD_STATUS>(0xC0000006u);
constexpr USBD_STATUS USBD_STATUS_UNEXPECTED_PID = static_cast<USBD_STATUS>(0xC0000007u);
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = static_cast<USBD_STATUS>(0xC0000008u);
constexpr USBD_STATUS USBD_STATUS_DATA_UNDERRUN = static_cast<USBD_STATUS>(0xC0000009u);
constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = static_cast<USBD_STATUS>(0xC000000Cu);
constexpr USBD_STATUS USBD_STATUS_BUFFER_UNDERRUN = static_cast<USBD_STATUS>(0xC000000Du);
constexpr USBD_STATUS USBD_STATUS_NOT_ACCESSED = static_cast<USBD_STATUS>(0xC000000Fu);
constexpr USBD_STATUS USBD_STATUS_FIFO = static_cast<USBD_STATUS>(0xC0000010u);
constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = static_cast<USBD_STATUS>(0xC0000030u);

// Errors found by the USB stack.
constexpr USBD_STATUS USBD_STATUS_NO_MEMORY = static_cast<USBD_STATUS>(0x80000100u);
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = static_cast<USBD_STATUS>(0x80000200u);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = static_cast<USBD_STATUS>(0x80000300u);
constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = static_cast<USBD_STATUS>(0x80000400u);
constexpr USBD_STATUS USBD_STATUS_REQUEST_FAILED = static_cast<USBD_STATUS>(0x80000500u);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = static_cast<USBD_STATUS>(0x80000600u);
constexpr USBD_STATUS USBD_STATUS_NO_BANDWIDTH = static_cast<USBD_STATUS>(0x80000700u);
constexpr USBD_STATUS USBD_STATUS_INTERNAL_HC_ERROR = static_cast<USBD_STATUS>(0x80000800u);
constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = static_cast<USBD_STATUS>(0x80000900u);
constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<USBD_STATUS>(0xC0010000u);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = static_cast<USBD_STATUS>(0xC0007000u);

// ---------------------------------------------------------------------------------------
// Pipe and interface information (filled in by the bus on select-configuration)
// ---------------------------------------------------------------------------------------

// PipeFlags.
constexpr ULONG USBD_PF_CHANGE_MAX_PACKET = 0x00000001;

// The largest transfer a pipe accepts unless the caller asks for another limit.
constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

typedef struct _USBD_PIPE_INFORMATION {
    // Filled in by the bus:
    USHORT MaximumPacketSize;   // wMaxPacketSize of the endpoint
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    // Set by the caller before the selection:
    ULONG MaximumTransferSize;  // largest TransferBufferLength accepted on this pipe
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;              // of this record with all its pipes: 16 + 20 per pipe
    // Set by the caller:
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    // Filled in by the bus:
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];  // NumberOfPipes entries
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// Size of an interface information record with `pipes` pipe entries.
inline constexpr ULONG GET_USBD_INTERFACE_SIZE(ULONG pipes)
{
    return static_cast<ULONG>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION));
}

// One entry of the interface list given to USBD_CreateConfigurationRequestEx; the list ends
// with an entry whose InterfaceDescriptor is NULL.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;  // set by USBD_CreateConfigurationRequestEx
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// ---------------------------------------------------------------------------------------
// URBs
// ---------------------------------------------------------------------------------------

constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr USHORT URB_FUNCTION_RESET_PIPE = 0x001E;
constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
constexpr USHORT URB_FUNCTION_GET_CONFIGURATION = 0x0026;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;

// TransferFlags.
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;
constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 8;  // control transfer on the default pipe

struct _URB_HEADER {
    USHORT Length;              // of the whole URB
    USHORT Function;            // URB_FUNCTION_*
    USBD_STATUS Status;         // set by the bus on completion
    PVOID UsbdDeviceHandle;     // bus use
    ULONG UsbdFlags;            // bus use
};

// Space the host controller driver keeps per transfer.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // NULL: deconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;          // filled in by the bus
    USBD_INTERFACE_INFORMATION Interface;                   // the first of the interfaces
};

// Abort pipe and reset pipe.
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;  // NULL with USBD_DEFAULT_PIPE_TRANSFER
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;          // USBD_TRANSFER_DIRECTION_IN, USBD_SHORT_TRANSFER_OK
    ULONG TransferBufferLength;   // in: buffer size; out: bytes moved
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;   // in: buffer size; out: bytes received
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;   // 2
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Index;                 // interface or endpoint; 0 for the device
    USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    struct _MDL* Reserved5;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;          // USBD_TRANSFER_DIRECTION_IN for device-to-host
    ULONG TransferBufferLength;   // in: wLength; out: bytes moved
    PVOID TransferBuffer;         // NULL without a data stage
    struct _MDL* TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;   // 1
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[8];
};

typedef union _URB {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    struct _URB_CONTROL_TRANSFER UrbControlTransfer;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
    struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
} URB, *PURB;

#pragma pack(pop)

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 16);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 36);
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 8);
static_assert(sizeof(struct _URB_HEADER) == 16);
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 60);
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 24);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 24);
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 80);
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 72);
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 24);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80);
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 74);
static_assert(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) == 80);
static_assert(sizeof(struct _URB_CONTROL_FEATURE_REQUEST) == 80);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 73);
static_assert(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST) == 80);
static_assert(sizeof(URB) == 80);
#endif

// Size of a select-configuration URB for `interfaces` interfaces with `pipes` pipes in all.
inline constexpr ULONG GET_SELECT_CONFIGURATION_REQUEST_SIZE(ULONG interfaces, ULONG pipes)
{
    return static_cast<ULONG>(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) +
                              interfaces * offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                              pipes * sizeof(USBD_PIPE_INFORMATION));
}

// ---------------------------------------------------------------------------------------
// URB build helpers. Each fills the header and the fields of one request kind; fields it
// does not name are left as they are (callers zero a fresh URB first where it matters).
// ---------------------------------------------------------------------------------------

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, struct _MDL* transferBufferMDL,
                                         ULONG transferBufferLength, PURB link)
{
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbHeader.Length = length;
    urb->UrbControlDescriptorRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlDescriptorRequest.TransferBufferMDL = transferBufferMDL;
    urb->UrbControlDescriptorRequest.TransferBuffer = transferBuffer;
    urb->UrbControlDescriptorRequest.DescriptorType = descriptorType;
    urb->UrbControlDescriptorRequest.Index = descriptorIndex;
    urb->UrbControlDescriptorRequest.LanguageId = languageId;
    urb->UrbControlDescriptorRequest.UrbLink = link;
}

// `function` is one of the URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_* codes.
inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, struct _MDL* transferBufferMDL,
                                  ULONG transferBufferLength, PURB link)
{
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = length;
    urb->UrbControlVendorClassRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlVendorClassRequest.TransferBufferMDL = transferBufferMDL;
    urb->UrbControlVendorClassRequest.TransferBuffer = transferBuffer;
    urb->UrbControlVendorClassRequest.RequestTypeReservedBits = reservedBits;
    urb->UrbControlVendorClassRequest.Request = request;
    urb->UrbControlVendorClassRequest.Value = value;
    urb->UrbControlVendorClassRequest.Index = index;
    urb->UrbControlVendorClassRequest.TransferFlags = transferFlags;
    urb->UrbControlVendorClassRequest.UrbLink = link;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, struct _MDL* transferBufferMDL,
                                                   ULONG transferBufferLength, ULONG transferFlags, PURB link)
{
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = length;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipeHandle;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transferBufferLength;
    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = transferBufferMDL;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = transferBuffer;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = transferFlags;
    urb->UrbBulkOrInterruptTransfer.UrbLink = link;
}

// A NULL configuration descriptor deconfigures the device.
inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor)
{
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = length;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
}

// ---------------------------------------------------------------------------------------
// Internal device-control codes of the USB bus (FILE_DEVICE_USB 0x22, METHOD_NEITHER)
// ---------------------------------------------------------------------------------------

// Argument1 of the next stack location: the URB. The bus completes the IRP with an NTSTATUS
// derived from the URB's USBD status.
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x00220003;
// Argument1: a ULONG receiving USBD_PORT_ENABLED / USBD_PORT_CONNECTED.
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x00220013;

constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;

// ---------------------------------------------------------------------------------------
// USBD library routines
// ---------------------------------------------------------------------------------------

// Walks the descriptors of `configurationDescriptor` (within its wTotalLength) from
// `startPosition` and returns the first interface descriptor whose number, alternate
// setting, class, subclass and protocol match the arguments (-1 matches anything), or NULL.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol);

// Returns the first descriptor of `descriptorType` (-1: any) found from `startPosition`
// within the `totalLength` bytes at `descriptorBuffer`, or NULL.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType);

// Builds a select-configuration URB for the interfaces of `interfaceList` (ended by an entry
// with a NULL InterfaceDescriptor) in non-paged pool: header Length and Function,
// ConfigurationDescriptor, and per interface its Length, InterfaceNumber, AlternateSetting,
// NumberOfPipes and per pipe MaximumTransferSize USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE and
// PipeFlags 0. Each entry's Interface is pointed at its record inside the URB. Returns NULL
// when pool is exhausted or an interface's endpoints lie outside wTotalLength. The caller
// frees the URB with ExFreePool. The pool block is charged to the caller's site.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList,
                                       const WQN_SITE& Site = WQN_SITE_HERE);

// Pool tag of the URBs that USBD_CreateConfigurationRequestEx allocates: "USBD".
constexpr ULONG USBD_POOL_TAG = 0x44425355;
