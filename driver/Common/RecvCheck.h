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
