// The USBD library routines a function driver calls to find its interfaces in a
// configuration descriptor and to build the select-configuration request for them.
//
// Both stay inside the configuration's wTotalLength and never follow a descriptor whose
// bLength would run past it or is too short to step over (a zero bLength would loop forever).
#include "platform/usb.h"

#include <cstring>

#include "host/kernel/service_call.h"

using wqn::kernel::ServiceCall;

namespace {

const UCHAR* configEnd(PUSB_CONFIGURATION_DESCRIPTOR config)
{
    return reinterpret_cast<const UCHAR*>(config) + config->wTotalLength;
}

bool matches(LONG wanted, UCHAR actual) { return wanted == -1 || wanted == actual; }

} // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType)
{
    ServiceCall service;
    if (descriptorBuffer == NULL || startPosition == NULL)
        return NULL;
    const auto* begin = static_cast<const UCHAR*>(descriptorBuffer);
    const UCHAR* end = begin + totalLength;
    const auto* p = static_cast<const UCHAR*>(startPosition);
    if (p < begin || p >= end)
        return NULL;
    while (end - p >= 2) {
        const UCHAR length = p[0];
        if (length < 2 || length > end - p)
            return NULL;
        if (descriptorType == -1 || p[1] == descriptorType)
            return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(p));
        p += length;
    }
    return NULL;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol)
{
    ServiceCall service;
    if (configurationDescriptor == NULL)
        return NULL;
    const ULONG total = configurationDescriptor->wTotalLength;
    auto* p = static_cast<UCHAR*>(startPosition);
    for (;;) {
        auto* d = USBD_ParseDescriptors(configurationDescriptor, total, p, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (d == NULL)
            return NULL;
        auto* at = reinterpret_cast<UCHAR*>(d);
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
            if (matches(interfaceNumber, i->bInterfaceNumber) && matches(alternateSetting, i->bAlternateSetting) &&
                matches(interfaceClass, i->bInterfaceClass) && matches(interfaceSubClass, i->bInterfaceSubClass) &&
                matches(interfaceProtocol, i->bInterfaceProtocol))
                return i;
        }
        p = at + d->bLength;
        if (p >= configEnd(configurationDescriptor))
            return NULL;
    }
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList, const WQN_SITE& Site)
{
    ServiceCall service;
    if (configurationDescriptor == NULL || interfaceList == NULL)
        return NULL;

    // Size the request: every listed interface must be a whole interface descriptor inside
    // the configuration.
    const auto* begin = reinterpret_cast<const UCHAR*>(configurationDescriptor);
    const UCHAR* end = configEnd(configurationDescriptor);
    ULONG interfaces = 0, pipes = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor != NULL; ++e) {
        const auto* d = reinterpret_cast<const UCHAR*>(e->InterfaceDescriptor);
        if (d < begin || d >= end || static_cast<size_t>(end - d) < sizeof(USB_INTERFACE_DESCRIPTOR) ||
            e->InterfaceDescriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
            return NULL;
        ++interfaces;
        pipes += e->InterfaceDescriptor->bNumEndpoints;
    }
    ULONG size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces, pipes);
    if (size < sizeof(struct _URB_SELECT_CONFIGURATION))
        size = sizeof(struct _URB_SELECT_CONFIGURATION);
    if (size > 0xFFFF)
        return NULL;

    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, USBD_POOL_TAG, Site));
    if (urb == NULL)
        return NULL;
    std::memset(urb, 0, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), configurationDescriptor);

    auto* at = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor != NULL; ++e) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        const ULONG n = e->InterfaceDescriptor->bNumEndpoints;
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(n));
        info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = n;
        for (ULONG i = 0; i < n; ++i) {
            PUSBD_PIPE_INFORMATION pipe = info->Pipes + i;
            pipe->MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            pipe->PipeFlags = 0;
        }
        e->Interface = info;
        at += info->Length;
    }
    return urb;
}
