// The serial transfer engine: the receive, transmit and status paths of each port, the
// queue memory routines, client notification and the three driver-wide timers.
//
// Levels: the completion routines run at up to DISPATCH_LEVEL, the poll and notification
// routines as DPCs at DISPATCH_LEVEL; Stop* run at any level (they do not wait).
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/port_ref.h"
#include "platform/usb.h"
#include "platform/wdm.h"

struct OurPort;

#ifndef UNREFERENCED_PARAMETER
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#endif

// ---- Working constants ----------------------------------------------------------------

constexpr ULONG NC_RX_HOLD_ON = 2304;       // XoffLim: queue level above which the hold engages
constexpr ULONG NC_RX_HOLD_OFF = 256;       // XonLim: level below which it releases
constexpr ULONG NC_TX_CHUNK = 16;           // bytes per bulk OUT request at most
constexpr ULONG NC_DEFAULT_TX_QUEUE = 4096; // the driver's own transmit queue
constexpr ULONG NC_BOUNCE_AT_CREATE = 397;  // staging buffer of a new record
constexpr ULONG NC_BOUNCE_AT_SETUP = 80;    // staging buffer once the receive queue exists
constexpr ULONG NC_INT_REPORT_SIZE = 5;     // status report part of m_pIntBuffer
// m_pIntBuffer also carries the copy of the bulk OUT chunk in flight, so that a writer
// refilling the queue can never change bytes the bus has not read yet.
constexpr ULONG NC_TX_CHUNK_OFFSET = 8;
constexpr ULONG NC_INT_BUFFER_SIZE = NC_TX_CHUNK_OFFSET + NC_TX_CHUNK;

constexpr LONGLONG NC_POLL_DUE = -10000;       // 1 ms, relative, 100-ns units
constexpr LONGLONG NC_NOTIFY_DUE = -1000000;   // 100 ms

// ---- Globals shared by all ports ------------------------------------------------------

extern KTIMER InPipeTimer;
extern KDPC InPipeDpc;
extern KTIMER OutPipeTimer1;
extern KDPC OutPipeDpc1;
extern KTIMER TimeoutTimer;
extern KDPC TimeoutDpc;
extern UCHAR HaveWrite;  // the 1 ms receive and transmit polls are armed
extern UCHAR HaveTimer;  // the 100 ms notification timer is armed

// ---- Queue memory (non-paged pool, tag "Wdm ") ----------------------------------------

// Pool tag of every allocation of the driver: the bytes 'W' 'd' 'm' ' '.
constexpr ULONG NC_POOL_TAG = 0x206D6457;

PVOID NC_Allocate(ULONG Size, const WQN_SITE& Site = WQN_SITE_HERE);
// Frees Block (when given) and returns a fresh block of Size bytes; contents not kept.
PVOID NC_ReAllocate(PVOID Block, ULONG Size, const WQN_SITE& Site = WQN_SITE_HERE);
VOID NC_Free(PVOID Block);

// ---- Receive path ---------------------------------------------------------------------

// Starts the port's bulk IN chain (the receive poll, which has marked it running; a start
// that sends nothing clears the mark so that the next poll tries again).
// STATUS_MORE_PROCESSING_REQUIRED, STATUS_INSUFFICIENT_RESOURCES (no request) or
// STATUS_UNSUCCESSFUL (port unbound, or nothing to receive with).
NTSTATUS NC_InFifo_Start(OurPort* Port);
// The completion routine of the bulk IN request: stores the packet and resubmits.
NTSTATUS NC_InFifo_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// Copies Length bytes into the receive queue at QInPut (in at most two pieces). The caller
// has made sure they fit.
VOID FixupInQueue(OurPort* Port, const UCHAR* Source, ULONG Length);
// The 1 ms receive poll (InPipeDpc).
VOID ReadPipeProc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// Arms the receive poll once when a "PORT" record exists.
VOID ReadTimer();

// ---- Transmit path --------------------------------------------------------------------

// Starts the bulk OUT chain with the first chunk queued, or carries out a purge that found
// the chain idle. Results as NC_InFifo_Start.
NTSTATUS NC_OutFifo_Start(OurPort* Port);
// The completion routine of the bulk OUT request: sends the next chunk or ends the chain.
NTSTATUS NC_OutFifo_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// Starts the bulk OUT chain when the port is idle with bytes queued.
VOID CheckAllCondition(OurPort* Port);
VOID WritePipeProc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
VOID WriteTimer();
// Empties both transmit-queue descriptors (count and indexes).
VOID NC_EmptyTxQueue(OurPort* Port);

// ---- Status path ----------------------------------------------------------------------

// Starts the port's interrupt IN chain (port set-up; nothing retries a start that fails).
// STATUS_MORE_PROCESSING_REQUIRED, STATUS_INSUFFICIENT_RESOURCES (no request) or
// STATUS_UNSUCCESSFUL (port unbound, no report buffer, or the slot's request still out).
NTSTATUS NC_Interrupt_Start(OurPort* Port);
// The completion routine of the interrupt IN request: applies the report and resubmits.
NTSTATUS NC_Interrupt_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// ---- Notification ---------------------------------------------------------------------

// Calls the client procedure registered for Code (CN_RECEIVE, CN_TRANSMIT, CN_EVENT) with
// the in-progress mark set; writes the debugger trace. Callers test the mark themselves.
VOID CallNotifyProc(OurPort* Port, ULONG Code);
// The 100 ms notification timer (TimeoutDpc).
VOID TimeoutProc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// Arms the notification timer when ports exist; cancels it when none is left.
VOID ManageTimer();

// ---- The timers -----------------------------------------------------------------------

// Initialises the three timers and their DPCs once per driver load (DriverEntry), clears
// HaveWrite and HaveTimer and forgets what an earlier load kept for the requests of its
// ports (NC_InitPortHolds). Re-arming later only sets the timers again: a DPC object is
// never re-initialised while it could be queued.
VOID NC_InitEngineTimers();

// Clears HaveWrite, cancels both 1 ms polls and takes their DPCs off the queue if they were
// already due; a poll DPC that runs anyway finds HaveWrite clear and does not re-arm.
VOID StopPollTimers();
// Clears HaveTimer and cancels the notification timer, with the same guarantee.
VOID StopNotifyTimer();
// True while some port other than Except is open and set up (its polls must keep running).
BOOLEAN OtherPortRunning(const OurPort* Except);
// Releases the queues the driver owns and the status buffer of a record, and with Staging
// its staging buffer too (KDXUSB_DeleteAll; the next opening keeps the staging buffer).
// Client queues are left alone. Blocks go through NC_FreeWhenIdle (engine/port_ref.h).
VOID ReleasePortBuffers(OurPort* Port, BOOLEAN Staging);

// ---- Helpers --------------------------------------------------------------------------

// Arms one of the driver's one-shot timers to run its DPC DueTime (relative, 100-ns units)
// from now; the polls and the notification timer re-arm themselves this way.
VOID NC_ArmTimer(PKTIMER Timer, LONGLONG DueTime, PKDPC Dpc);

// Processor interrupts disabled for the few instructions of an update shared with the DPC
// and completion routines (the scope of the object; never block inside it).
struct NC_InterruptsOff {
    NC_InterruptsOff() { _disable(); }
    ~NC_InterruptsOff() { _enable(); }
    NC_InterruptsOff(const NC_InterruptsOff&) = delete;
    NC_InterruptsOff& operator=(const NC_InterruptsOff&) = delete;
};

// A queue address field of the port data as a byte pointer, whatever its declared type.
template <class T>
inline PUCHAR NC_QueuePtr(T v)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<PUCHAR>(v);
    else
        return reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(v));
}
