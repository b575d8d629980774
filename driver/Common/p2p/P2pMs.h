// The host-driven Wi-Fi Direct of the device port: its enable and
// tear-down, the discovery of a host discover request (its budget, its end
// and the devices reported to the host), the host-driven time-outs of the
// device tick and the send buffers of the host's exchanges.
//
// Runs on the P2P command thread (tick), the MLME thread (frames heard while
// discovering) and in WDI request threads (enable, discover, abort, reset);
// takes no lock of its own (see P2pTables.h).
#pragma once

#include "Common/KqBase.h"
#include "Common/p2p/P2pTables.h"

#define KQ_TAG_P2P_MS_BUFFER KQ_POOL_TAG('Q', 'K', '8', '2')

// The defaults of a port the host makes a Wi-Fi Direct device (and again
// after its tear-down); a PORT_TYPE 3 port becomes the device port.
void P2pMsEnable(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Tear-down of a Wi-Fi Direct port (types 3, 4 and 5; others unchanged).
void P2pMsDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The dot11 reset of a Wi-Fi Direct port: a discovery under way ends
// (its task completed), then the port is torn down and enabled again.
void P2pMsInfoResetRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The listen and operating channels of the device port (others: traced):
// the connected station's channel as the operating channel; else the
// configured listen channel ("WfdListenChannel", 8 when 0), or with bit 31
// of "Win8WfdWfaControl" its bits 0-3 as the listen and bits 4-11 as the
// operating channel.
void P2PMSSyncListenChannelToPortChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// `port` back to the configured listen channel, at 20 MHz, while the
// device discovers and no station or client link, group or access point
// needs a channel of its own.
void P2pMsDefaultListenChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The host-driven time-outs and the discovery-record ageing of the device
// port, once a tick on NDIS 6.30 and later.
void P2pMsTimeoutAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// A discover task of the host.  The WDI discover request calls
// P2pMsStartDiscovery once its scan has been requested, with the discovery
// countdown it computed from the host's discovery time (ms, at least one
// tick is spent): the adapter's discover-running byte is set and the budget
// counts down with the device tick.  The discovery ends, and the host's task
// completes through P2pMsIndicateDiscoverComplete, when the budget is spent
// (the tick ends the scan or the listen phase first), when the scan-done
// path calls it, or through P2pMsStopDiscovery (a host abort, a dot11 reset,
// a close): nothing is left running.  STATUS_INVALID_PARAMETER without an
// adapter or Wi-Fi Direct block, STATUS_INVALID_DEVICE_STATE when `port`
// is not the device port.
KQ_NODISCARD NDIS_STATUS P2pMsStartDiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG budgetMs);
// A pass of the discover task's scan has ended on `port`: TRUE when the
// budget leaves room for another, whose channels it has set (the social
// channels after the first pass, as a device in find searches; every
// channel again for a scan-only discovery): the caller starts it and
// indicates nothing yet.
BOOLEAN P2pMsDiscoveryNextPass(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// TRUE when the scan `port` starts now is a discovery that finds (the
// device port searching, discovery mode 1 to 3, and the host asked for the
// find phase: its discover type is not scan-only nor a scan of the social
// channels): it searches in chunks and listens between them.
BOOLEAN P2pDiscoveryFinds(const PORT_BLOCK* port);
// The host aborts its discovery: no further pass starts.
void P2pMsFinishDiscovery(PADAPTER_BLOCK adapter);
// TRUE from the host's abort of a running discovery to its end: no chunk or
// listen phase starts any more.
BOOLEAN P2pMsDiscoveryAborted(const ADAPTER_BLOCK* adapter);
// Ends a running discovery now and completes the host's task; nothing when
// none runs.
void P2pMsStopDiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
BOOLEAN P2pMsIsDiscoveryRunning(const ADAPTER_BLOCK* adapter);
// The end of a discovery: clears the scanning and host-scan flags; when a
// discovery runs, reports every record that passes the request's filter and
// completes the host's discover task.
void P2pMsIndicateDiscoverComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Reports to the host, once, the discovery record of `deviceAddress` heard
// during a discovery (when it passes the request's filter).
void P2pMsIndicateWfdDeviceDiscoveryList(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* deviceAddress);
// The device filter and device-type filter of the port's discover request
// applied to one record: FALSE when the port's filter flags are 0 or above 7.
BOOLEAN P2pMsDiscoEntryFilterMatch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_DISCO_ENTRY* entry);
// The filters themselves: with `useDeviceFilter` TRUE whether one of the
// port's device-filter entries names the record; the requested device
// types, with `useTypes`, must match its primary or a secondary type.
// FALSE for a missing port or one not in use.
BOOLEAN P2pMsDeviceAddrAndTypeMatch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, BOOLEAN useDeviceFilter,
                                    BOOLEAN useTypes, const P2P_DISCO_ENTRY* entry);

// Returns the device to its listen channel after an exchange took it to
// `channel` (filled by the group owner work: traced only until then).
void P2pMsRestoreChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR channel);

// A copy of `length` bytes of `source` in a new buffer (pool tag "QK82"),
// or NULL in *buffer when the allocation fails.
void P2pMsAllocateBuffer(PADAPTER_BLOCK adapter, const UCHAR* source, ULONG length, PUCHAR* buffer);
// Frees a held buffer; both the pointer and the length are cleared.
void P2pMsFreeBuffer(PUCHAR* buffer, PULONG length);
