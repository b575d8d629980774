// Firmware command builders.  Payloads are zero-filled on the stack (or in a
// "QK74" buffer for the large ones) and written at the firmware's offsets.
#include "Common/KqBase.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwEvent.h"
#include "Common/FwNeighbours.h"
#include "Common/RegDomain.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/PhyCfg.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Builds the payloads of firmware commands and queues them through KqCmdSendSetQueryRequest. The
// usual path checks the arguments, finds the port that will carry the command, fills a fixed-size
// byte block with little-endian values and hands it to SendSet or SendQuery; larger blocks are
// allocated and released again once the send returns. Most builders hold no state of their own,
// but the channel-privilege command works on the adapter's shared grant record, and the activate
// command updates the port after a successful send. Both scan forms share one preparation step,
// and the BSS information command embeds the same radio-resource block that is also sent alone.
#define KQ_TAG_FW_LARGE_PAYLOAD KQ_POOL_TAG('Q', 'K', '7', '4')

// Stores the low byte first, whatever the alignment of the offset: 260 (0x0104) becomes 04 01. The
// caller must make sure that off + 1 lies inside the buffer.
static void Put16(UCHAR* p, ULONG off, USHORT v) {
    p[off] = (UCHAR)v;
    p[off + 1] = (UCHAR)(v >> 8);
}
// Little-endian like Put16 and equally free of alignment needs, which matters because some fields
// start at odd places, such as the u32 at offset 2 of the BSS-created command. 0x11223344 is
// stored as 44 33 22 11.
static void Put32(UCHAR* p, ULONG off, ULONG v) {
    for (ULONG i = 0; i < 4; i++) {
        p[off + i] = (UCHAR)(v >> (8 * i));
    }
}

// Sends a plain set command: extended command id 0, and no completion routine, context or
// argument. Commands that need an extended id or a completion routine call
// KqCmdSendSetQueryRequest directly instead. rspType decides whether the command is one that waits
// for a response.
static NTSTATUS SendSet(PPORT_BLOCK port, UCHAR cmdId, UCHAR rspType, const VOID* payload, USHORT length) {
    return KqCmdSendSetQueryRequest(port, cmdId, EXT_CID, 0, FW_CMD_SET, rspType, payload, length, NULL, 0, 0);
}
// Same as SendSet except that the command is marked as a query. The set/query mark and the
// response type are independent: the firmware log command is a query sent with a set response
// type.
static NTSTATUS SendQuery(PPORT_BLOCK port, UCHAR cmdId, UCHAR rspType, const VOID* payload, USHORT length) {
    return KqCmdSendSetQueryRequest(port, cmdId, EXT_CID, 0, FW_CMD_QUERY, rspType, payload, length, NULL, 0, 0);
}
// Gives NULL for a NULL adapter, so builders that do not check the adapter themselves pass a NULL
// port on to the send routine. A result of NULL is also possible when the first port slot is
// empty.
static PPORT_BLOCK Port0(PADAPTER_BLOCK adapter) { return (adapter != NULL) ? adapter->Ports[0] : NULL; }

// The port's peer entry for its role (a station port's access point).
static PMAC_TABLE_ENTRY RoleEntry(PPORT_BLOCK port) { return MlmeSyncMacTabMatchedPortRole(port); }

NTSTATUS KqCmdSendNicPowerCtrl(PADAPTER_BLOCK adapter, UCHAR value) {
    UCHAR p[4] = {value, 0, 0, 0};
    return SendSet(Port0(adapter), CMD_ID_NIC_POWER_CTRL, INIT_CMD_SET, p, sizeof(p));
}

NTSTATUS KqCmdSetPowerCtrl(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR mode) {
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR bss = cnmGetPortBssIndex(adapter, port);
    // Indexes 0 to 4 are accepted here; anything higher is treated as a port without a usable BSS
    // and no command is sent.
    if (bss > 4) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR p[4] = {bss, mode, 0, 0};
    return SendSet(port, CMD_ID_POWER_SAVE_MODE, INIT_CMD_SET, p, sizeof(p));
}

// Key command: 0 add, 1-2 pairwise, 4 address, 10 BSS, 11 cipher, 12 key index,
// 13 length, 14 WLAN index, 16 key (TKIP: MIC keys at 32 and 40).
NTSTATUS KqCmdSetAddRemoveKey(PADAPTER_BLOCK adapter, const FW_KEY_CMD* key) {
    // The length check comes first because the non-TKIP path copies KeyLength bytes out of
    // key->Key without clamping.
    if (adapter == NULL || key == NULL || key->KeyLength > sizeof(key->Key)) {
        return STATUS_UNSUCCESSFUL;
    }
    PPORT_BLOCK port = cnmGetBssSlotPort(adapter, key->BssIndex);
    if (port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR p[64];
    MemoryZero(p, sizeof(p));
    p[0] = key->Add ? 1 : 0;
    p[1] = p[2] = key->Pairwise ? 1 : 0;
    MemoryCopy(p + 4, key->Address, 6);
    p[10] = key->BssIndex;
    UCHAR cipher = 0;
    // Translates the driver's cipher code to the firmware's number; the two differ, for example
    // code 2 becomes 5 and code 3 becomes 2. Codes not listed, 5 among them, become 0, and then
    // neither a length nor key bytes are written.
    switch (key->CipherCode) {
    case 1: cipher = 1; break;
    case 2: cipher = 5; break;
    case 3: cipher = 2; break;
    case 4: cipher = 4; break;
    case 6: cipher = 6; break;
    default: cipher = 0; break;
    }
    p[11] = cipher;
    p[12] = key->KeyIndex;
    p[14] = key->WlanIndex;
    if (cipher != 0) {
        // The test is on the driver's code 3, not on the translated value 2. The payload always
        // places the MIC keys at 32 and 40, so the temporal key may fill at most the 16 bytes from
        // 16 to 31.
        if (key->CipherCode == 3) {
            ULONG keyLength = (key->KeyLength > 16) ? 16 : key->KeyLength;   // MIC keys follow at 32
            // The length counts the two 8-byte MIC keys as well. A KeyLength of 32 is cut to 16
            // and reported as 16 + 16 = 32.
            p[13] = (UCHAR)(keyLength + 16);
            MemoryCopy(p + 16, key->Key, keyLength);
            MemoryCopy(p + 32, key->TxMic, 8);
            MemoryCopy(p + 40, key->RxMic, 8);
        } else {
            p[13] = key->KeyLength;
            MemoryCopy(p + 16, key->Key, key->KeyLength);
        }
    }
    // Only adding a pairwise key calls ClearRxFrag and waits for the firmware's response; group
    // keys and removals are sent without either. The fragment call comes before the send, so it
    // has run by the time the new key can take effect.
    BOOLEAN addPairwise = key->Add && key->Pairwise;
    if (addPairwise) {
        ClearRxFrag(adapter, 1, 0);
    }
    NTSTATUS status = SendSet(port, CMD_ID_ADD_REMOVE_KEY, addPairwise ? INIT_CMD_SET_AND_WAIT_RSP : INIT_CMD_SET,
                              p, sizeof(p));
    MemoryZero(p, sizeof(p));   // key material does not outlive the call
    return status;
}

NTSTATUS KqCmdSetDefaultKeyId(PADAPTER_BLOCK adapter, const FW_KEY_CMD* key) {
    if (adapter == NULL || key == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PPORT_BLOCK port = cnmGetBssSlotPort(adapter, key->BssIndex);
    if (port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The last byte is a constant 1. As with the add and remove command, the port is looked up
    // from the key's BSS index, not passed in by the caller.
    UCHAR p[4] = {key->BssIndex, key->KeyIndex, key->WlanIndex, 1};
    return SendSet(port, CMD_ID_DEFAULT_KEY_ID, INIT_CMD_SET, p, sizeof(p));
}

// Sends the receive filter in a 68-byte payload of which only the first four bytes are used. When
// storedFilter is given, it receives the value that is actually sent, which can differ from the
// one passed in.
NTSTATUS KqCmdSetCurrentPacketFilter(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG filter, PULONG storedFilter) {
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The two bits are added whatever the caller asked for, so a filter of 0x01 goes out as 0x0B
    // and a filter of 0 as 0x0A. The stored copy is written before the send and does not depend on
    // its result.
    ULONG value = filter | 0x02u | 0x08u;   // multicast and broadcast always
    if (storedFilter != NULL) {
        *storedFilter = value;
    }
    UCHAR p[68];
    MemoryZero(p, sizeof(p));
    Put32(p, 0, value);
    return SendSet(port, CMD_ID_SET_RX_FILTER, INIT_CMD_NA, p, sizeof(p));
}

// Removes station records, either one by its index or, with removeAll set, in the manner used by
// the deactivation path. A BSS index without a port does not stop the command: it is then carried
// by the first port, while the payload still names the requested BSS.
NTSTATUS KqCmdSendStaRecRemove(PADAPTER_BLOCK adapter, UCHAR removeAll, UCHAR staRecIndex, UCHAR bssIndex) {
    if (adapter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PPORT_BLOCK port = cnmGetBssSlotPort(adapter, bssIndex);
    if (port == NULL) {
        port = Port0(adapter);
    }
    // Called for every removal, before the command goes out, just as on the add-pairwise-key path.
    ClearRxFrag(adapter, 1, 0);
    UCHAR p[4] = {removeAll, staRecIndex, bssIndex, 0};
    return SendSet(port, CMD_ID_REMOVE_STA_RECORD, INIT_CMD_SET, p, sizeof(p));
}

NTSTATUS KqCmdPmIndicateBssCreated(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR p[8];
    MemoryZero(p, sizeof(p));
    p[0] = cnmGetPortBssIndex(adapter, port);
    p[1] = 0;   // the port byte: no setting of ours feeds it yet
    // The u32 sits at offset 2, directly after the two single bytes, so it covers bytes 2 to 5 and
    // is not aligned. The last two bytes of the payload remain zero.
    Put32(p, 2, 100);
    return SendSet(port, CMD_ID_INDICATE_PM_BSS_CREATED, INIT_CMD_NA, p, sizeof(p));
}

NTSTATUS KqCmdPmIndicateBssAbort(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR p[4] = {cnmGetPortBssIndex(adapter, port), 0, 0, 0};
    return SendSet(port, CMD_ID_INDICATE_PM_BSS_ABORT, INIT_CMD_NA, p, sizeof(p));
}

NTSTATUS KqCmdSetWmmPsTestParms(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR p[4] = {cnmGetPortBssIndex(adapter, port), 1, 0, 0};
    return SendSet(port, CMD_ID_SET_WMM_PS_TEST_PARMS, INIT_CMD_SET, p, sizeof(p));
}

// Beacon: 0 caller's byte, 1 BSS, 2 u16 beacon interval (TU, the port's),
// 4 u16 value, 6 u16 length, 8 template (<= 600).  The template holds the
// elements only: the firmware writes the fixed fields, the interval from here.
NTSTATUS KqCmdUpdateBeacon(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* beaconTemplate, ULONG length,
                           USHORT value, UCHAR byte0) {
    // A NULL template is accepted only together with length 0, which sends a beacon command with
    // an empty template area. The upper bound on length protects the fixed stack buffer and also
    // makes the later cast to USHORT harmless.
    if (adapter == NULL || port == NULL || (beaconTemplate == NULL && length != 0) ||
        length > FW_BEACON_TEMPLATE_MAX) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR p[8 + FW_BEACON_TEMPLATE_MAX];
    MemoryZero(p, sizeof(p));
    p[0] = byte0;
    p[1] = cnmGetPortBssIndex(adapter, port);
    // The group-owner interval wins when it is set; zero there means the port falls back to its
    // access-point interval. An interval of 100 is stored as 64 00.
    Put16(p, 2, port->Go.BeaconInterval != 0 ? port->Go.BeaconInterval : port->Ap.BeaconInterval);
    Put16(p, 4, value);
    Put16(p, 6, (USHORT)length);
    MemoryCopy(p + 8, beaconTemplate, length);
    // The whole buffer is sent whatever the template length; the firmware learns the used part
    // from the length at offset 6, and the remainder is zero.
    return SendSet(port, CMD_ID_UPDATE_BEACON_CONTENT, INIT_CMD_SET, p, sizeof(p));
}

NTSTATUS KqCmdSendAbortScan(PADAPTER_BLOCK adapter) {
    // With no scan running there is nothing to cancel, and the call fails without sending
    // anything.
    if (adapter == NULL || !AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
        return STATUS_UNSUCCESSFUL;
    }
    // The wait runs before the scan port and the token are read, so both describe the scan as it
    // stands after the wait. The token in byte 0 tells the firmware which scan is meant.
    MultiChannelWaitBeforeScanCancel(adapter);
    PPORT_BLOCK port = MlmeGetScanPort(adapter);
    if (port == NULL) {
        port = Port0(adapter);
    }
    UCHAR p[4] = {MlmeGetRunningScanToken(adapter), 0, 0, 0};
    return SendSet(port, CMD_ID_SCAN_CANCEL, INIT_CMD_NA, p, sizeof(p));
}

// Channel privilege: 0 BSS, 1 token, 2 action, 3 channel, 4 secondary offset,
// 5 band, 6-8 VHT width and segments, 9 kind, 10 u16 4, 12 u32 max interval.
static void FillChPrivilege(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR* p, UCHAR bss, UCHAR token,
                            UCHAR action, UCHAR channel, UCHAR kind) {
    MemoryZero(p, 24);
    const MAC_TABLE_ENTRY* entry = RoleEntry(port);
    p[0] = bss;
    p[1] = token;
    p[2] = action;
    p[3] = channel;
    // Band code 1 stands for channels 1 to 14 and 2 for everything above, so channel 36 gives 2.
    // Other builders here use the same coding.
    p[5] = (channel <= 14) ? 1 : 2;
    // Without a peer entry, the secondary offset and the VHT fields stay zero from the clearing
    // above.
    if (entry != NULL) {
        p[4] = (UCHAR)(entry->Assoc.HtOperation[1] & 3u);   // secondary-channel offset
        p[6] = entry->Assoc.VhtOperation.ChannelWidth;
        p[7] = entry->Assoc.VhtOperation.Centre0;
        p[8] = entry->Assoc.VhtOperation.Centre1;
    }
    p[9] = kind;
    Put16(p, 10, 4);
    // A P2P client port gets a maximum interval of 4000 when the first port is connected as a
    // station at the same time. In every other case the field is 0.
    PPORT_BLOCK port0 = Port0(adapter);
    BOOLEAN port0Connected = port0 != NULL && (PortFlagsWhole(port0) & PORT_FLAG_STA_CONNECTED) != 0;
    BOOLEAN p2pClientWhileConnected = port->PortType == PORT_TYPE_P2P_CLIENT && port0Connected;
    Put32(p, 12, p2pClientWhileConnected ? 4000u : 0u);
}

// Action 0 requests a channel and action 1 releases it. A request made while a grant is held first
// releases that grant, so one call can send two commands. Other actions only withdraw a pending
// request. The routine, context and argument are attached to the request, not to the release, and
// a release with no grant held succeeds without sending.
NTSTATUS KqCmdChPrivilage(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR channel, UCHAR action, UCHAR requestKind,
                          ULONG interval, PFW_CMD_COMPLETION_ROUTINE routine, ULONG64 context, ULONG argument) {
    KQ_UNUSED(interval);   // the request carries no interval of the caller's
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    FW_CHANNEL_GRANT* g = &adapter->FwEvent.Grant;
    UCHAR p[24];
    NTSTATUS status = STATUS_SUCCESS;
    // The release is built from the grant record, not from the caller's arguments: its BSS, its
    // release channel and the port that owns that BSS. The caller's port is used only when that
    // BSS no longer has one.
    if (g->GrantFlag.Load() == 1 && (action == 0 || action == 1)) {
        UCHAR token = KqGetCmdSeqNum(adapter, 1, 0);
        PPORT_BLOCK holder = cnmGetBssSlotPort(adapter, g->BssIndex);
        FillChPrivilege(adapter, holder != NULL ? holder : port, p, g->BssIndex, token, 1, g->ReleaseChannel, 0);
        status = SendSet(holder != NULL ? holder : port, CMD_ID_CH_PRIVILEGE, INIT_CMD_SET, p, sizeof(p));
        // The grant is given up locally whether or not the release command could be sent. For
        // action 0 the release status is also replaced by the status of the new request below.
        g->GrantFlag.Store(0);
        g->BssIndex = 0;
        // The end of a stay takes the radio back where it was.
        if (g->Away.Load() != 0) {
            // The flag is cleared before the channel is changed, so the return to the home channel
            // happens once per stay.
            g->Away.Store(0);
            MlmeSetCurrentChannel(adapter, g->HomeChannel.Load());
        }
    }
    // A release also withdraws any request still waiting for its grant.  The
    // grant event reads the token on the event path: written whole.
    g->RequestedToken.Store(0);
    if (action == 0) {
        UCHAR token = KqGetCmdSeqNum(adapter, 1, 1);
        g->RequestedKind = requestKind;
        // The token is stored before the command is sent, because the grant event may arrive
        // before the send returns and is matched against it. The kind is set first, so it is in
        // place once the token becomes visible.
        g->RequestedToken.Store(token);
        g->CurrentToken = token;
        FillChPrivilege(adapter, port, p, cnmGetPortBssIndex(adapter, port), token, 0, channel, requestKind);
        status = KqCmdSendSetQueryRequest(port, CMD_ID_CH_PRIVILEGE, EXT_CID, 0, FW_CMD_SET,
                                          INIT_CMD_SET_AND_WAIT_RSP, p, sizeof(p), routine, context, argument);
        // A failed request must not leave its token behind, or a later event could be taken for
        // its grant. CurrentToken keeps the value.
        if (!NT_SUCCESS(status)) {
            g->RequestedToken.Store(0);
        }
    }
    return status;
}

// WMM: four 10-byte records {CWmin, CWmax, TXOP, AIFSN, 0, ACM}, 40 BSS, 41 WMM.
NTSTATUS KqCmdSetEdcaParms(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const FW_EDCA_PARAMS* edca) {
    if (adapter == NULL || port == NULL || edca == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR p[44];
    MemoryZero(p, sizeof(p));
    // The registry value is a lower limit for the TXOP of record 0 alone; the other three records
    // take the caller's TXOP unchanged.
    ULONG txopLimit = KqRegTxopLimit(adapter);
    for (ULONG ac = 0; ac < 4; ac++) {
        UCHAR* r = p + 10 * ac;
        // The exponent is held to 15 so that the contention window fits the 16-bit field: the
        // largest value is (1 << 15) - 1 = 32767. An exponent of 4 gives 15 and one of 10 gives
        // 1023.
        UCHAR ecwMin = (edca->EcwMin[ac] > 15) ? 15 : edca->EcwMin[ac];
        UCHAR ecwMax = (edca->EcwMax[ac] > 15) ? 15 : edca->EcwMax[ac];
        USHORT txop = edca->Txop[ac];
        if (ac == 0 && txop < txopLimit) {
            txop = (USHORT)txopLimit;
        }
        Put16(r, 0, (USHORT)((1u << ecwMin) - 1u));
        Put16(r, 2, (USHORT)((1u << ecwMax) - 1u));
        Put16(r, 4, txop);
        Put16(r, 6, edca->Aifsn[ac]);
        r[8] = 0;
        r[9] = edca->Acm[ac];
    }
    p[40] = cnmGetPortBssIndex(adapter, port);
    p[41] = edca->UseWmm ? 1 : 0;
    return SendSet(port, CMD_ID_UPDATE_WMM_PARMS, INIT_CMD_SET, p, sizeof(p));
}

// Starts or stops the scheduled scan that KqCmdConfigNLO describes. Both are refused unless bit
// 0x100 of the optional-feature setting is on.
NTSTATUS KqCmdEnableNLO(PADAPTER_BLOCK adapter, PPORT_BLOCK port, FW_NLO_REQUEST* nlo, UCHAR stop) {
    if (adapter == NULL || port == NULL || nlo == NULL || (KqRegHlkFeatureOptional(adapter) & 0x100u) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // The two values run in opposite directions: stopping sets Running to 0 and sends 1, starting
    // sets Running to 1 and sends 0. Running is set before the send and does not reflect its
    // result.
    nlo->Running = stop ? 0 : 1;
    UCHAR p[4] = {(UCHAR)(stop ? 1 : 0), 0, 0, 0};
    return SendSet(port, CMD_ID_SET_SCAN_SCHED_ENABLE, INIT_CMD_NA, p, sizeof(p));
}

// Schedule: 0 = 2, 1 token, 2 = 1, 3/4 count, 8 short SSID list (<= 5),
// 372 120-byte network records, 2288 channel type, 2289 count, 2292 channels,
// 2504 BSS, 2505 iterations, 2508/2510 periods.
NTSTATUS KqCmdConfigNLO(PADAPTER_BLOCK adapter, PPORT_BLOCK port, FW_NLO_REQUEST* nlo) {
    if (adapter == NULL || port == NULL || nlo == NULL || (KqRegHlkFeatureOptional(adapter) & 0x100u) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR* p = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &p, FW_NLO_PAYLOAD_SIZE, KQ_TAG_FW_LARGE_PAYLOAD))) {
        return STATUS_UNSUCCESSFUL;
    }
    MemoryZero(p, FW_NLO_PAYLOAD_SIZE);
    // Fifteen records fill 372..2172; a sixteenth would run into the channel
    // list and later ones past the payload, so the rest are left out.
    ULONG count = nlo->NetworkCount;
    if (count > FW_NLO_MAX_NETWORKS) {
        DBG_WARN(DBG_COMP_FWCMD, "schedule takes %u of %u networks", FW_NLO_MAX_NETWORKS, (unsigned)count);
        count = FW_NLO_MAX_NETWORKS;
    }
    nlo->ScanToken = MlmeCntlGetNextScanToken(adapter);
    p[0] = 2;
    p[1] = nlo->ScanToken;
    p[2] = 1;
    p[3] = (UCHAR)count;
    p[4] = (UCHAR)count;
    for (ULONG n = 0; n < count; n++) {
        const FW_NLO_NETWORK* net = &nlo->Networks[n];
        UCHAR ssidLength = (net->SsidLength > 32) ? 32 : net->SsidLength;
        // The short list has room for five entries of 36 bytes, from 8 to 187. With more networks
        // it stays empty altogether instead of holding the first five; the full records from 372
        // are written in both cases.
        if (count <= 5) {
            Put32(p, 8 + 36 * n, ssidLength);
            MemoryCopy(p + 12 + 36 * n, net->Ssid, ssidLength);
        }
        UCHAR* rec = p + 372 + 120 * n;
        MemoryCopy(rec, net->Ssid, ssidLength);
        rec[32] = ssidLength;
        // The two arrays of a record start at 36 and 76, so the first has 40 bytes, or ten u32
        // values, before it would reach the second.
        UCHAR pairs = (net->PairCount > FW_NLO_MAX_PAIRS) ? FW_NLO_MAX_PAIRS : net->PairCount;
        rec[33] = pairs;
        rec[34] = net->Extra;
        for (ULONG i = 0; i < pairs; i++) {
            // The pairs are split into two arrays and the second member comes first in the record:
            // PairSecond from 36, PairFirst from 76.
            Put32(rec, 36 + 4 * i, net->PairSecond[i]);
            Put32(rec, 76 + 4 * i, net->PairFirst[i]);
        }
        // The channel list holds the last network's channels.
        UCHAR taken = 0;
        // Cleared for each network, because a shorter list would otherwise leave entries of the
        // previous network behind it.
        MemoryZero(p + 2292, 2 * FW_NLO_MAX_CHANNELS);
        UCHAR channels = (net->ChannelCount > FW_NLO_MAX_CHANNELS) ? FW_NLO_MAX_CHANNELS : net->ChannelCount;
        for (ULONG i = 0; i < channels; i++) {
            UCHAR ch = net->Channels[i];
            // Channel 0 marks an empty entry and is skipped. Since taken counts only the stored
            // ones, the list has no gaps: 1, 0, 36 is written as {1, 1}, {2, 36} with a count of
            // 2.
            if (ch == 0) {
                continue;
            }
            p[2292 + 2 * taken] = (ch <= 14) ? 1 : 2;
            p[2293 + 2 * taken] = ch;
            taken++;
        }
        // Channel type 4 goes with a non-empty list; with no channels both the type and the count
        // are 0.
        p[2288] = taken ? 4 : 0;
        p[2289] = taken;
    }
    p[2504] = cnmGetPortBssIndex(adapter, port);
    // Bit 0x200 of the same setting selects the fast-scan values of the registry in place of the
    // request's iteration count and first period. The second period comes from the request either
    // way.
    BOOLEAN fast = (KqRegHlkFeatureOptional(adapter) & 0x200u) != 0;
    p[2505] = fast ? (UCHAR)KqRegNloFastScanItr(adapter) : nlo->ByteValue;
    Put16(p, 2508, fast ? (USHORT)KqRegNloFastScanPeriod(adapter) : nlo->Value1);
    Put16(p, 2510, nlo->Value2);
    NTSTATUS status = SendSet(port, CMD_ID_SET_SCAN_SCHED_REQ, INIT_CMD_NA, p, FW_NLO_PAYLOAD_SIZE);
    FreeMemoryWithMetaData(p, FW_NLO_PAYLOAD_SIZE);
    return status;
}

NTSTATUS KqCmdQueryLinkQuality(PADAPTER_BLOCK adapter) {
    return SendSet(Port0(adapter), CMD_ID_GET_LINK_QUALITY, INIT_CMD_SET, NULL, 0);
}

// Station statistics: 0 station record, 4 peer address, 10 the caller's byte.
NTSTATUS KqCmdGetStaInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR byte10) {
    const MAC_TABLE_ENTRY* entry = (adapter != NULL && port != NULL) ? RoleEntry(port) : NULL;
    if (entry == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR p[28];
    MemoryZero(p, sizeof(p));
    p[0] = entry->StaRecIndex;
    MemoryCopy(p + 4, entry->Address, 6);
    p[10] = byte10;
    return SendSet(port, CMD_ID_GET_STA_STATISTICS, INIT_CMD_SET_AND_WAIT_RSP, p, sizeof(p));
}

NTSTATUS KqCmdResetPdma(PADAPTER_BLOCK adapter) {
    return SendSet(Port0(adapter), CMD_ID_RESET_PDMA, INIT_CMD_NA, NULL, 0);
}

// The payload is 264 bytes with the id at 0 and the value at 4. The id also decides the form of
// the command: 0xB0100000 is sent as a query that waits for its response, every other id as a
// plain set.
NTSTATUS KqCmdSwDbgCtrl(PADAPTER_BLOCK adapter, ULONG id, ULONG value) {
    UCHAR p[264];
    MemoryZero(p, sizeof(p));
    Put32(p, 0, id);
    Put32(p, 4, value);
    if (id == 0xB0100000u) {
        return SendQuery(Port0(adapter), CMD_ID_SW_DBG_CTRL, INIT_CMD_QUERY_AND_WAIT_RSP, p, sizeof(p));
    }
    return SendSet(Port0(adapter), CMD_ID_SW_DBG_CTRL, INIT_CMD_SET, p, sizeof(p));
}

NTSTATUS KqCmdSetFWLog(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Leaving the log in the firmware counts as success, so callers need not check the setting
    // first.
    if (adapter->FwToHost != 1) {
        return STATUS_SUCCESS;   // the firmware log stays in the firmware
    }
    UCHAR p[4] = {2, 0, 0, 0};
    return SendQuery(Port0(adapter), CMD_ID_FW_LOG_2_HOST, INIT_CMD_SET, p, sizeof(p));
}

NTSTATUS KqCmdSetChipConfig(PADAPTER_BLOCK adapter, const UCHAR* block328) {
    if (adapter == NULL || block328 == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The block is passed on unchanged, and exactly 328 bytes are read from it; the caller must
    // supply that many.
    return SendSet(Port0(adapter), CMD_ID_CHIP_CONFIG, INIT_CMD_SET, block328, 328);
}

// Uses the caller's own buffer as the payload, which must hold 160 bytes. Only the record index at
// 0 to 3 and byte 140 are written here; the remaining bytes go out as the caller left them.
NTSTATUS KqCmdGetHwWlanInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR* buffer160) {
    const MAC_TABLE_ENTRY* entry = (adapter != NULL && port != NULL) ? RoleEntry(port) : NULL;
    if (entry == NULL || buffer160 == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    Put32(buffer160, 0, entry->StaRecIndex);
    buffer160[140] = 0;
    return SendQuery(port, CMD_ID_WLAN_INFO, INIT_CMD_QUERY_AND_WAIT_RSP, buffer160, 160);
}

NTSTATUS KqCmdGetMIBInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The request names no BSS or station in its payload; all 236 bytes are zero.
    UCHAR p[236];
    MemoryZero(p, sizeof(p));
    return SendSet(port, CMD_ID_MIB_INFO, INIT_CMD_SET_AND_WAIT_RSP, p, sizeof(p));
}

NTSTATUS KqCmdPcieLinkStateCounterCtrl(PADAPTER_BLOCK adapter, ULONG mode) {
    UCHAR p[4];
    Put32(p, 0, mode);
    return SendSet(Port0(adapter), CMD_ID_PCIE_LINK_STATE_COUNTER_CTRL, INIT_CMD_NA, p, sizeof(p));
}

NTSTATUS KqCmdSetPcieLinkStateCtrl(PADAPTER_BLOCK adapter, ULONG value) {
    UCHAR p[4];
    Put32(p, 0, value);
    return SendSet(Port0(adapter), CMD_ID_PCIE_LINK_STATE_CTRL, INIT_CMD_NA, p, sizeof(p));
}

// Unlike most builders here, this goes through the extended-command path: the command id is a
// fixed marker and the extended id selects the sensor result.
NTSTATUS KqCmdQueryCurrentTemperature(PADAPTER_BLOCK adapter) {
    UCHAR p[4] = {0, 0, 0, 0};
    return KqCmdSendSetQueryRequest(Port0(adapter), CMD_ID_LAYER_0_EXT_MAGIC_NUM, EXT_CID,
                                    EXT_CMD_ID_GET_SENSOR_RESULT, FW_CMD_SET, INIT_CMD_NA, p, sizeof(p), NULL, 0, 0);
}

NTSTATUS KqCmdSetWowPacketFilter(PADAPTER_BLOCK adapter, const UCHAR* wowRequest176) {
    if (adapter == NULL || wowRequest176 == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Another extended command. The caller's block is sent as it stands and must be at least 176
    // bytes long.
    return KqCmdSendSetQueryRequest(Port0(adapter), CMD_ID_LAYER_0_EXT_MAGIC_NUM, EXT_CID, EXT_CMD_ID_PACKET_FILTER,
                                    FW_CMD_SET, INIT_CMD_NA, wowRequest176, 176, NULL, 0, 0);
}

NTSTATUS KqCmdSendPwrLimit(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    return KqCmdSendPwrLimitChip(adapter);
}

// Kept as a call that always fails, so callers get an error instead of a silent success for a
// switch that no command performs.
NTSTATUS KqCmdSetRadioOnOff(PADAPTER_BLOCK adapter, UCHAR on) {
    KQ_UNUSED(adapter);
    DBG_WARN(DBG_COMP_FWCMD, "no firmware command switches the radio %s", on ? "on" : "off");
    return STATUS_UNSUCCESSFUL;
}

// Scan request (1,188 bytes): 0 token, 1 BSS, 2 type, 3 SSID type, 4 SSID
// count, 5 request byte, 7 extension flag, 8 four {u32 length, 32 bytes}
// SSIDs, 0x98/0x9A/0x9C values, 0x9E channel type, 0x9F count, 0xA0 32
// {band, channel}, 0xE0 u16 element length, 0xE2 600 element bytes, 0x33A
// extension count, 0x33C test value, 0x33E channels 33 to 64.
// What both scan command forms begin with: the request (the adapter's own
// block when none is given), the port of its BSS index, a zeroed payload of
// `size` bytes and its first four bytes (token, BSS index, scan type, SSID
// type).  FALSE when any of them is missing; nothing is left allocated.
static BOOLEAN ScanCommandBegin(PADAPTER_BLOCK adapter, const FW_SCAN_REQUEST** request, ULONG size, PPORT_BLOCK* port,
                                UCHAR** payload) {
    if (*request == NULL) {
        *request = MlmeGetAdapterScanRequest(adapter);
        if (*request == NULL) {
            return FALSE;
        }
    }
    *port = cnmGetBssSlotPort(adapter, (*request)->BssIndex);
    if (*port == NULL) {
        return FALSE;
    }
    UCHAR* p = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &p, size, KQ_TAG_FW_LARGE_PAYLOAD))) {
        return FALSE;
    }
    MemoryZero(p, size);
    p[0] = (*request)->ScanToken;
    p[1] = (*request)->BssIndex;
    p[2] = (*request)->ScanType;
    p[3] = (*request)->SsidType;
    *payload = p;
    return TRUE;
}

NTSTATUS KqCmdSendScanReqMsgV2(PADAPTER_BLOCK adapter, const FW_SCAN_REQUEST* request) {
    PPORT_BLOCK port = NULL;
    UCHAR* p = NULL;
    // Passes the address of the local request pointer, so a NULL argument is replaced by the
    // adapter's own request and the code below can read it without another check.
    if (adapter == NULL || !ScanCommandBegin(adapter, &request, FW_SCAN_V2_PAYLOAD_SIZE, &port, &p)) {
        return STATUS_UNSUCCESSFUL;
    }
    // Four SSID slots of 36 bytes run from 8 to 0x97, directly before the values at 0x98. Extra
    // SSIDs are dropped and lengths above 32 are cut.
    UCHAR ssids = (request->SsidCount > FW_SCAN_MAX_SSIDS) ? FW_SCAN_MAX_SSIDS : request->SsidCount;
    p[4] = ssids;
    p[5] = request->RequestByte;
    for (ULONG i = 0; i < ssids; i++) {
        ULONG length = (request->Ssids[i].Length > 32) ? 32 : request->Ssids[i].Length;
        Put32(p, 8 + 36 * i, length);
        MemoryCopy(p + 12 + 36 * i, request->Ssids[i].Ssid, length);
    }
    Put16(p, 0x98, request->Value98);
    Put16(p, 0x9A, request->Value9A);
    Put16(p, 0x9C, request->Value9C);
    // A scan split over several commands sets CountThisCommand and moves StartIndex; when
    // CountThisCommand is zero, the total count is used. A count of 65 becomes 0 below, which is
    // different from the older form, where too many channels are cut to the limit.
    ULONG count = request->CountThisCommand ? request->CountThisCommand : request->TotalCount;
    if (count > FW_SCAN_MAX_CHANNELS) {
        count = 0;   // the firmware takes at most 64; more means "all channels"
    }
    // Never read past the request's own list from its start index.
    ULONG available = (request->StartIndex < KQ_ARRAY_SIZE(request->Channels))
                          ? (ULONG)KQ_ARRAY_SIZE(request->Channels) - request->StartIndex
                          : 0;
    if (count > available) {
        count = available;
    }
    p[0x9E] = (count == 0) ? 0 : request->ChannelType;
    p[0x9F] = (UCHAR)count;
    // Set when the second channel area is in use, together with the number of its entries at
    // 0x33A. For 40 channels the flag is 1, 0x9F holds 40 and 0x33A holds 8.
    p[7] = (count > 32) ? 1 : 0;
    for (ULONG i = 0; i < count; i++) {
        const FW_SCAN_CHANNEL* ch = &request->Channels[request->StartIndex + i];
        // The first 32 entries end at 0xDF, right before the element length, so the rest continue
        // behind the element area. Entry 31 lies at 0xDE and entry 32 at 0x33E.
        ULONG at = (i < 32) ? 0xA0 + 2 * i : 0x33E + 2 * (i - 32);
        p[at] = ch->Band;
        p[at + 1] = ch->Channel;
    }
    p[0x33A] = (count > 32) ? (UCHAR)(count - 32) : 0;
    USHORT ieLength = (request->IeLength > FW_SCAN_IE_MAX) ? (USHORT)FW_SCAN_IE_MAX : request->IeLength;
    Put16(p, 0xE0, ieLength);
    MemoryCopy(p + 0xE2, request->Ie, ieLength);
    // The test value is sent only while the adapter's switch is on; otherwise the field stays
    // zero.
    if (adapter->FwCmd.ScanTestSwitch) {
        Put16(p, 0x33C, request->Value33C);
    }
    NTSTATUS status = SendSet(port, CMD_ID_SCAN_REQ_V2, INIT_CMD_NA, p, FW_SCAN_V2_PAYLOAD_SIZE);
    FreeMemoryWithMetaData(p, FW_SCAN_V2_PAYLOAD_SIZE);
    return status;
}

// The older scan request (714 bytes).  Its first four bytes are those of
// the 1,188-byte form (token, BSS, type, SSID type); it carries at most 32
// channels and a 600-byte element area.  Where the rest lies is our own
// reading, kept apart from the fixed bytes so it can move alone: 4 channel
// type, 5 channel count, 6 32 {band, channel}, 0x70 u16 element length,
// 0x72 600 element bytes (to the end).  Every other byte stays zero.
#define FW_SCAN_V1_CHANNEL_TYPE 0x04u
#define FW_SCAN_V1_CHANNEL_COUNT 0x05u
#define FW_SCAN_V1_CHANNELS 0x06u
#define FW_SCAN_V1_IE_LENGTH 0x70u
#define FW_SCAN_V1_IE 0x72u
// These two checks tie the offsets to the sizes: the channels end at 6 + 64 = 70, before the
// length at 112, and the elements end at 114 + 600 = 714, the size of the command. Moving an
// offset must keep both true.
static_assert(FW_SCAN_V1_CHANNELS + 2 * FW_SCAN_V1_MAX_CHANNELS <= FW_SCAN_V1_IE_LENGTH, "channels before elements");
static_assert(FW_SCAN_V1_IE + FW_SCAN_IE_MAX == FW_SCAN_V1_PAYLOAD_SIZE, "the element area ends the command");

// Has the same request handling as the newer form but accepts a scan only while the host-scan flag
// is set. It carries neither the SSID list nor the three values at 0x98 to 0x9C, so those parts of
// the request are not sent.
NTSTATUS KqCmdSendScanReqMsg(PADAPTER_BLOCK adapter, const FW_SCAN_REQUEST* request) {
    if (adapter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_HOST_SCAN)) {
        DBG_WARN(DBG_COMP_FWCMD, "older scan command refused: no host scan in progress");
        return STATUS_UNSUCCESSFUL;
    }
    PPORT_BLOCK port = NULL;
    UCHAR* p = NULL;
    if (!ScanCommandBegin(adapter, &request, FW_SCAN_V1_PAYLOAD_SIZE, &port, &p)) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG count = request->CountThisCommand ? request->CountThisCommand : request->TotalCount;
    // Too many channels are cut to the first 32 from the start index, not turned into a scan of
    // all channels as in the newer form.
    if (count > FW_SCAN_V1_MAX_CHANNELS) {
        count = FW_SCAN_V1_MAX_CHANNELS;
    }
    ULONG available = (request->StartIndex < KQ_ARRAY_SIZE(request->Channels))
                          ? (ULONG)KQ_ARRAY_SIZE(request->Channels) - request->StartIndex
                          : 0;
    if (count > available) {
        count = available;
    }
    p[FW_SCAN_V1_CHANNEL_TYPE] = (count == 0) ? 0 : request->ChannelType;
    p[FW_SCAN_V1_CHANNEL_COUNT] = (UCHAR)count;
    for (ULONG i = 0; i < count; i++) {
        const FW_SCAN_CHANNEL* ch = &request->Channels[request->StartIndex + i];
        p[FW_SCAN_V1_CHANNELS + 2 * i] = ch->Band;
        p[FW_SCAN_V1_CHANNELS + 2 * i + 1] = ch->Channel;
    }
    USHORT ieLength = (request->IeLength > FW_SCAN_IE_MAX) ? (USHORT)FW_SCAN_IE_MAX : request->IeLength;
    Put16(p, FW_SCAN_V1_IE_LENGTH, ieLength);
    MemoryCopy(p + FW_SCAN_V1_IE, request->Ie, ieLength);
    NTSTATUS status = SendSet(port, CMD_ID_SCAN_REQ, INIT_CMD_NA, p, FW_SCAN_V1_PAYLOAD_SIZE);
    FreeMemoryWithMetaData(p, FW_SCAN_V1_PAYLOAD_SIZE);
    return status;
}

// ---- station record, BSS information, radio resources ----------------------------------------

// Spatial streams of the peer by its HT MCS set: 2, 1 or 0.
static UCHAR PeerHtStreams(const MAC_TABLE_ENTRY* peer) {
    // Byte 1 of the set covers MCS 8 to 15, the two-stream rates, and byte 0 covers MCS 0 to 7.
    // Rates for three or more streams are not looked at.
    return peer->HtMcsSet[1] != 0 ? 2 : (peer->HtMcsSet[0] != 0 ? 1 : 0);
}

static BOOLEAN PortUsesWmm(const PORT_BLOCK* port) { return (PortFlagsWhole(port) & PORT_FLAG_WMM) != 0; }

static USHORT Get16(const UCHAR* p, ULONG off) { return (USHORT)(p[off] | (p[off + 1] << 8)); }
// Each byte is widened to ULONG before the shift; otherwise a top byte of 0x80 or more would be
// shifted into the sign bit of an int.
static ULONG Get32(const UCHAR* p, ULONG off) {
    return (ULONG)p[off] | ((ULONG)p[off + 1] << 8) | ((ULONG)p[off + 2] << 16) | ((ULONG)p[off + 3] << 24);
}

// U-APSD access-category bits of the port (bit 0 VO, 1 VI, 2 BK, 3 BE).
static UCHAR PortUapsdBits(const PORT_BLOCK* port) {
    return (UCHAR)((port->Cfg.ApsdAcVo ? 1u : 0u) | (port->Cfg.ApsdAcVi ? 2u : 0u) | (port->Cfg.ApsdAcBk ? 4u : 0u) |
                   (port->Cfg.ApsdAcBe ? 8u : 0u));
}

// Station record (136 bytes), drawn above the builder's table of offsets:
//   0 record, 1 connection type, 2 address, 8 WLAN index word, 10 listen
//   interval, 12 BSS, 13 phy flags, 14 rates, 16 basic rates, 18 WMM,
//   19 U-APSD, 20 state code, 21/24 HT MCS, 40-49 HT capabilities, 50 port
//   byte, 51 state 3, 52/53 U-APSD bits and SP, 54 WLAN index, 55 0xFF,
//   56-67 VHT, 68 streams, 69-70 entry bytes, 72/73 SGI and STBC, 74 rate
//   class, 76/77 enables, 92/93 port and stream bytes, 96 caller's block,
//   128/129 enable values, 132 adapter setting.
NTSTATUS KqCmdSendStaRecUpdate(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, const UCHAR* block32) {
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const MAC_TABLE_ENTRY* peer = (entry != NULL) ? entry : RoleEntry(port);
    if (peer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const FW_STA_REC_ADAPTER_VALUES* ai = &adapter->FwCmd.StaRec;
    const UCHAR* htCap = peer->Assoc.HtCapability;
    UCHAR p[136];
    MemoryZero(p, sizeof(p));
    p[0] = peer->StaRecIndex;
    p[1] = (UCHAR)peer->ConnectionType;
    MemoryCopy(p + 2, peer->Address, 6);
    Put16(p, 8, peer->FwWlanIndex);
    Put16(p, 10, peer->ListenInterval);
    p[12] = cnmGetPortBssIndex(adapter, port);
    p[13] = peer->Assoc.PhyTypeFlags;
    // Bits 4, 5, 14 and 15 are removed from the rate bitmap, so 0xFFFF is sent as 0x3FCF. The
    // basic rates in the next field are not masked.
    Put16(p, 14, (USHORT)(peer->Phy.RateBitmap & ~0xC030u));
    Put16(p, 16, peer->Phy.BasicRateBitmap);
    BOOLEAN wmm = PortUsesWmm(port);
    p[18] = wmm ? 1 : 0;
    UCHAR uapsd = 0;
    // U-APSD needs a capable port with WMM on, and in addition either the adapter's switch or the
    // group-owner role.
    if (port->Cfg.ApsdCapable && wmm && (ai->UapsdSwitch || port->SubMode == PORT_SUBTYPE_P2P_GO)) {
        UCHAR bits = PortUapsdBits(port);
        // The same four bits are placed in both halves of the byte: VO and BE give 0x09 and so
        // 0x99. If no category is enabled the result is 0, and then the flag at 19 and the service
        // period at 53 are 0 too.
        uapsd = (UCHAR)(bits | (bits << 4));
    }
    p[19] = uapsd ? 1 : 0;
    // State 2 is sent as 1, state 3 as 2 and any other as 0. Byte 51 repeats state 3 as a flag of
    // its own.
    p[20] = (peer->StaRecState == 2) ? 1 : (peer->StaRecState == 3) ? 2 : 0;
    p[21] = peer->HtMcsSet[0];
    MemoryCopy(p + 24, peer->HtMcsSet, 10);
    // The offsets follow the HT capabilities element: two bytes of information, one of A-MPDU
    // parameters, 16 of MCS set from 3 to 18, then the extended capabilities at 19, beamforming at
    // 21 and antenna selection at 25.
    Put16(p, 40, Get16(htCap, 0));      // capabilities information
    Put16(p, 42, Get16(htCap, 19));     // extended capabilities
    Put32(p, 44, Get32(htCap, 21));     // transmit beamforming
    p[48] = htCap[2];                   // A-MPDU parameters
    p[49] = htCap[25];                  // antenna selection
    p[50] = peer->Assoc.PortByte;
    p[51] = (peer->StaRecState == 3) ? 1 : 0;
    p[52] = uapsd;
    p[53] = uapsd ? port->FwBss.UapsdMaxSp : 0;
    p[54] = peer->WlanIndex;
    p[55] = 0xFF;
    Put32(p, 56, peer->Phy.VhtCap.CapInfo);
    Put16(p, 60, peer->Phy.VhtCap.RxMcsMap);
    // The highest-rate value takes the lower 13 bits of its field in the VHT MCS set; the mask
    // drops the other three bits, which have a different meaning.
    Put16(p, 62, (USHORT)(peer->Phy.VhtCap.RxHighest & 0x1FFFu));
    Put16(p, 64, peer->Phy.VhtCap.TxMcsMap);
    Put16(p, 66, (USHORT)(peer->Phy.VhtCap.TxHighest & 0x1FFFu));
    BOOLEAN s1 = ai->StreamSetting[0] == 1 || ai->StreamSetting[0] == 2;
    BOOLEAN s2 = ai->StreamSetting[1] == 1 || ai->StreamSetting[1] == 2;
    // A setting counts when it is 1 or 2. Both settings give 2, the first alone gives 1, and
    // without the first the result is 3 whatever the second says.
    p[68] = !s1 ? 3 : (s2 ? 2 : 1);
    if (peer->Assoc.MarkM == 1) {
        UCHAR n = peer->Assoc.ByteN;
        // The value is sent one lower, except that 0 stays 0 and 255 becomes 1. It goes into the
        // upper half of the byte: 5 becomes 4, and with a ByteO of 2 the byte is 0x42. Unless
        // MarkM is 1, byte 69 stays zero.
        n = (n == 0) ? 0 : (n == 255) ? 1 : (UCHAR)(n - 1);
        p[69] = (UCHAR)((n << 4) | peer->Assoc.ByteO);
    }
    p[70] = peer->Assoc.ByteP;
    p[72] = (UCHAR)READ_PHY_CFG_SHORT_GI(adapter, port->TxRate);
    p[73] = (UCHAR)READ_PHY_CFG_STBC(adapter, port->TxRate);
    Put16(p, 74, peer->Assoc.RateClass);
    p[76] = ai->EnableX;
    p[77] = ai->EnableY;
    p[92] = port->FwBss.StaRecByte92;
    p[93] = (port->Phy.ConnectionFlags & 0x20u) ? ai->StreamByte : port->FwBss.StaRecByte92;
    if (block32 != NULL) {
        MemoryCopy(p + 96, block32, 32);
    }
    PPORT_BLOCK port0 = Port0(adapter);
    UCHAR port0Channel = (port0 != NULL) ? port0->Channel : 0;
    // The two values are sent only when the first port is above channel 14 and this port has none
    // of the three P2P types. A missing first port counts as channel 0, so the values stay zero
    // then as well.
    if (!(port0Channel <= 14 || port->PortType == PORT_TYPE_P2P_DEVICE || port->PortType == PORT_TYPE_P2P_GO ||
          port->PortType == PORT_TYPE_P2P_CLIENT)) {
        p[128] = ai->EnableX ? ai->ValueX : 0;
        p[129] = ai->EnableY ? ai->ValueY : 0;
    }
    Put32(p, 132, adapter->Defaults.StaRecUpdateValue);
    return SendSet(port, CMD_ID_UPDATE_STA_RECORD, INIT_CMD_SET, p, sizeof(p));
}

// Radio-resource block (22 bytes): 0 BSS, 1 band, 2 primary channel, 3-7
// entry bytes, 8 u16 HT operation octets 4-5, 10 u16 octets 2-3, 12 octet 1,
// 13/14 the bytes 0 and 1, 15 VHT width, 16 second channel (5 GHz only),
// 17 0, 18 u16 basic rates, 20 HT streams.
static void FillRlm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const MAC_TABLE_ENTRY* peer, UCHAR* block) {
    MemoryZero(block, 22);
    const UCHAR* htOp = peer->Assoc.HtOperation;   // byte 0 primary channel, then the information octets
    BOOLEAN band5 = port->Channel > 14;
    block[0] = cnmGetPortBssIndex(adapter, port);
    block[1] = band5 ? 2 : 1;
    block[2] = port->Channel;
    MemoryCopy(block + 3, peer->Assoc.RlmBytes, 5);
    Put16(block, 8, (USHORT)(htOp[4] | (htOp[5] << 8)));
    Put16(block, 10, (USHORT)(htOp[2] | (htOp[3] << 8)));
    block[12] = htOp[1];
    block[13] = 0;
    block[14] = 1;
    // On 2.4 GHz the VHT width and the second channel keep the zeros from the clearing above.
    if (band5) {
        block[15] = peer->Assoc.VhtOperation.ChannelWidth;
        block[16] = port->CentralChannel;
    }
    block[17] = 0;
    Put16(block, 18, peer->Phy.BasicRateBitmap);
    block[20] = PeerHtStreams(peer);
}

// Without a port or a peer entry the block is still zeroed, so the caller has defined contents
// even when FALSE is returned. The adapter is not checked here; it must be valid.
BOOLEAN FillBssRlmParam(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR* block) {
    const MAC_TABLE_ENTRY* peer = (port != NULL) ? RoleEntry(port) : NULL;
    if (peer == NULL) {
        MemoryZero(block, 22);
        return FALSE;
    }
    FillRlm(adapter, port, peer, block);
    return TRUE;
}

NTSTATUS KqCmdSetBssRlmParam(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (cnmGetPortBssIndex(adapter, port) >= 4) {
        return STATUS_SUCCESS;   // those BSSes carry no radio-resource settings
    }
    // Two bytes longer than the block; the clearing keeps these last two at zero.
    UCHAR p[24];
    MemoryZero(p, sizeof(p));
    if (!FillBssRlmParam(adapter, port, p)) {
        return STATUS_UNSUCCESSFUL;
    }
    return SendSet(port, CMD_ID_SET_BSS_RLM_PARAM, INIT_CMD_SET, p, sizeof(p));
}

// BSS information (116 bytes): 0 BSS, 1 active, 2 group owner, 3 SSID
// length, 4 SSID, 36 BSSID, 42 WMM, 44/46 rates, 48 record, 50 rate class,
// 52 OFDM band, 53 auth mode, 54 port byte, 55 phy flags, 58 record number,
// 59 port byte, 68 radio-resource block, 92 u16 260, 95 HT streams.
NTSTATUS KqCmdSetBssInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PBSS_INDEX_SLOT slot = cnmGetPortBssSlot(adapter, port);
    const MAC_TABLE_ENTRY* peer = RoleEntry(port);
    // The port must hold a BSS slot in use and have a peer entry, because rates, record index and
    // auth mode are taken from that entry.
    if (slot == NULL || !slot->InUse || peer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR p[116];
    MemoryZero(p, sizeof(p));
    p[0] = cnmGetPortBssIndex(adapter, port);
    // The byte is 1 as long as the flag is not set, so the active state is the inverse of that
    // port flag.
    p[1] = (PortFlagsWhole(port) & PORT_FLAG_CLEARED_AT_RESET) ? 0 : 1;
    p[2] = (port->PortType == PORT_TYPE_P2P_GO) ? 2 : 0;
    UCHAR ssidLength = (port->Sync.DesiredSsidLen > 32) ? 32 : port->Sync.DesiredSsidLen;
    p[3] = ssidLength;
    MemoryCopy(p + 4, port->Sync.DesiredSsid, ssidLength);
    MemoryCopy(p + 36, port->CurrentBssid, 6);
    p[42] = PortUsesWmm(port) ? 1 : 0;
    // Sent unmasked here, whereas the station record drops four bits of the same bitmap.
    Put16(p, 44, peer->Phy.RateBitmap);
    Put16(p, 46, peer->Phy.BasicRateBitmap);
    p[48] = peer->StaRecIndex;
    Put16(p, 50, peer->Assoc.RateClass);
    p[52] = peer->Assoc.OfdmBand;
    p[53] = AuthModeToFwAuthMode(peer->AuthMode);
    p[54] = port->FwBss.BssInfoByte54;
    p[55] = peer->Assoc.PhyTypeFlags;
    p[58] = port->BssRecordNumber;
    p[59] = port->FwBss.BssInfoByte59;
    FillRlm(adapter, port, peer, p + 68);
    Put16(p, 92, 260);
    p[95] = PeerHtStreams(peer);
    return SendSet(port, CMD_ID_SET_BSS_INFO, INIT_CMD_NA, p, sizeof(p));
}

// Activate (12 bytes): 0 BSS, 1 activate, 2 network type, 3 own-MAC index,
// 4 MAC address, 10 record number (the last three on activation only).
NTSTATUS KqCmdActivateDeactivateNetwork(PADAPTER_BLOCK adapter, UCHAR bssIndex, UCHAR activate) {
    if (adapter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PPORT_BLOCK port = cnmGetBssSlotPort(adapter, bssIndex);
    if (port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Refused only when the host-scan flag and a pending WDI task coincide; deactivation is
    // allowed at any time. The check comes before the flush, so a refused call changes nothing.
    if (activate && AdapterFlagTest(adapter, ADAPTER_FLAG_HOST_SCAN) && WdiIsTaskPending(adapter)) {
        DBG_WARN(DBG_COMP_FWCMD, "BSS %u not activated during a host scan", bssIndex);
        return STATUS_UNSUCCESSFUL;
    }
    if (port->PortType == PORT_TYPE_STATION) {
        (void)KqCmdFlushFWCmds(adapter, port);
    }
    if (!activate) {
        (void)KqCmdSendStaRecRemove(adapter, 1, 27, bssIndex);
    }
    UCHAR p[12];
    MemoryZero(p, sizeof(p));
    p[0] = bssIndex;
    p[1] = activate ? 1 : 0;
    p[2] = activate ? port->NetworkType : 0;
    p[3] = port->OwnMacIndex;
    if (activate) {
        MemoryCopy(p + 4, port->OwnMacAddress, 6);
        p[10] = port->BssRecordNumber;
    }
    NTSTATUS status = SendSet(port, CMD_ID_BSS_ACTIVATE_CTRL, INIT_CMD_NA, p, sizeof(p));
    // The port's state follows the firmware only after a successful send. If a deactivation cannot
    // be sent, the port stays marked active and keeps its BSS index record.
    if (NT_SUCCESS(status)) {
        port->BssActive = activate ? 1 : 0;
        if (!activate) {
            ResetBssIndexRecord(adapter, port->BssRecordNumber);
        }
    }
    return status;
}

NTSTATUS KqCmdSetPmIndicateBssConnected(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL || RoleEntry(port) == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR p[12];
    MemoryZero(p, sizeof(p));
    p[0] = cnmGetPortBssIndex(adapter, port);
    p[1] = port->FwBss.PmByte1;
    // This value is shared by the whole adapter, while the others in this command belong to the
    // port.
    Put16(p, 2, adapter->FwCmd.StaRec.PmValue2);
    Put16(p, 4, port->FwBss.PmValue4);
    Put16(p, 6, port->FwBss.PmValue6);
    return SendSet(port, CMD_ID_INDICATE_PM_BSS_CONNECTED, INIT_CMD_SET, p, sizeof(p));
}

// Domain, sub-band form (56 bytes): u16 country at 0, six 8-byte sub-band
// records from 4.  Per-channel form: u32 country at 0, 2.4/5 GHz counts at 8
// and 9, one {u16 channel, u16 0, u32 flags} record per channel from 12.
// Both come from the adapter's country and the regulatory group selected
// afresh for each command.
NTSTATUS KqCmdSendDomainInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PCDOMAIN_GROUP group = DomainSelectCountryGroup(adapter);
    const USHORT country = KQ_COUNTRY_KEY(adapter->Registry.Working.CountryCode);
    // Chooses between the two payload forms. The group selection above runs for either one, but
    // only the sub-band form reads the group directly; the per-channel form takes its entries from
    // the adapter's channel list.
    if (!adapter->FwEvent.PerChannelDomain) {
        UCHAR p[56];
        MemoryZero(p, sizeof(p));
        Put16(p, 0, country);
        for (ULONG i = 0; i < DOMAIN_CHANNEL_SETS; i++) {
            const UCHAR* sb = group->ChannelSets[i];
            UCHAR* r = p + 4 + 8 * i;
            r[0] = sb[0];
            r[1] = sb[1];
            // For kinds 1 and 2 the three bytes that describe the channels are copied too. Any
            // other kind sends just its first two bytes and leaves the rest of the record zero.
            if (sb[1] == 1 || sb[1] == 2) {
                r[2] = sb[2];
                r[3] = sb[3];
                r[4] = sb[4];
            }
        }
        return SendSet(port, CMD_ID_SET_DOMAIN_INFO, INIT_CMD_SET, p, sizeof(p));
    }
    return KqCmdSendDomainInfoChList(adapter, port);
}

NTSTATUS KqCmdSendDomainInfoChList(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const USHORT country = KQ_COUNTRY_KEY(adapter->Registry.Working.CountryCode);
    CHANNEL_LIST copy;
    // Works on a private copy, so the count that sets the buffer size and the entries written into
    // it come from the same list.
    DomainCopyChannelList(adapter, &copy);
    const CHANNEL_LIST* list = &copy;
    const ULONG count = (list->Count < FW_DOMAIN_MAX_CHANNELS) ? list->Count : FW_DOMAIN_MAX_CHANNELS;
    // A 12-byte header and 8 bytes for each channel: 14 channels make 124 bytes. Channels beyond
    // the limit are left out, and an empty list still sends the header.
    ULONG size = 12 + 8 * count;
    UCHAR* p = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &p, size, KQ_TAG_FW_LARGE_PAYLOAD))) {
        return STATUS_UNSUCCESSFUL;
    }
    MemoryZero(p, size);
    Put32(p, 0, country);
    for (ULONG i = 0; i < count; i++) {
        Put16(p, 12 + 8 * i, list->Entries[i].Channel);
        Put32(p, 16 + 8 * i, list->Entries[i].Flags);
    }
    p[8] = (UCHAR)DomainGetBandChannelCount(adapter, DOMAIN_BAND_2G);
    p[9] = (UCHAR)DomainGetBandChannelCount(adapter, DOMAIN_BAND_5G);
    NTSTATUS status = SendSet(port, CMD_ID_SET_DOMAIN_INFO, INIT_CMD_SET, p, (USHORT)size);
    FreeMemoryWithMetaData(p, size);
    return status;
}
