// Stand-in for the access point's peer machines not built yet (the AP sync,
// authentication, association and receive paths, the AP frame builders): no
// peer ages out, its received frames are dropped, the group's RSN element is
// the plain WPA2-PSK/CCMP one and the beacon is the group owner's template.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"

void ApDataCommonRxPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header,
                          PUCHAR body, USHORT length, UCHAR padding, PUCHAR buffer, PRX_SIGNAL_INFO signal,
                          ULONG64 packetNumber);
// The port's RSN element body for the authentication mode and cipher
// (7 and 4: WPA2-PSK with CCMP); empty for an open port.
void ApSetRsnIE(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG authMode, ULONG cipher);
// Builds the beacon of a port whose group runs into the beacon store.
void MgntPktSendBeacon(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
