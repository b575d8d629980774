// The small PHY queries and settings: link speed of a rate word, the PHY
// type index of the current link, the host's power-management mode and the
// rates a peer shares with a port.
#pragma once

#include "Common/KqBase.h"

#define PHY_ID_ABSENT 0x80000000u
#define DOT11_PHY_TYPE_HT 7u
#define LINK_SPEED_HT_ENTRIES 161u

#define POWER_MODE_OFF 0u
#define POWER_MODE_FAST 8u
#define POWER_MODE_MAX 16u

extern const USHORT kLinkSpeedHt[LINK_SPEED_HT_ENTRIES];
extern const USHORT kLinkSpeedVht[320];

// Bit/s of a rate word (PHY_CFG) on `port`.
ULONG64 MlmeInfoQueryLinkSpeed(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG rateWord);
// Position of the link's PHY type in the supported list; PHY_ID_ABSENT.
ULONG MlmeInfoGetPhyId(PADAPTER_BLOCK adapter, UCHAR channel);
void MlmeInfoPnpSetPowerMgmtMode(PADAPTER_BLOCK adapter, ULONG mode);
// The peer's rates (and, with useHt and not noHt, the MCS both sides have)
// into `entry`.  `peerHtCap` is the peer's 26-byte HT capabilities body or
// NULL.
void MlmeInfoSetSupportMCS(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR noHt, PMAC_TABLE_ENTRY entry,
                           const UCHAR* supRates, UCHAR supCount, const UCHAR* extRates, UCHAR extCount,
                           const UCHAR* peerHtCap, UCHAR useHt);
