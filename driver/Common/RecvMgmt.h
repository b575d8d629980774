// Received management and control frames of a station-side port: the
// protected-management-frame rules for unprotected disassociation,
// deauthentication and action frames, network-list-offload matches, and the
// hand-off to the MLME queue (group-addressed frames are offered to every
// port that can use them); BlockAckReq frames go to block-ack reordering.
// Runs in the receive DPC; the MLME queue copies the frame.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"

#define HLK_FEATURE_NLO 0x100u     // "Hlk_feature_optional" bit 8

void RecvProcessMgntPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor,
                        PUCHAR body, USHORT length, USHORT bodyLength, PRX_SIGNAL_INFO signal);
void RecvProcessControlPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor,
                           USHORT length);
// Notes that the joined network was heard (the beacon-timeout measure).
void RecvUpdateLastRxBeaconTimeSamp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header,
                                    PRX_DESCRIPTOR descriptor);
