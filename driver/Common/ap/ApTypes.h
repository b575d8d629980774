// Per-port state of the access-point side: the network's own settings that
// the frame builders and the AP machines read (SSID, rates, security
// elements), the shared-key challenge, the access control list, the
// protection bytes, and one record per WLAN index of what authentication
// and association learnt of each client.  One member of PORT_BLOCK.
//
// Written by the MLME thread (AP machines, under the machine gate) and by
// the start of the access point; the receive path reads the byte fields
// only (countermeasure, isolation) and the client records' ConnState.
#pragma once

#include "Common/KqBase.h"

#define AP_PEER_SLOTS 31u             // one per WLAN index (0 is never a client)
#define AP_MAX_WLAN_INDEX 30u
#define AP_RSN_IE_MAX 90u
#define AP_ACL_MAX 32u
#define AP_CHALLENGE_LEN 128u
// Frames parked for one dozing client: past this the oldest is dropped, so a
// client that never wakes cannot hold the transmit pool.
#define AP_PS_QUEUE_LIMIT 64u
#define AP_BEACON_TEMPLATE_MAX 2048u

// DOT11_AUTH_ALGO_* of the access point (the IHV values included).
#define AP_AUTH_OPEN 1u
#define AP_AUTH_SHARED 2u
#define AP_AUTH_WPA 3u
#define AP_AUTH_WPA_PSK 4u
#define AP_AUTH_RSNA 6u
#define AP_AUTH_RSNA_PSK 7u
#define AP_AUTH_WPA_RSN 0x80000000u
#define AP_AUTH_WPA_RSN_PSK 0x80000001u
#define AP_AUTH_OPEN_IHV 0x80000004u
#define AP_CIPHER_TKIP 2u
#define AP_CIPHER_CCMP 4u
#define AP_CIPHER_TKIP_CCMP 0x80000000u
#define AP_CIPHER_WEP 0x101u

// Client connection state (ConnState).
#define AP_CONN_IDLE 1u
#define AP_CONN_AUTHENTICATED 2u
#define AP_CONN_ASSOCIATED 3u

typedef struct _AP_PEER {
    UCHAR AuthAlgState;               // 1 open done, 3 shared challenge sent, 2 shared done
    UCHAR Authenticated;
    UCHAR ConnState;                  // AP_CONN_*
    UCHAR DisassocIndicate;           // reported associated to the host
    USHORT DisassocWord;
    USHORT Capability;
    USHORT ListenInterval;
    UCHAR Rates[12];
    UCHAR RateCount;
    USHORT RateFlags;                 // bit n: the rate of legacy rate index n is listed
    UCHAR SmPowerSave;                // HT capability bits 2-3
    UCHAR AmsduLong;                  // HT capability bit 11
    UCHAR MaxRateIndex;
    UCHAR LegacyDevice;
    UCHAR Wmm;
    UCHAR HasHt;
    UCHAR HasVht;
    UCHAR Reassoc;
    UCHAR HostPending;                // waiting for the host's decision
    UCHAR P2pRequest;                 // its association request carried a P2P element
    USHORT DriverStatus;              // the driver's own status for the pending request
    UCHAR RsnIe[AP_RSN_IE_MAX];
    UCHAR RsnIeLen;
    UCHAR WpaState;
    UCHAR AgeoutCount;
    UCHAR PsChangeCount;
    ULONG PsValue;
    ULONG AuthMode;
    ULONG Cipher;
    ULONG TervanValue;
} AP_PEER, *PAP_PEER;

typedef struct _AP_PORT_STATE {
    UCHAR Ssid[32];
    UCHAR SsidLen;
    UCHAR HideSsid;
    USHORT BeaconInterval;
    USHORT Capability;                // bit 4 privacy, 5 short preamble, 10 short slot
    UCHAR DtimPeriod;
    UCHAR DtimCount;
    UCHAR SupRate[12];
    UCHAR SupRateLen;
    UCHAR ExtRate[12];
    UCHAR ExtRateLen;
    UCHAR Wmm;
    // Security: ApSetRsnIE builds the two element bodies.
    ULONG AuthMode;
    ULONG Cipher;
    ULONG GroupCipher;
    UCHAR RsnIe[2][AP_RSN_IE_MAX];
    UCHAR RsnIeLen[2];
    UCHAR WpsEnabled;
    // Shared-key challenge.
    UCHAR ChallengeAddr[6];
    UCHAR Challenge[AP_CHALLENGE_LEN];
    UCHAR ChallengeValid;
    // Access control list: policy 0 allow all, 1 only the listed, else refuse the listed.
    ULONG AclPolicy;
    ULONG AclCount;
    UCHAR Acl[AP_ACL_MAX][8];
    volatile UCHAR Countermeasure;
    volatile UCHAR Isolation;
    // Protection.
    UCHAR ErpByte;                    // bit 0 non-ERP present, 1 use protection, 2 Barker
    UCHAR ErpProtection;              // 0 automatic, 1 always
    UCHAR ShortSlot;
    UCHAR ShortPreamble;
    UCHAR BeaconUpdate;
    UCHAR HtProtection;               // bits 0-1 HT protection, bit 2 non-greenfield present
    UCHAR NonGfPresent;
    UCHAR LegacyPresent;
    UCHAR Bw20Present;
    LONGLONG LastNonErpTime;
    UCHAR AgeoutThreshold;            // age-out reports before an idle client goes
    volatile LONG WakeCount;
    // The beacon as last built (MgntPktSendBeacon), for the beacon-update command.
    UCHAR BeaconTemplate[AP_BEACON_TEMPLATE_MAX];
    ULONG BeaconTemplateLen;
    AP_PEER Peer[AP_PEER_SLOTS];
} AP_PORT_STATE, *PAP_PORT_STATE;
