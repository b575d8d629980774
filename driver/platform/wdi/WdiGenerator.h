// WDI indication generators: each fills the WDI record of its indication
// from driver state, turns it into TLVs with the platform's generator and
// hands them to WdiEventIndicateStatus.  Generators run in their caller's
// context, up to DISPATCH_LEVEL; a generate failure indicates nothing.
// (The BSS-entry generator lives with the scan code, the capability
// generator with the capabilities.)
#pragma once

#include "Common/KqBase.h"

// NDIS_STATUS_WDI_INDICATION_RADIO_STATUS with the adapter's hardware and
// software radio states, unsolicited: with the pending task's header when a
// task is pending (on the port it names), else a header holding
// `portNumber`.
void WdiGeneratorRadioStatus(PADAPTER_BLOCK adapter, ULONG portNumber);
// NDIS_STATUS_WDI_INDICATION_TKIP_MIC_FAILURE, unsolicited, for
// `portNumber`: the flag byte, the 32-bit key index and the peer address.
void WdiGeneratorTKIPMICFailure(PADAPTER_BLOCK adapter, ULONG portNumber, UCHAR flag, ULONG keyIndex,
                                const UCHAR* address);
