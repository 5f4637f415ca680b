// The kernel services of the Windows 98/Me WDM layer (NTKERN and HAL) as a function driver
// sees them: basic types, status codes, device and driver objects, I/O request packets and
// their stack locations, dispatcher objects (events, timers), DPCs, work items, pool memory,
// counted strings, device registry keys and debugger output.
//
// Written from what the driver needs of each service; the machine in host/ implements them.
// Every routine is called on the one emulated processor. Routines that take a trailing
// `Site` argument record the caller's source location for the machine's checks; callers
// never pass it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <source_location>

// ---------------------------------------------------------------------------------------
// Calling conventions (one processor, one ABI: nothing to say)
// ---------------------------------------------------------------------------------------

#define NTAPI
#define DDKAPI
#define FASTCALL
#define IN
#define OUT
#define OPTIONAL

// The caller's location, filled in by the compiler.
typedef std::source_location WQN_SITE;
#define WQN_SITE_HERE std::source_location::current()

// ---------------------------------------------------------------------------------------
// Basic types. ULONG and LONG are 32 bits on every build; pointers follow the target.
// ---------------------------------------------------------------------------------------

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef signed char CCHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef UCHAR BOOLEAN;
typedef char16_t WCHAR;   // UTF-16 code unit, as on the platform

typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef ULONG_PTR* PULONG_PTR;
typedef BOOLEAN* PBOOLEAN;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef LONG KPRIORITY;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif
#ifndef UNREFERENCED_PARAMETER
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#endif

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// LIST_ENTRY, DISPATCHER_HEADER and KEVENT are byte-packed (their layouts have no padding
// anyway): driver records are byte-packed and embed events at any offset, so these types
// must not require an alignment of their own.
#pragma pack(push, 1)
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;
#pragma pack(pop)

inline VOID InitializeListHead(PLIST_ENTRY Head) { Head->Flink = Head->Blink = Head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* Head) { return Head->Flink == Head; }
inline VOID InsertTailList(PLIST_ENTRY Head, PLIST_ENTRY Entry)
{
    Entry->Flink = Head;
    Entry->Blink = Head->Blink;
    Head->Blink->Flink = Entry;
    Head->Blink = Entry;
}
inline VOID InsertHeadList(PLIST_ENTRY Head, PLIST_ENTRY Entry)
{
    Entry->Flink = Head->Flink;
    Entry->Blink = Head;
    Head->Flink->Blink = Entry;
    Head->Flink = Entry;
}
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY f = Entry->Flink, b = Entry->Blink;
    b->Flink = f;
    f->Blink = b;
    return f == b;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY Head)
{
    PLIST_ENTRY e = Head->Flink;
    RemoveEntryList(e);
    return e;
}

#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<PCHAR>(address) - offsetof(type, field)))

// ---------------------------------------------------------------------------------------
// Status codes: 32-bit signed; negative (severity error) means failure, 0x4/0x8 severities
// are informational and warning.
// ---------------------------------------------------------------------------------------

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;

inline constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
inline constexpr bool NT_INFORMATION(NTSTATUS s) { return (static_cast<ULONG>(s) >> 30) == 1; }
inline constexpr bool NT_WARNING(NTSTATUS s) { return (static_cast<ULONG>(s) >> 30) == 2; }
inline constexpr bool NT_ERROR(NTSTATUS s) { return (static_cast<ULONG>(s) >> 30) == 3; }

#define WQN_NTSTATUS(v) static_cast<NTSTATUS>(static_cast<ULONG>(v))
inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
inline constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
inline constexpr NTSTATUS STATUS_ALERTED = 0x00000101;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = WQN_NTSTATUS(0x80000005);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = WQN_NTSTATUS(0x80000011);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = WQN_NTSTATUS(0x8000001A);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = WQN_NTSTATUS(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = WQN_NTSTATUS(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = WQN_NTSTATUS(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = WQN_NTSTATUS(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = WQN_NTSTATUS(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = WQN_NTSTATUS(0xC0000010);
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = WQN_NTSTATUS(0xC0000016);
inline constexpr NTSTATUS STATUS_NO_MEMORY = WQN_NTSTATUS(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = WQN_NTSTATUS(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = WQN_NTSTATUS(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = WQN_NTSTATUS(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = WQN_NTSTATUS(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = WQN_NTSTATUS(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = WQN_NTSTATUS(0xC0000035);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = WQN_NTSTATUS(0xC0000056);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = WQN_NTSTATUS(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = WQN_NTSTATUS(0xC000009C);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = WQN_NTSTATUS(0xC000009D);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = WQN_NTSTATUS(0xC00000A3);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = WQN_NTSTATUS(0xC00000B5);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = WQN_NTSTATUS(0xC00000BB);
inline constexpr NTSTATUS STATUS_CANCELLED = WQN_NTSTATUS(0xC0000120);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = WQN_NTSTATUS(0xC0000184);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = WQN_NTSTATUS(0xC0000185);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = WQN_NTSTATUS(0xC00002B6);

// ---------------------------------------------------------------------------------------
// Interrupt request levels. Threads run at PASSIVE_LEVEL; DPCs, timer expiry and the bus's
// completions at DISPATCH_LEVEL. Nothing may block at DISPATCH_LEVEL or above.
// ---------------------------------------------------------------------------------------

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL LOW_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 31;

typedef CCHAR KPROCESSOR_MODE;
inline constexpr KPROCESSOR_MODE KernelMode = 0;
inline constexpr KPROCESSOR_MODE UserMode = 1;

typedef enum _KWAIT_REASON { Executive = 0, FreePage, PageIn, PoolAllocation, DelayExecution, Suspended, UserRequest } KWAIT_REASON;

// Priority boosts given to a woken thread (the machine ignores them).
inline constexpr KPRIORITY IO_NO_INCREMENT = 0;
inline constexpr KPRIORITY EVENT_INCREMENT = 1;
inline constexpr KPRIORITY IO_SERIAL_INCREMENT = 2;
inline constexpr KPRIORITY IO_KEYBOARD_INCREMENT = 6;

// ---------------------------------------------------------------------------------------
// Dispatcher objects: events and timers. Initialise before use; an object must not be
// re-initialised while it is queued or while a thread waits on it.
// ---------------------------------------------------------------------------------------

#pragma pack(push, 1)  // see LIST_ENTRY
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;
#pragma pack(pop)

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

#pragma pack(push, 1)  // see LIST_ENTRY
typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;
#pragma pack(pop)

struct _KDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;
    LIST_ENTRY TimerListEntry;
    struct _KDPC* Dpc;
    LONG Period;
} KTIMER, *PKTIMER, *PRKTIMER;

typedef VOID (*PKDEFERRED_ROUTINE)(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                   PVOID SystemArgument2);

typedef struct _KDPC {
    CSHORT Type;
    UCHAR Number;
    UCHAR Importance;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PULONG_PTR Lock;
} KDPC, *PKDPC, *PRKDPC;

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(KEVENT) == 16);
static_assert(sizeof(KTIMER) == 40);
static_assert(sizeof(KDPC) == 32);
#endif

// Events. A notification event stays signalled and releases every waiter; a
// synchronization event releases one waiter and resets itself.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State, const WQN_SITE& Site = WQN_SITE_HERE);
// Signals the event and returns its previous state. Increment and Wait are accepted and
// ignored (Wait TRUE would be followed by a wait the caller makes itself).
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
// Resets the event; KeResetEvent returns the previous state.
LONG KeResetEvent(PRKEVENT Event);
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

// Waits for an event or a timer. Timeout NULL waits forever; a negative value is relative in
// 100-ns units, a positive one absolute system time, zero only tests the state. Returns
// STATUS_SUCCESS when signalled or STATUS_TIMEOUT. Only a kernel thread at PASSIVE_LEVEL or
// APC_LEVEL with interrupts enabled may wait (a zero timeout may be used at DISPATCH_LEVEL).
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout, const WQN_SITE& Site = WQN_SITE_HERE);
// Suspends the calling thread for Interval (negative relative 100-ns units, as above).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval,
                                const WQN_SITE& Site = WQN_SITE_HERE);

// Timers and DPCs. KeSetTimer arms a one-shot timer (DueTime negative: relative 100-ns
// units; positive: absolute system time); when it expires the timer is signalled and the
// DPC, if given, is queued. Returns TRUE if the timer was already armed (it is re-armed).
VOID KeInitializeTimer(PKTIMER Timer, const WQN_SITE& Site = WQN_SITE_HERE);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type, const WQN_SITE& Site = WQN_SITE_HERE);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// As KeSetTimer; a non-zero Period (ms) re-arms the timer after each expiry.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Disarms the timer; TRUE if it was armed. A DPC that the timer has already queued still
// runs.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext,
                     const WQN_SITE& Site = WQN_SITE_HERE);
// Queues the DPC; FALSE if it is already queued. The DPC runs at DISPATCH_LEVEL as soon as
// the processor is below DISPATCH_LEVEL with interrupts enabled (queued from a thread at
// PASSIVE_LEVEL it runs before this call returns).
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// Takes a queued DPC off the queue; TRUE if it was queued.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);

// System time in 100-ns units since 1 January 1601.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Time since boot in 100-ns units.
ULONGLONG KeQueryInterruptTime(VOID);

KIRQL KeGetCurrentIrql(VOID);
// Raising to DISPATCH_LEVEL holds off DPCs until the level is lowered again.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql, const WQN_SITE& Site = WQN_SITE_HERE);
VOID KeLowerIrql(KIRQL NewIrql, const WQN_SITE& Site = WQN_SITE_HERE);
KIRQL KeRaiseIrqlToDpcLevel(VOID);

// The processor-interrupts-disabled section: between _disable() and _enable() no DPC,
// timer or bus event runs. The section cannot be entered twice, and nothing may block in it.
VOID _disable(const WQN_SITE& Site = WQN_SITE_HERE);
VOID _enable(const WQN_SITE& Site = WQN_SITE_HERE);

// ---------------------------------------------------------------------------------------
// Work items: a routine run later at PASSIVE_LEVEL on a system worker thread, in the order
// queued. The item must stay valid until the routine starts.
// ---------------------------------------------------------------------------------------

typedef VOID (*PWORKER_THREAD_ROUTINE)(PVOID Parameter);

typedef struct _WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(WORK_QUEUE_ITEM) == 16);
#endif

typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 } WORK_QUEUE_TYPE;

inline VOID ExInitializeWorkItem(PWORK_QUEUE_ITEM Item, PWORKER_THREAD_ROUTINE Routine, PVOID Parameter)
{
    Item->WorkerRoutine = Routine;
    Item->Parameter = Parameter;
    Item->List.Flink = NULL;
    Item->List.Blink = NULL;
}
// Queues the item; callable at DISPATCH_LEVEL or below. An item must not be queued again
// before its routine has started.
VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType, const WQN_SITE& Site = WQN_SITE_HERE);

// ---------------------------------------------------------------------------------------
// Pool memory. Blocks are 8-byte aligned and not zeroed. Paged pool may be allocated only
// below DISPATCH_LEVEL. Every block is tracked by tag and caller.
// ---------------------------------------------------------------------------------------

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
} POOL_TYPE;

// Returns NULL when pool is exhausted.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const WQN_SITE& Site = WQN_SITE_HERE);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, const WQN_SITE& Site = WQN_SITE_HERE);
VOID ExFreePool(PVOID P, const WQN_SITE& Site = WQN_SITE_HERE);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag, const WQN_SITE& Site = WQN_SITE_HERE);

// A length of 0 touches nothing (either pointer may then be NULL).
inline VOID RtlCopyMemory(PVOID Destination, const VOID* Source, SIZE_T Length)
{
    if (Length) std::memcpy(Destination, Source, Length);
}
inline VOID RtlMoveMemory(PVOID Destination, const VOID* Source, SIZE_T Length)
{
    if (Length) std::memmove(Destination, Source, Length);
}
inline VOID RtlZeroMemory(PVOID Destination, SIZE_T Length)
{
    if (Length) std::memset(Destination, 0, Length);
}
inline VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill)
{
    if (Length) std::memset(Destination, Fill, Length);
}
inline SIZE_T RtlCompareMemory(const VOID* a, const VOID* b, SIZE_T Length)
{
    SIZE_T i = 0;
    while (i < Length && static_cast<const UCHAR*>(a)[i] == static_cast<const UCHAR*>(b)[i]) ++i;
    return i;
}

// ---------------------------------------------------------------------------------------
// Counted strings. Length and MaximumLength are in bytes; Buffer need not be terminated.
// ---------------------------------------------------------------------------------------

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING, *PSTRING;

typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// Describes a terminated string in place (no copy); NULL gives an empty string.
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Converts (each byte becomes one code unit). With AllocateDestinationString the buffer
// (terminated) comes from pool and is released with RtlFreeUnicodeString; otherwise the
// destination's MaximumLength must hold the result (STATUS_BUFFER_OVERFLOW if not).
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, const ANSI_STRING* SourceString,
                                      BOOLEAN AllocateDestinationString, const WQN_SITE& Site = WQN_SITE_HERE);
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString, const WQN_SITE& Site = WQN_SITE_HERE);
// Appends a terminated string; STATUS_BUFFER_TOO_SMALL (nothing changed) if it does not fit
// in MaximumLength. A terminator is written when there is room for it.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);

// ---------------------------------------------------------------------------------------
// Device and driver objects
// ---------------------------------------------------------------------------------------

struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _IRP;
struct _DEVOBJ_EXTENSION;  // the machine's own bookkeeping of a device object

typedef NTSTATUS (*PDRIVER_DISPATCH)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(struct _DRIVER_OBJECT* DriverObject, struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef VOID (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT* DriverObject);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef VOID (*PDRIVER_STARTIO)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef VOID (*PDRIVER_CANCEL)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp, PVOID Context);

// Device types and characteristics
inline constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x0000002A;
inline constexpr DEVICE_TYPE FILE_DEVICE_SERIAL_PORT = 0x0000001B;
inline constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x00000022;
inline constexpr DEVICE_TYPE FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;
inline constexpr ULONG FILE_AUTOGENERATED_DEVICE_NAME = 0x00000080;

// DEVICE_OBJECT.Flags
inline constexpr ULONG DO_EXCLUSIVE = 0x00000008;
inline constexpr ULONG DO_BUFFERED_IO = 0x00000004;
inline constexpr ULONG DO_DIRECT_IO = 0x00000010;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
inline constexpr ULONG DO_POWER_PAGABLE = 0x00002000;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;      // next device object of the same driver
    struct _DEVICE_OBJECT* AttachedDevice;  // the device attached above this one, or NULL
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;                  // zeroed area of the size given to IoCreateDevice
    DEVICE_TYPE DeviceType;
    CCHAR StackSize;                        // stack locations an IRP needs for this stack
    ULONG AlignmentRequirement;
    struct _DEVOBJ_EXTENSION* DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

// Major function codes
inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CREATE_NAMED_PIPE = 0x01;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
inline constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Plug and Play minor function codes
inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
inline constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
inline constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
inline constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
inline constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
inline constexpr UCHAR IRP_MN_EJECT = 0x11;
inline constexpr UCHAR IRP_MN_SET_LOCK = 0x12;
inline constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
inline constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
inline constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
inline constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

// Power minor function codes
inline constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
inline constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;            // first device object of this driver
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Entries the driver leaves NULL complete the request with STATUS_INVALID_DEVICE_REQUEST.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

// Creates a device object of the calling driver with a zeroed extension of
// DeviceExtensionSize bytes. DeviceName NULL makes an unnamed object; a name already in use
// gives STATUS_OBJECT_NAME_COLLISION. The new object has DO_DEVICE_INITIALIZING set and a
// StackSize of 1.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject, const WQN_SITE& Site = WQN_SITE_HERE);
// Deletes the object and its extension. It must not be attached to a lower device any more
// (IoDetachDevice first), and nothing may be attached above it.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject, const WQN_SITE& Site = WQN_SITE_HERE);
// Attaches SourceDevice to the top of the stack that TargetDevice is in; returns the device
// it was attached to (the former top), whose StackSize + 1 becomes SourceDevice's.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
// Detaches whatever is attached above TargetDevice.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The top of the stack that DeviceObject is in.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

// ---------------------------------------------------------------------------------------
// I/O request packets
// ---------------------------------------------------------------------------------------

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
} BUS_QUERY_ID_TYPE;

typedef enum _DEVICE_RELATION_TYPE { BusRelations = 0, EjectionRelations, PowerRelations, RemovalRelations, TargetDeviceRelation } DEVICE_RELATION_TYPE;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
} SYSTEM_POWER_STATE;
typedef enum _DEVICE_POWER_STATE { PowerDeviceUnspecified = 0, PowerDeviceD0, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3 } DEVICE_POWER_STATE;
typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;
typedef enum _POWER_ACTION { PowerActionNone = 0, PowerActionReserved, PowerActionSleep, PowerActionHibernate, PowerActionShutdown } POWER_ACTION;

// IO_STACK_LOCATION.Control
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            PVOID Capabilities;
        } DeviceCapabilities;
        struct {
            PVOID AllocatedResources;
            PVOID AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;            // the device this location was sent to
    PVOID FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;                            // bytes of the packet including its stack locations
    PVOID MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;                 // METHOD_BUFFERED data, in and out
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;                   // StackCount + 1 while the originator holds it
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;              // set from the status when the IRP completes
    PKEVENT UserEvent;                      // signalled when the IRP completes
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            PVOID DriverContext[4];
            PVOID Thread;
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry;
            struct _IO_STACK_LOCATION* CurrentStackLocation;
            PVOID OriginalFileObject;
        } Overlay;
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;

inline constexpr USHORT IoSizeOfIrp(CCHAR StackSize)
{
    return static_cast<USHORT>(sizeof(IRP) + static_cast<unsigned>(StackSize) * sizeof(IO_STACK_LOCATION));
}

// Allocates an IRP with StackSize stack locations, initialised (IoInitializeIrp). NULL when
// pool is exhausted. Release it with IoFreeIrp once no driver holds it.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota, const WQN_SITE& Site = WQN_SITE_HERE);
// Zeroes PacketSize bytes of the IRP and sets it up for StackSize locations, the originator
// holding it. PacketSize must not exceed the IRP's allocation.
VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize, const WQN_SITE& Site = WQN_SITE_HERE);
// Makes a completed IRP ready to be sent again with the given status.
VOID IoReuseIrp(PIRP Irp, NTSTATUS Status);
VOID IoFreeIrp(PIRP Irp, const WQN_SITE& Site = WQN_SITE_HERE);

// Builds a device-control IRP for DeviceObject's stack (IRP_MJ_DEVICE_CONTROL, or
// IRP_MJ_INTERNAL_DEVICE_CONTROL when InternalDeviceIoControl). When it completes the I/O
// manager copies IoStatus to *IoStatusBlock, signals Event (if any), copies METHOD_BUFFERED
// output back and frees the IRP; the caller never frees it. NULL when pool is exhausted.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                                   const WQN_SITE& Site = WQN_SITE_HERE);

// Passes the IRP to DeviceObject's driver in the next stack location and returns what the
// dispatch routine returns (STATUS_PENDING: that driver still holds the IRP).
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const WQN_SITE& Site = WQN_SITE_HERE);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const WQN_SITE& Site = WQN_SITE_HERE)
{
    return IofCallDriver(DeviceObject, Irp, Site);
}

// Completes the IRP held by the caller: walks the stack locations upwards, calling each
// completion routine whose invoke flags match the final status (cancel: Irp->Cancel set and
// STATUS_CANCELLED). A routine that returns STATUS_MORE_PROCESSING_REQUIRED takes the IRP
// back and the walk stops; otherwise a routine must return STATUS_SUCCESS or the IRP's status.
VOID IofCompleteRequest(PIRP Irp, KPRIORITY PriorityBoost, const WQN_SITE& Site = WQN_SITE_HERE);
inline VOID IoCompleteRequest(PIRP Irp, KPRIORITY PriorityBoost, const WQN_SITE& Site = WQN_SITE_HERE)
{
    IofCompleteRequest(Irp, PriorityBoost, Site);
}

// Sets Irp->Cancel and, if the driver holding the IRP set a cancel routine, clears it and
// calls it (with the cancel spin lock held; the routine releases it with
// IoReleaseCancelSpinLock(Irp->CancelIrql)). Returns TRUE if a cancel routine was called.
BOOLEAN IoCancelIrp(PIRP Irp, const WQN_SITE& Site = WQN_SITE_HERE);
VOID IoAcquireCancelSpinLock(PKIRQL Irql);
VOID IoReleaseCancelSpinLock(KIRQL Irql);
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    PDRIVER_CANCEL old = Irp->CancelRoutine;
    Irp->CancelRoutine = CancelRoutine;
    return old;
}

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation - 1; }
inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
// Copies the current location to the next, without its completion routine.
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    std::memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
inline VOID IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }

// Power IRPs travel with these (no separate power manager queue on this machine).
inline VOID PoStartNextPowerIrp(PIRP) {}
inline NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }

// ---------------------------------------------------------------------------------------
// Device control codes
// ---------------------------------------------------------------------------------------

#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_IN_DIRECT = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
inline constexpr ULONG METHOD_NEITHER = 3;
inline constexpr ULONG FILE_ANY_ACCESS = 0;
inline constexpr ULONG FILE_READ_ACCESS = 1;
inline constexpr ULONG FILE_WRITE_ACCESS = 2;

// ---------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------

inline constexpr ACCESS_MASK STANDARD_RIGHTS_READ = 0x00020000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_READ = 0x00020019;
inline constexpr ACCESS_MASK KEY_WRITE = 0x00020006;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;

// Which key of a device IoOpenDeviceRegistryKey opens.
inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;           // the device node's hardware key
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;           // its software (driver) key
inline constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;

// Value types
inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_MULTI_SZ = 7;

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

// The name (NameLength bytes, not terminated) follows at Name; the data (DataLength bytes)
// starts DataOffset bytes from the start of the record.
typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// Opens a registry key of the device node that DeviceObject's stack belongs to (any device
// object of the stack will do). STATUS_INVALID_DEVICE_REQUEST if the stack has no node.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey, const WQN_SITE& Site = WQN_SITE_HERE);
// Reads a value. STATUS_OBJECT_NAME_NOT_FOUND if there is none; STATUS_BUFFER_TOO_SMALL if
// Length cannot hold the fixed part; STATUS_BUFFER_OVERFLOW (fixed part written) if it
// cannot hold the whole answer. *ResultLength is the size of the whole answer.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwClose(HANDLE Handle, const WQN_SITE& Site = WQN_SITE_HERE);

// ---------------------------------------------------------------------------------------
// Kernel debugger output
// ---------------------------------------------------------------------------------------

// printf-style output to the kernel debugger; returns STATUS_SUCCESS.
ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));

// A call of DbgPrint goes through DbgPrintCall: the arguments are evaluated as for the
// function, the service's preemption point on entry is taken, and when nothing wants the
// text the one on return follows at once; only text that is wanted goes to the variadic
// formatter (which writes it and takes the point on return). The function itself stays for
// calls through its address; sizeof keeps the format checks of its declaration.
namespace wqn::platform {
// The point on entry; when no sink wants text, also the point on return, and true.
bool DbgPrintQuiet();
// Formats and writes wanted text, then the point on return.
ULONG DbgPrintWanted(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... Args>
inline ULONG DbgPrintCall(PCSTR Format, Args... args)
{
    if (DbgPrintQuiet()) return STATUS_SUCCESS;
    return DbgPrintWanted(Format, args...);
}
#pragma GCC diagnostic pop
}  // namespace wqn::platform
#define DbgPrint(...) \
    (static_cast<void>(sizeof(::DbgPrint(__VA_ARGS__))), ::wqn::platform::DbgPrintCall(__VA_ARGS__))
