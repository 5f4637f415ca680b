// The converter's command set: the vendor control requests of its default pipe, the bytes
// they carry and the baud codes.
//
// Every request goes to the device (recipient device, type vendor) with wValue 0, wIndex 0
// and one data byte. This one table serves the driver that sends the requests, the converter
// model that answers them, and the names in traces, reports and test messages, so names
// cannot drift from numbers. Plain data on fixed-width types: the model includes it too.
#pragma once

#include <cstdint>

// ---- Requests ---------------------------------------------------------------------------

constexpr uint8_t NC_VENDOR_REQUEST_TYPE_OUT = 0x40;  // host-to-device, vendor, device
constexpr uint8_t NC_VENDOR_REQUEST_TYPE_IN = 0xC0;   // device-to-host, vendor, device

constexpr uint8_t NC_VENDOR_GET_MODEM_STATUS = 2;    // in:  modem status byte (16550 MSR, the
                                                     //      platform's MS_ bits); clears its
                                                     //      change bits
constexpr uint8_t NC_VENDOR_SET_BAUD_RATE = 5;       // out: baud code 1..12 (NC_VendorBaudCodes)
constexpr uint8_t NC_VENDOR_SET_LINE_CONTROL = 7;    // out: line control byte (NC_LCR_ bits)
constexpr uint8_t NC_VENDOR_SEND_IMMEDIATE = 8;      // out: one character, outside the data stream
constexpr uint8_t NC_VENDOR_SET_MODEM_CONTROL = 10;  // out: modem control byte (NC_MCR_ bits)
constexpr uint8_t NC_VENDOR_SET_AUX = 11;            // out: 0, right after every request 5
constexpr uint8_t NC_VENDOR_SET_CTS_HANDSHAKE = 12;  // out: 1 = output flow control by CTS

struct NC_VENDOR_REQUEST {
    uint8_t Request;
    bool DirectionIn;  // device-to-host
    const char* Name;  // as traces, reports and test messages show it
};

inline constexpr NC_VENDOR_REQUEST NC_VendorRequests[] = {
    {NC_VENDOR_GET_MODEM_STATUS, true, "GET_MODEM_STATUS"},
    {NC_VENDOR_SET_BAUD_RATE, false, "SET_BAUD_RATE"},
    {NC_VENDOR_SET_LINE_CONTROL, false, "SET_LINE_CONTROL"},
    {NC_VENDOR_SEND_IMMEDIATE, false, "SEND_IMMEDIATE"},
    {NC_VENDOR_SET_MODEM_CONTROL, false, "SET_MODEM_CONTROL"},
    {NC_VENDOR_SET_AUX, false, "SET_AUX"},
    {NC_VENDOR_SET_CTS_HANDSHAKE, false, "SET_CTS_HANDSHAKE"},
};

// The entry of Request, or nullptr for a request outside the command set.
constexpr const NC_VENDOR_REQUEST* NC_FindVendorRequest(uint8_t Request)
{
    for (const NC_VENDOR_REQUEST& r : NC_VendorRequests)
        if (r.Request == Request)
            return &r;
    return nullptr;
}

// The name of Request, or "" outside the command set.
constexpr const char* NC_VendorRequestName(uint8_t Request)
{
    const NC_VENDOR_REQUEST* r = NC_FindVendorRequest(Request);
    return r ? r->Name : "";
}

// ---- Data bytes -------------------------------------------------------------------------

// Line control byte (request 7).
constexpr uint8_t NC_LCR_WORD_LENGTH_MASK = 0x03;  // 0 = 5 bits ... 3 = 8 bits
constexpr uint8_t NC_LCR_EXTRA_STOP_BIT = 0x04;    // 1.5 stop bits with 5-bit words, else 2
constexpr uint8_t NC_LCR_PARITY_ENABLE = 0x08;
constexpr uint8_t NC_LCR_EVEN_PARITY = 0x10;
constexpr uint8_t NC_LCR_STICK_PARITY = 0x20;
constexpr uint8_t NC_LCR_BREAK = 0x40;

// Modem control byte (request 10).
constexpr uint8_t NC_MCR_DTR = 0x01;
constexpr uint8_t NC_MCR_RTS = 0x02;
constexpr uint8_t NC_MCR_OUT2 = 0x08;  // always set by the driver

// ---- Baud codes -------------------------------------------------------------------------

// The converter's base clock: a divisor D runs the line at NC_VENDOR_BAUD_BASE / D baud.
constexpr uint32_t NC_VENDOR_BAUD_BASE = 115200;

// Request 5's codes: the divisor of the base clock for each code 1..12.
struct NC_VENDOR_BAUD_CODE {
    uint8_t Code;
    uint32_t BaudRate;
    uint16_t Divisor;
};
inline constexpr NC_VENDOR_BAUD_CODE NC_VendorBaudCodes[] = {
    {1, 300, 384},
    {2, 600, 192},
    {3, 1200, 96},
    {4, 2400, 48},
    {5, 3600, 32},
    {6, 4800, 24},
    {7, 7200, 16},
    {8, 9600, 12},
    {9, 19200, 6},
    {10, 38400, 3},
    {11, 57600, 2},
    {12, 115200, 1},
};

// The code sent for a divisor without a code of its own.
constexpr uint8_t NC_VENDOR_BAUD_CODE_OTHER = 12;

// The baud code for a divisor; any divisor not in the table gives NC_VENDOR_BAUD_CODE_OTHER.
constexpr uint8_t VendorBaudCodeFromDivisor(uint32_t Divisor)
{
    for (const NC_VENDOR_BAUD_CODE& c : NC_VendorBaudCodes)
        if (c.Divisor == Divisor)
            return c.Code;
    return NC_VENDOR_BAUD_CODE_OTHER;
}

// True when the divisor has a baud code of its own.
constexpr bool VendorBaudCodeKnown(uint32_t Divisor)
{
    for (const NC_VENDOR_BAUD_CODE& c : NC_VendorBaudCodes)
        if (c.Divisor == Divisor)
            return true;
    return false;
}
