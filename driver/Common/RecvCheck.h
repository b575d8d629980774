// Checks of received frames before anything is passed up.  Each answers
// pass or drop and keeps the port's receive statistics; none frees the
// frame, which stays in its receive buffer.  Run in the receive DPC.
//
// The receive-error check is the one every frame passes (management frames
// included).  The data-frame checks (duplicates, group replay, forged
// A-MSDUs, EAPOL, privacy exemption) need the data path's peer state and
// belong to the data receive path.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"

#define RECV_DROP_STATUS ((NTSTATUS)0x00010003L)   // "done, not an error"
#define ADAPTER_FLAG_MIC_REPORT_OFF 0x80000000u    // no MIC-failure reports

// 0 pass, STATUS_UNSUCCESSFUL drop.
NTSTATUS RecvCheckRxError(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor);

// ---- the data-frame checks ------------------------------------------------------------------
// TRUE: a duplicate, to be dropped.
BOOLEAN RecvCheckDuplicatePkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header);
// TRUE: the group packet number may be accepted (and is stored).
BOOLEAN RecvCheckRxPktPnAllowed(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor,
                                ULONG64 packetNumber, UCHAR tid);
// A group key was installed under `keyIndex`: the peer's group frames under
// it are taken from the packet number after `receiveSequence` (the key's
// receive sequence count, 48 bits) on.
void RecvCheckSeedGroupReplay(struct _MAC_TABLE_ENTRY* peer, ULONG keyIndex, ULONG64 receiveSequence);
// The peer's receive replay state starts afresh: no group packet number
// accepted under any key index, and an empty duplicate cache (the sequence
// numbers of its unicast and QoS frames).  For a peer whose traffic went on
// without us (the firmware took its frames, or renewed its group key, while
// the host slept); the caller keeps the receive path from the peer meanwhile.
void RecvCheckResetPeerReplay(struct _MAC_TABLE_ENTRY* peer);
// `subframe` points at the A-MSDU subframe header (destination, source,
// length); `bodyLength` counts the bytes from the subframe header on.
// TRUE: drop.
BOOLEAN AmsduAttackDetection(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor,
                             PUCHAR subframe, ULONG bodyLength);
// `llc` points at the body behind a 24-byte header.  TRUE: drop.
BOOLEAN DetectRxInvalidEAPOL(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor,
                             PUCHAR llc, ULONG bodyLength);
// 0 pass, RECV_DROP_STATUS drop.  `bodyLength` bounds what is read behind
// the 24-byte header.
NTSTATUS RecvCheckPrivacyExemption(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, ULONG bodyLength,
                                   PVOID unused, UCHAR extraOffset);

// The EAPOL LLC header and the smallest EAPOL frame behind it.
#define RECV_LLC_SIZE 8u
#define RECV_EAPOL_HEADER 4u         // version, type, body length
extern const UCHAR g_RecvEapolLlc[RECV_LLC_SIZE];
// TRUE when the 8 bytes at `body` are the EAPOL LLC header (inline: the
// data path asks per frame).
static KQ_FORCEINLINE BOOLEAN RecvIsEapolLlc(const UCHAR* body) {
    return __builtin_memcmp(body, g_RecvEapolLlc, RECV_LLC_SIZE) == 0 ? TRUE : FALSE;
}
// TRUE when `body` (bodyLength bytes) is an EAPOL frame whose own length
// fits the body.
BOOLEAN RecvIsWellFormedEapol(const UCHAR* body, ULONG bodyLength);
