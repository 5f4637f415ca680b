// Driver entry, request dispatch and device objects of WQNWDM.SYS.
#pragma once

#include "platform/wdm.h"
#include "records/device_extension.h"

// ---- Driver entry and dispatch (core/dispatch.cpp) -----------------------------------

// Registers the dispatch routines, the unload routine and AddDevice, and sets up the state
// of a freshly loaded image (core globals, port records, the engine's timers); returns
// STATUS_SUCCESS.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// IRP_MJ_CREATE and IRP_MJ_CLOSE: always succeed with Information 0.
NTSTATUS NC_Create(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// IRP_MJ_PNP and IRP_MJ_POWER. Blocks (start, identity queries): PASSIVE_LEVEL only.
NTSTATUS NC_Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Has nothing to undo.
VOID NC_Unload(PDRIVER_OBJECT DriverObject);

// ---- Device objects (core/device.cpp) ------------------------------------------------

// The device-object state of a freshly loaded image: no instance numbers used, PlugIn 0.
// The machine keeps one image in memory across loads, so DriverEntry sets it up.
VOID NC_InitDeviceState();

// AddDevice: creates \Device\COMPORTnnn for the next instance number and attaches it above
// the physical device object. Sets PlugIn.
NTSTATUS NC_PnPAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

// Creates the named functional device object with a zeroed DeviceExtension, and its
// symbolic link \DosDevices\COMPORTnnn.
NTSTATUS NC_CreateDeviceObject(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* DeviceObject,
                               ULONG Instance);

// Stop and removal: if the device was started, ends its pipe requests, removes its COM
// binding (DeleteUsbComPort) and takes it out of the numbering queue.
VOID NC_Cleanup(PDEVICE_OBJECT DeviceObject);

// Removal: clears PlugIn and frees DeviceDesc and InterfaceInfo; always STATUS_SUCCESS.
NTSTATUS NC_RemoveDevice(PDEVICE_OBJECT DeviceObject);

// ---- Identity replies (core/hardware_id.cpp) -----------------------------------------

// Prepares the driver's reply to IRP_MN_QUERY_ID in IoStatus; neither forwards nor completes.
VOID QueryPdoID(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Reads one registry value (ValueNameLength in bytes including the NUL) into Data when it
// fits in DataLength bytes; a longer value leaves Data unchanged and still succeeds.
NTSTATUS SerialGetRegistryKeyValue(HANDLE KeyHandle, PCWSTR ValueName, ULONG ValueNameLength,
                                   PVOID Data, ULONG DataLength);

// ---- Diagnostic device control (core/ioctl.cpp) --------------------------------------

constexpr ULONG IOCTL_NC_GET_INTERFACE_INFO = 0x222000;
constexpr ULONG IOCTL_NC_GET_DEVICE_DESCRIPTOR = 0x222004;
constexpr ULONG IOCTL_NC_GET_CONFIG_DESCRIPTOR = 0x222008;
constexpr ULONG IOCTL_NC_BULK_WRITE = 0x22200C;
constexpr ULONG IOCTL_NC_BULK_READ = 0x222010;

// Size of the transfer header (pipe index in, bytes moved out) of the two transfer codes.
constexpr ULONG NC_TRANSFER_HEADER_SIZE = 4;

// IRP_MJ_DEVICE_CONTROL: the five diagnostic codes, carried out synchronously.
NTSTATUS NC_ProcessIOCTL(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Reads the 18-byte device descriptor into Buffer; returns the bytes received.
ULONG NC_GetDeviceDescriptor(PDEVICE_OBJECT DeviceObject, PVOID Buffer);

// Reads up to Length bytes of the configuration descriptor into Buffer; returns the bytes
// received.
ULONG NC_GetConfigDescriptor(PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length);

// A raw transfer on the pipe named by the header of the IRP's buffer; Read 1 or 0.
NTSTATUS NC_Read_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp, UCHAR Read);
