// The transmit queues of data frames: the transmit condition, filling a
// TX_BUFFER from the host's NET_BUFFER, the station and access-point queue
// choice (with the EAPOL-Start hold and a sleeping station's power-save
// queue), the dequeue timer "TxNBLDequeTimer" and the dequeue pass that
// hands frames to the hard transmits (NdisCommonHifPciXmit.h).
//
// Locks: a queue's runner lock before its queue lock (TX_QUEUE_LOCKS);
// the EAPOL-Start hold under TX_RX_PACKET_BLOCK::TxLock; power-save queues
// under the TX/RX read-write lock (write).  The hard transmit is called
// without any queue lock.  The pending total is interlocked.
#pragma once

#include "Common/KqBase.h"
#include "Common/XmitMichael.h"
#include "os/ndis_nbl.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

typedef struct _TX_BUFFER TX_BUFFER, *PTX_BUFFER;
typedef struct _TX_FRAME_RECORD TX_FRAME_RECORD, *PTX_FRAME_RECORD;

#define XMIT_QUEUE_BK 0u
#define XMIT_QUEUE_BE 1u
#define XMIT_QUEUE_VI 2u
#define XMIT_QUEUE_VO 3u
#define XMIT_QUEUE_MULTICHANNEL 4u
#define XMIT_MIN_FRAME 25u
#define XMIT_MAX_FRAME 2346u
#define XMIT_EAPOL_NONE 5u
#define XMIT_STATUS_DROPPED ((NTSTATUS)0x00010003L)
#define XMIT_STATUS_ADAPTER_NOT_READY ((NTSTATUS)0xC0010011L)
#define XMIT_INTERNAL_CMD_TIM_UPDATE 0x10000014u

// Per-adapter transmit state (ADAPTER_BLOCK::Xmit).
typedef struct _XMIT_CONTEXT {
    volatile ULONG64 LastTxTime;      // system time of the last host frame taken (read and written whole)
    volatile LONG QueueTxCount[4];    // frames queued per access-category queue
    volatile LONG GroupFrames;        // group-addressed data frames sent
    volatile LONG BytesSent;          // DMA bytes of data frames placed on a ring (wraps)
    volatile LONG FramesSent;
    volatile LONG FramesDropped;      // 0x10003: protected unicast frame without a key
    volatile UCHAR EapolStartSeen;    // the classifier saw an EAPOL-Start (per adapter)
    UCHAR ArpTrace;                   // dump ARP frames to the trace
    // Software Michael MIC (keys of cipher 12), one state under its lock.
    NDIS_SPIN_LOCK MichaelLock;
    UCHAR MichaelLockReady;
    MICHAEL_STATE Michael;
} XMIT_CONTEXT, *PXMIT_CONTEXT;

// Per-port transmit inputs and counters (PORT_BLOCK::Xmit); written by the
// connection, key, soft-AP and Wi-Fi Direct code.
typedef struct _XMIT_PORT_STATE {
    ULONG UnicastCipher;              // DOT11_CIPHER_ALGO_*
    ULONG GroupCipher;
    UCHAR ExcludeUnencrypted;
    UCHAR PowerMgmtState;             // bit 0: the Power Management bit goes out set
    UCHAR WmmActive;                  // 1 with a WMM link: QoS data
    UCHAR ApStarted;                  // access point: beaconing
    UCHAR SpectrumHold;               // 802.11h hold
    UCHAR CarrierHold;
    UCHAR AckRateIndex;               // 4 from port initialisation
    USHORT SifsTime;                  // microseconds
    UCHAR BssAbsent;
    UCHAR OppPs;                      // opportunistic power save with a CTWindow
    UCHAR CtWindow;
    UCHAR P2pCertValue;
    UCHAR CrossConnection;
    UCHAR TestByte;                   // read by the soft-AP indications
    UCHAR QueueAckPolicy[4];          // QoS control bits 5-6 per queue (access point)
    ULONG TimBitmap[2];               // bit n: WLAN index n has frames parked
    ULONG LinkSpeedRateWord;
    volatile LONG UnicastSent;
    volatile LONG GroupSent;
} XMIT_PORT_STATE;

// ---- send ----------------------------------------------------------------------------------
NDIS_STATUS XmitCheckTxCondition(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
NTSTATUS N6XmitGetTxbufToXcu(PADAPTER_BLOCK adapter, ULONG portIndex, PNET_BUFFER_LIST list, PNET_BUFFER nb,
                             PTX_BUFFER txBuffer);
NTSTATUS XmitSendPacket(PADAPTER_BLOCK adapter, ULONG portIndex, PTX_BUFFER txBuffer);
NTSTATUS XmitStaSendPacket(PADAPTER_BLOCK adapter, ULONG portIndex, PTX_BUFFER txBuffer);
// Records a host send queues together: a station port's frames gather per
// queue and go onto their queues in one lock section each at the flush (in
// order; before anything the send holds back).  Zeroed before use.
typedef struct _XMIT_SEND_BATCH {
    PACKET_LIST Queue[TX_QUEUE_COUNT];
} XMIT_SEND_BATCH, *PXMIT_SEND_BATCH;
// XmitSendPacket into a batch (NULL: queued at once).
NTSTATUS XmitSendPacketBatched(PADAPTER_BLOCK adapter, ULONG portIndex, PTX_BUFFER txBuffer, PXMIT_SEND_BATCH batch);
void XmitFlushSendBatch(PADAPTER_BLOCK adapter, PXMIT_SEND_BATCH batch);
NTSTATUS XmitApSendPacket(PADAPTER_BLOCK adapter, ULONG portIndex, PTX_BUFFER txBuffer);
// Moves up to `max` frames parked for a dozing client back to the transmit
// queues (oldest first) and sends; clears its TIM bit once none is left.
// Returns the number moved.
ULONG XmitApReleasePsQueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port, struct _MAC_TABLE_ENTRY* entry, ULONG max);
// The same for the frames of the access categories in `acMask` (bit q:
// queue q; a frame's category is the host's priority's) only.  While the
// client dozes each frame released says More Data when another of
// `acMask` stays parked; with `endOfPeriod` the last one released ends the
// U-APSD service period (EOSP).  The TIM bit goes once no frame of the
// categories the TIM serves stays parked.
ULONG XmitApReleasePsFrames(PADAPTER_BLOCK adapter, PPORT_BLOCK port, struct _MAC_TABLE_ENTRY* entry, ULONG max,
                            UCHAR acMask, BOOLEAN endOfPeriod);
BOOLEAN N6XmitCheckEAPFrame(PADAPTER_BLOCK adapter, PTX_BUFFER txBuffer, PUCHAR eapolType);
BOOLEAN N6XmitGetByteFromMdl(PADAPTER_BLOCK adapter, PTX_BUFFER txBuffer, ULONG offset, PUCHAR value);

// ---- dequeue -------------------------------------------------------------------------------
void DequeueDataAllQueues(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void NdisCommonHifDeQueuePacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG queue);
void XmitResumeTxQueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void XmitOriBaTimeoutHook(PADAPTER_BLOCK adapter);
// The EAPOL-Start hold: armed after a WEP association, released after link up.
void XmitArmEapolStartHold(PADAPTER_BLOCK adapter);
void XmitReleaseEapolStartHold(PADAPTER_BLOCK adapter);
// Bit q set while the dequeue of queue q runs (error recovery).
ULONG CheckAllQStop(PADAPTER_BLOCK adapter);

// Per-port defaults and (port 0) the Michael lock; the dequeue timer
// "TxNBLDequeTimer" is one of port 0's MLME timers, armed with 0 ms.
void XmitInitPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void XmitFreePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// What the bus and firmware code read of the queues.
void TxNBLDequeTimerFire(PADAPTER_BLOCK adapter);
void TxNBLDequeTimerCancel(PADAPTER_BLOCK adapter);
void XmitRearmDequeueTimer(PADAPTER_BLOCK adapter);
ULONG XmitGetLongestQueueLength(PADAPTER_BLOCK adapter);
void XmitCheckSendRestart(PADAPTER_BLOCK adapter);
BOOLEAN XmitTxPending(PADAPTER_BLOCK adapter);
ULONG64 XmitLastTxTime(PADAPTER_BLOCK adapter);
BOOLEAN XmitTxBufferMoreFollows(PVOID txBuffer);
void XmitTxBufferClearMoreFollows(PVOID txBuffer);

// A management frame the MLME built in `frame` (the caller keeps and frees
// it): a copy goes to the management hard transmit.
NTSTATUS MiniportMMRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG length);

// The host's cipher and authentication numbering (DOT11_CIPHER_ALGO_*,
// DOT11_AUTH_ALGO_*) and the exemption actions of a send context.
#ifndef DOT11_CIPHER_ALGO_WEP40
#define DOT11_CIPHER_ALGO_NONE 0x00u
#define DOT11_CIPHER_ALGO_WEP40 0x01u
#define DOT11_CIPHER_ALGO_TKIP 0x02u
#define DOT11_CIPHER_ALGO_CCMP 0x04u
#define DOT11_CIPHER_ALGO_WEP104 0x05u
#define DOT11_CIPHER_ALGO_WEP 0x101u
#endif
#define XMIT_CIPHER_ALGO_AP_ANY 0x80000000u
#ifndef DOT11_AUTH_ALGO_80211_OPEN
#define DOT11_AUTH_ALGO_80211_OPEN 1u
#define DOT11_AUTH_ALGO_RSNA_PSK 7u
#endif
#define DOT11_EXEMPT_NO_EXEMPTION 0u
#define DOT11_EXEMPT_ALWAYS 1u
#define DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE 2u
#define XMIT_SEND_CONTEXT_EXEMPTION_OFFSET 4u
