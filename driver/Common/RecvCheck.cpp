// The receive-error check (see RecvCheck.h).
#include "Common/KqBase.h"

#include "Common/RecvCheck.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/MlmeFrame.h"
#include "standin/SoftAp.h"
#include "standin/BlockAckReorder.h"
#include "standin/PlatformIndication.h"
#include "Common/mlme/Keys.h"
#include "standin/RecvDatapath.h"
#include "standin/WoWLAN.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

constexpr UCHAR kCipherWep40 = 1;
constexpr UCHAR kCipherWep104 = 2;
constexpr UCHAR kCipherTkip = 3;
constexpr UCHAR kCipherCcmp = 4;

void CountPhy(PPORT_BLOCK port, ULONG counter) {
    ULONG phy = port->Recv.CurrentPhy < RECV_PHY_RECORDS ? port->Recv.CurrentPhy : 0;
    port->Recv.Phy[phy][counter]++;
}

RECV_MAC_COUNTERS* MacSet(PPORT_BLOCK port, const RX_DESCRIPTOR* d) {
    return RXD_UNICAST_TO_ME(d) ? &port->Recv.Unicast : &port->Recv.Group;
}

}  // namespace

NTSTATUS RecvCheckRxError(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d) {
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    if (d == NULL || header == NULL) {
        CountPhy(port, RECV_PHY_RECEIVED);
        return STATUS_UNSUCCESSFUL;
    }
    if (adapter->Recv.NetworkType == 3) {
        CountPhy(port, RECV_PHY_RECEIVED);
        return STATUS_SUCCESS;
    }
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    if (RXD_FRAME_ERRORS(d) != 0) {
        if ((d->Dw2 >> 25) & 1u) MacSet(port, d)->WepUndecryptable++;
        DBG_VERBOSE(DBG_COMP_RX, "frame error bits 0x%x: dropped", (unsigned)RXD_FRAME_ERRORS(d));
        return STATUS_UNSUCCESSFUL;
    }
    if (!MemoryEqual(h->Addr3, port->CurrentBssid, 6)) return STATUS_SUCCESS;

    ULONG m = RXD_ICV_ERROR(d) + 2 * RXD_TKIP_MIC_ERROR(d);
    ULONG c = RXD_DECRYPT_PROBLEM(d);
    if (m == 0) {
        CountPhy(port, RECV_PHY_RECEIVED);
        if (RXD_UNICAST_TO_ME(d)) {
            port->Recv.Unicast.Received++;
        } else if (!AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
            port->Recv.Group.Received++;
        }
    }
    if (RXD_FCS_ERROR(d)) {
        CountPhy(port, RECV_PHY_FCS_ERRORS);
        DBG_VERBOSE(DBG_COMP_RX, "FCS error: dropped");
        return STATUS_UNSUCCESSFUL;
    }
    ULONG fc = h->FrameControl;
    if ((fc & 0x0100u) != 0 && port->SubMode == PORT_SUBTYPE_STATION) {
        DBG_VERBOSE(DBG_COMP_RX, "ToDS frame on a station port: dropped");
        return STATUS_UNSUCCESSFUL;
    }
    if (RXD_BYTE_COUNT(d) > RX_MAX_BYTE_COUNT) {
        DBG_VERBOSE(DBG_COMP_RX, "receive byte count %u: dropped", (unsigned)RXD_BYTE_COUNT(d));
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN isProtected = (fc & 0x4000u) != 0;
    if (m != 0 || c != 0) {
        if (isProtected && ((fc >> 2) & 3u) == 2) MacSet(port, d)->WepUndecryptable++;
        ULONG cipher = port->Mlme.PairwiseCipher;
        if ((m != 0 && cipher == BSS_CIPHER_NONE) || (m == 2 && cipher == BSS_CIPHER_CCMP)) {
            DBG_VERBOSE(DBG_COMP_RX, "integrity error %u under cipher %u: dropped", (unsigned)m, (unsigned)cipher);
            return STATUS_UNSUCCESSFUL;
        }
        if (m == 0 && !isProtected) goto pass;
        BOOLEAN known = RXD_BSSID_INDEX(d) != RX_BSSID_INDEX_NONE;
        UCHAR keyIndex = (UCHAR)RXD_KEY_INDEX(d);
        if (m == 2 && known && !AdapterFlagTest(adapter, ADAPTER_FLAG_MIC_REPORT_OFF)) {
            PlatformIndicateMICFailure(adapter, port, h->Addr2, keyIndex, keyIndex != 0 ? TRUE : FALSE);
            MacSet(port, d)->TkipLocalMicFailures++;
            port->Recv.MicFailures++;
        } else if (known) {
            MacSet(port, d)->DecryptFailure++;
        }
        if (m == 0 && (port->Recv.HostDecryptPass == 3 || port->Recv.HostDecryptPass == 4) &&
            port->Recv.HostEncryption != 0) {
            goto pass;
        }
        if (RXD_ICV_ERROR(d)) {
            UCHAR slotCipher = PortKeySlotCipher(port, keyIndex);
            if (slotCipher == kCipherWep40 || slotCipher == kCipherWep104) {
                if (known) MacSet(port, d)->WepIcvErrors++;
            } else if (slotCipher == kCipherTkip) {
                MacSet(port, d)->TkipIcvErrors++;
            } else if (slotCipher == kCipherCcmp) {
                MacSet(port, d)->CcmpDecryptErrors++;
            }
        }
        DBG_VERBOSE(DBG_COMP_RX, "decryption error (m %u, c %u): dropped", (unsigned)m, (unsigned)c);
        return STATUS_UNSUCCESSFUL;
    }
pass:
    if (m == 0 && c == 0) MacSet(port, d)->DecryptSuccess++;
    return STATUS_SUCCESS;
}
