// Wake-on-WLAN and protocol offloads: the host's wake patterns and offloads
// in adapter-resident slots (WOW_CONFIG), the adapter's power-management
// capabilities, the typed 176-byte firmware requests built from the slots
// when the device goes to sleep, the wake mode, and after waking the wake
// reason, the matched pattern and the wake packet for the host.
//
// No lock guards the slots or the wake record: the slots are written and
// programmed on the host's property path (one property at a time), the wake
// mode runs on the power path, the wake check and packet in the receive path
// after the host is awake.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"
#include "os/wdi_caps.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

#define WOW_PATTERN_SLOTS 22u
#define WOW_OFFLOAD_SLOTS 3u
#define WOW_SYN4_SLOT 20u
#define WOW_SYN6_SLOT 21u
#define WOW_PATTERN_BYTES 128u
#define WOW_MASK_BYTES 16u
#define WOW_REQUEST_SIZE 176u
#define WOW_WAKE_PACKET_BYTES 2048u

// "WakeUpCapabilities" bits.
#define WOW_CAP_ON 0x1u
#define WOW_CAP_MAGIC 0x2u
#define WOW_CAP_BITMAP 0x4u
#define WOW_CAP_IPV4_SYN 0x8u
#define WOW_CAP_IPV6_SYN 0x10u
#define WOW_CAP_EAPOL 0x20u

// Pattern kinds.
#define WOW_KIND_BITMAP 1u
#define WOW_KIND_MAGIC 2u
#define WOW_KIND_IPV4_SYN 3u
#define WOW_KIND_IPV6_SYN 4u
#define WOW_KIND_EAPOL 5u
// Offload kinds.
#define WOW_OFFLOAD_ARP 1u
#define WOW_OFFLOAD_NS 2u
#define WOW_OFFLOAD_RSN 3u

// Wake reasons (the host's).
#define WOW_REASON_PACKET 1u
#define WOW_REASON_MEDIA_DISCONNECT 2u
#define WOW_REASON_MEDIA_CONNECT 3u
#define WOW_REASON_NLO 0x1000u
#define WOW_REASON_AP_LOST 0x1001u
#define WOW_REASON_GTK_ERROR 0x1002u
#define WOW_REASON_FOUR_WAY_REQUEST 0x1003u

// Receive descriptor DW3 wake flags of this firmware beyond the magic
// packet (13), the bitmap patterns (14-18) and TCP SYN (21, 22): an EAPOL
// identity request and the access point's 4-way handshake request.
#define WOW_DW3_EAPOL_IDENTITY (1u << 23)
#define WOW_DW3_FOUR_WAY (1u << 24)

// The flags word of the host's network list (bit 1: the schedule runs at
// sleep, bit 3 only while connected, bit 4 only while not).
#define WOW_NLO_AT_SLEEP 0x2u
#define WOW_NLO_CONNECTED 0x8u
#define WOW_NLO_UNCONNECTED 0x10u

typedef struct _WOW_PATTERN_SLOT {
    UCHAR InUse;
    ULONG Kind;
    ULONG Id;                         // the host's pattern id
    ULONG TriggerIndex;               // the pair of the last programming
    ULONG TriggerValue;
    UCHAR Mask[WOW_MASK_BYTES];       // bit n covers pattern byte n
    ULONG MaskSize;
    UCHAR Pattern[WOW_PATTERN_BYTES];
    ULONG PatternSize;
    UCHAR Source[16];                 // TCP SYN: 4 bytes for IPv4
    UCHAR Destination[16];
    USHORT SourcePort;
    USHORT DestinationPort;
} WOW_PATTERN_SLOT;

typedef struct _WOW_OFFLOAD_SLOT {
    UCHAR InUse;
    ULONG Kind;
    ULONG Id;
    UCHAR Ipv4[2][4];                 // ARP: remote, host
    UCHAR Ipv6[4][16];                // NS: remote, solicited node, two targets
    UCHAR Mac[6];
    UCHAR Kck[16];                    // RSN rekey
    UCHAR Kek[16];
    ULONG64 ReplayCounter;
} WOW_OFFLOAD_SLOT;

typedef struct _WOW_CONFIG {
    ULONG Capabilities;               // "WakeUpCapabilities"
    ULONG Limits[9];                  // patterns, largest, offset, save buffer, ARP, NS, D-states x3
    WOW_PATTERN_SLOT Patterns[WOW_PATTERN_SLOTS];
    WOW_OFFLOAD_SLOT Offloads[WOW_OFFLOAD_SLOTS];
    ULONG StoredOffloads;             // 1 rekey, 2 ARP, 4 NS
    ULONG ProgrammedOffloads;
    ULONG StoredPatterns;             // 1 magic, 2 bitmap, 4 IPv4 SYN, 8 IPv6 SYN, 0x10 EAPOL
    ULONG MagicPacketId;
    ULONG ProgrammedEvents;           // 0x1 magic ... 0x400 group-key error
    UCHAR PatternCount;
    UCHAR OffloadCount;
    volatile UCHAR WowArmed;          // the firmware stays up through the sleep
    UCHAR Initialised;                // capability bit 0 was set at bring-up
    // The wake record.
    UCHAR WakePacket[WOW_WAKE_PACKET_BYTES];
    ULONG WakePacketLength;
    volatile LONG WakeReason;         // read by the receive path for every data frame
    ULONG MatchKind;
    ULONG MatchIndex;
    volatile LONG LastWakeFlags;      // DW3 bits 13-28 of the last wake frame
    // "WowRxRingResumeFunc": releases the receive path held since the
    // return to full power; on the first station port.
    PLATFORM_TIMER RxRingResumeTimer;
} WOW_CONFIG, *PWOW_CONFIG;

void WoWLANInitialization(PADAPTER_BLOCK adapter);
// Empties the host's network list and sets its flags word to 18 (at sleep,
// only while not connected).
void WoWLANNloConfigReset(PADAPTER_BLOCK adapter);
// The power path: starts the firmware's scheduled network-list scan on the
// way to sleep, and stops it on the way back, when the host's list asks
// for it (the port: the one the power transition works through).
void WoWLANNloSuspend(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void WoWLANNloResume(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void WoWLANNdisPmCapabilitiesInitialization(PADAPTER_BLOCK adapter, WDI_PM_CAPABILITIES* capabilities);
UCHAR WoWLANGetFreePatternIdx(PADAPTER_BLOCK adapter);          // 22: none
UCHAR WoWLANGetFreeProtocolOffloadIdx(PADAPTER_BLOCK adapter);  // 3: none
// Programs the firmware from the slots for the coming sleep; `events` are the
// host's four wake-event words.
NTSTATUS WoWLANSetPmParameters(PADAPTER_BLOCK adapter, const ULONG events[4]);

// The request builders; each returns the status of the firmware request.
NTSTATUS WowMagicPktConfig(PADAPTER_BLOCK adapter, BOOLEAN on);
NTSTATUS WowBitmapPatternConfig(PADAPTER_BLOCK adapter, UCHAR slot);
NTSTATUS WowRemoveBitmapPattern(PADAPTER_BLOCK adapter, UCHAR slot);
NTSTATUS WowARPOffloadConfig(PADAPTER_BLOCK adapter, BOOLEAN add, const UCHAR* hostAddress);
NTSTATUS WowNSOffloadConfig(PADAPTER_BLOCK adapter, BOOLEAN add, const UCHAR* targetAddress);
NTSTATUS WowGtkRekeyOffloadConfig(PADAPTER_BLOCK adapter, const WOW_OFFLOAD_SLOT* slot);
NTSTATUS WowIpTcpSynConfig(PADAPTER_BLOCK adapter, BOOLEAN add, UCHAR family, const WOW_PATTERN_SLOT* slot);
void WowModeConfig(PADAPTER_BLOCK adapter, BOOLEAN on);
// The firmware's first word test of a bitmap pattern: the trigger (255 none)
// stored with its pair in the slot.
NTSTATUS WowBitmapPatternTrigger(PADAPTER_BLOCK adapter, UCHAR slot, PULONG trigger);

// Receive side.  The check records the wake reason of a frame's wake flags
// (TRUE when it did); the process stores the first data frame after a
// packet wake and indicates the reason.
BOOLEAN WoWLANWakePacketCheck(PADAPTER_BLOCK adapter, PRX_DESCRIPTOR descriptor);
// TRUE when the frame's own descriptor carries a wake flag (DW3 bits 13-28).
BOOLEAN WoWLANWakePacketValid(PADAPTER_BLOCK adapter, const RX_DESCRIPTOR* descriptor);
BOOLEAN WoWLANWakePacketProcess(PADAPTER_BLOCK adapter, const UCHAR* header, ULONG headerLength, const UCHAR* body,
                                ULONG bodyLength);
// Keeps a frame (a network-list match) as the wake packet.
void WoWLANStoreWakePacket(PADAPTER_BLOCK adapter, const UCHAR* body, ULONG length);
// A firmware wake event's reason (media disconnect, access point lost,
// group-key error): recorded without a packet.
void WoWLANRecordWakeEvent(PADAPTER_BLOCK adapter, ULONG reason);
// WoWLANIndicateWakeReason is declared with the control commands
// (platform/ndiscommon/NdisCommonControl.h); WoWLANArmed, WoWLANClearArmed
// and the network-list services of a firmware download with the hardware
// control (hal/common/HalHwCtrl.h).
void WoWLANSetArmed(PADAPTER_BLOCK adapter, UCHAR armed);
// Releases the receive path held since the return to full power (the
// callback of the timer "WowRxRingResumeFunc"; context: the timer's port).
PLATFORM_TIMER_CALLBACK WowRxRingResumeFunc;
// Arms "WowRxRingResumeFunc" for `milliseconds` on port 0.  With no timer
// (wake-on-WLAN off, or no station port at bring-up) the receive path is
// released at once: nothing else would release it.
void WoWLANArmRxRingResume(PADAPTER_BLOCK adapter, ULONG milliseconds);
// A WDI task ends the resume early: the timer is cancelled and the hold
// cleared.
void WoWLANEndRxRingResume(PADAPTER_BLOCK adapter);
// Port 0's teardown: cancels and frees the timer.
void WoWLANFreeRxRingResumeTimer(PADAPTER_BLOCK adapter);
