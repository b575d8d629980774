// The channel a Wi-Fi Direct group runs on: chosen from a peer's channel
// list (P2pAutoBandUpdateGroupChannel), kept or moved within its band
// (P2pCheckAndUpdateGroupChannel), and a peer's list checked against the
// adapter's own channels (P2pChannelListSupported).
//
// A channel list is up to P2P_GROUP_CHANNEL_LIST_MAX channel bytes; a 0
// byte ends it.  The chosen channel goes to the port's GroupChannel.  Only
// channels of the adapter's regulatory channel list are ever chosen.
//
// Runs in the MLME thread and in WDI request threads; no lock of its own.
#pragma once

#include "Common/KqBase.h"

#define P2P_GROUP_CHANNEL_LIST_MAX 59u
// The preferred 5 GHz group channel and the 2.4 GHz fallback.
#define P2P_GROUP_CHANNEL_PREFERRED 157u
#define P2P_GROUP_CHANNEL_FALLBACK 11u

// The group channel from `channels` (`count` bytes, at most 59 read): 157
// when the list holds it or is empty; else a random non-DFS 5 GHz channel
// of the list, or, with none, 11 when listed, else a random 2.4 GHz one.
// A draw that lands on an unusable slot keeps 157 or 11.
void P2pAutoBandUpdateGroupChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* channels, ULONG count);
// Keeps the group channel when the list holds it (or is empty); else a
// random channel of the list in the group channel's band, the group channel
// unchanged when the draw finds none.
void P2pCheckAndUpdateGroupChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* channels, ULONG count);
// FALSE when the list is not empty and none of its channels is one of the
// adapter's.
BOOLEAN P2pChannelListSupported(PADAPTER_BLOCK adapter, const UCHAR* channels, ULONG count);
