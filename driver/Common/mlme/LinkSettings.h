// The link's operating parameters settled at join: the EDCA parameters the
// access point announces (kept per port, pushed to the firmware), the ERP
// and HT protection state of the peer, the HT capabilities both sides share
// and the rate management frames are sent at.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/PhyMode.h"

#define PORT_FLAG_WMM 0x100u          // the port's link uses WMM
#define MAC_FLAG_WMM 0x00000001u      // MAC_TABLE_ENTRY::FlagWord: the peer speaks WMM

#define EDCA_AC_COUNT 4u

// The port's EDCA record (what the firmware's WMM command is built from);
// index n of every array is the same access category.
typedef struct _EDCA_PARAMETERS {
    UCHAR Valid;
    UCHAR Copied[5];                  // carried with the record, not read here
    UCHAR Aifsn[EDCA_AC_COUNT];
    UCHAR CwMin[EDCA_AC_COUNT];       // exponents
    UCHAR CwMax[EDCA_AC_COUNT];       // exponents
    USHORT Txop[EDCA_AC_COUNT];
    UCHAR Acm[EDCA_AC_COUNT];         // admission control mandatory
} EDCA_PARAMETERS, *PEDCA_PARAMETERS;

// Per-port link settings (PORT_BLOCK::Link).
typedef struct _MLME_PORT_LINK {
    EDCA_PARAMETERS Edca;
    UCHAR NonHtMixed;                 // the BSS's HT protection said non-HT mixed
} MLME_PORT_LINK;

// Valid record: kept and sent (with `useWmm` the port's WMM flag is set and
// the access point's entry marked).  NULL or invalid: WMM off for the port
// and its peers and the copy zeroed; a given record is still sent.
void AsicSetEdcaParm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const EDCA_PARAMETERS* edca, UCHAR useWmm);
// Recomputes the peer's protection bytes from the HT operation body (22
// bytes; NULL for none), the ERP flags and the two flags.
void AsicUpdateProtect(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* htOperation, UCHAR erpFlags,
                       UCHAR noProtection, UCHAR dualCts);

#define HT_CAP_BODY_BYTES 26u
#define HT_OP_BODY_BYTES 22u

// Intersects the port's HT capabilities with the peer's (HT capabilities
// body of 26 bytes, HT operation body of 22 bytes or NULL) into the peer's
// entry and the adapter's active HT settings.  FALSE without an entry for
// the WLAN index (31 and above have none) or without the peer's body.
BOOLEAN LXMPCheckHt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, const UCHAR* peerHtCap,
                    const UCHAR* peerHtOp, UCHAR vht, const VHT_CAP_BODY* peerVhtCap);
// Port 0's management rate from the join target's rates on `channel`.
void LXMPUpdateMlmeRate(PADAPTER_BLOCK adapter, UCHAR channel);
