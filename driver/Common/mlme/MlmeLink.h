// Link up and link down of a station port (or a Wi-Fi Direct client port).
//
// MlmeCntLinkUp turns a finished association into a working link: the join
// record goes into the port and the adapter's active BSS record, the
// bandwidth and central channel are fixed, the access point's MAC entry is
// completed, the firmware gets the BSS information and the station record,
// protection, EDCA, rates and block-ack sessions are set, and the link is
// indicated.  MlmeCntLinkDown undoes it: keys, the firmware station record,
// the access point's entry and (after a link loss) its BSS entries go, the
// join and active records are cleared and the link state reset.  Both also
// run the 20/40 coexistence steps of the link (the channels' recording flag
// and the overlapping-BSS table).
//
// They run on their caller's thread: the MLME thread for the machines, the
// control-command thread for the host disconnect, the radio-off, the reset
// and the beacon loss.  (MlmeCntLinkDown is declared with the control
// commands, platform/ndiscommon/NdisCommonControl.h.)
#pragma once

#include "Common/KqBase.h"

#define LINK_KIND_INFRA 1u

void MlmeCntLinkUp(PPORT_BLOCK port, ULONG linkKind);
// Index 0 and 1: the first and second client-role port of the Wi-Fi Direct
// context; NULL for any other index or without the context.
PPORT_BLOCK MlmeSyncGetP2pRolePort(PADAPTER_BLOCK adapter, ULONG index);
