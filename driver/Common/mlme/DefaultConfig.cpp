// Default configuration of the adapter and its ports.
#include "Common/KqBase.h"

#include "Common/mlme/DefaultConfig.h"
#include "Common/mlme/Vht.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiEvent.h"

namespace {

// Sets the starting values the adapter and its ports work from: the PHY list with its rates, radio
// and scan parameters, and the cipher list for an authentication algorithm. LXMPInitPhyType builds
// the PHY list once from the firmware's band report and derives the adapter's band capability.
// UserCfgInit copies that capability into port 0, so the PHY list has to be built first for the
// port to get it. LXMPSetDefaultCipher works per port from the authentication algorithm and BSS
// type already stored there.
constexpr UCHAR kCckRates[] = {2, 4, 11, 22};
constexpr UCHAR kOfdmRates[] = {12, 18, 24, 36, 48, 72, 96, 108};
constexpr UCHAR kOfdmBasic[] = {12, 24, 48};
// Twelve rates fill SupportedRates exactly; a longer list would make FillPhy write past that
// array. In 500 kbit/s units, 11 is 5.5 Mbit/s and 108 is 54 Mbit/s.
constexpr UCHAR kErpRates[] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
constexpr UCHAR kErpBasic[] = {2, 4, 11, 22, 12, 24, 48};

void FillPhy(PHY_ATTRIBUTES* phy, ULONG type, ULONG index, const UCHAR* rates, ULONG rateCount, const UCHAR* basic,
             ULONG basicCount, UCHAR defaultChannel) {
    // Zeroing first leaves the unused tail of each rate array, and the reserved field, at 0.
    MemoryZero(phy, sizeof(*phy));
    phy->PhyType = type;
    phy->PhyIndex = index;
    phy->SupportedRateCount = rateCount;
    MemoryCopy(phy->SupportedRates, rates, rateCount);
    phy->BasicRateCount = basicCount;
    MemoryCopy(phy->BasicRates, basic, basicCount);
    phy->DefaultChannel = defaultChannel;
    MemoryCopy(phy->TxDataRates, rates, rateCount);
    MemoryCopy(phy->RxDataRates, rates, rateCount);
}

#define COUNT_OF(a) ((ULONG)(sizeof(a) / sizeof((a)[0])))

}  // namespace

void LXMPInitPhyType(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) return;
    MLME_DEFAULTS* d = &adapter->Defaults;
    // The list is what the adapter capabilities announced; a capability
    // report arriving later must not change it behind the host's back.
    if (d->PhyListBuilt) return;
    // A non-zero band report drops the OFDM PHY. ERP then gets index 1 instead of 2, so PhyIndex
    // keeps matching the position in the list.
    const BOOLEAN only24 = adapter->FwEvent.Capability.BandSupport != 0;
    ULONG n = 0;
    FillPhy(&d->Phy[n], DOT11_PHY_TYPE_HRDSSS, n, kCckRates, COUNT_OF(kCckRates), kCckRates, COUNT_OF(kCckRates), 0);
    d->PhyTypes[n] = DOT11_PHY_TYPE_HRDSSS;
    n++;
    if (!only24) {
        FillPhy(&d->Phy[n], DOT11_PHY_TYPE_OFDM, n, kOfdmRates, COUNT_OF(kOfdmRates), kOfdmBasic,
                COUNT_OF(kOfdmBasic), 36);
        d->PhyTypes[n] = DOT11_PHY_TYPE_OFDM;
        n++;
    }
    FillPhy(&d->Phy[n], DOT11_PHY_TYPE_ERP, n, kErpRates, COUNT_OF(kErpRates), kErpBasic, COUNT_OF(kErpBasic), 0);
    d->PhyTypes[n] = DOT11_PHY_TYPE_ERP;
    n++;
    d->PhyCount = n;
    // The NDIS-6 layer's supported-PHY-type list carries the same types.
    SUPPORTED_PHY_TYPE_LIST* list = adapter->SupportedPhyTypes;
    if (list != NULL) {
        list->Count = n;
        list->Reserved = 0;
        for (ULONG i = 0; i < n && i < COUNT_OF(list->PhyTypes); i++) list->PhyTypes[i] = d->PhyTypes[i];
    }
    d->BandCapability = only24 ? BAND_CAPABILITY_24G : BAND_CAPABILITY_DUAL;
    d->PhyListBuilt = 1;
}

// Needs port 0 to exist already; without it nothing is written, not even the adapter's own values.
void UserCfgInit(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) {
        DBG_ERROR(DBG_COMP_INIT, "no adapter");
        return;
    }
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL) {
        DBG_ERROR(DBG_COMP_INIT, "no port 0");
        return;
    }
    MLME_DEFAULTS* d = &adapter->Defaults;
    port->Defaults.BandCapability = d->BandCapability;
    d->SoftwareRadioState = 1;
    d->HardwareRadioState = 1;
    d->RadioTaskState = 1;
    OBSS_SCAN_PARAMETERS* o = &port->Defaults.ObssScan;
    // Coex2040PeriodicObssScan reads this interval. The next value is the interval times the delay
    // factor, 900 * 5 = 4500, written out rather than computed, so a change to one has to be
    // carried to the other.
    o->TriggerScanInterval = 900;
    o->TriggerIntervalTimesDelay = 4500;
    o->PassiveDwell = 20;
    o->ActiveDwell = 10;
    o->PassiveTotalPerChannel = 200;
    o->ActiveTotalPerChannel = 20;
    o->ActivityThreshold = 25;
    o->DelayFactor = 5;
    // Only the low byte is replaced: 0x1344 becomes 0x1322.
    d->AntennaConfig = (USHORT)((d->AntennaConfig & 0xFF00u) | 0x22u);
    d->ChannelMode = 1;
    d->WirelessMode = 9;   // PHY_11BGN_MIXED
    d->StaRecUpdateValue = 4096;
    d->FwCountryReported = 0;
    // No task can be pending this early; the call drops any stale record
    // (and frees its copy) rather than zeroing fields that own memory.
    if (adapter->Wdi.LocksAllocated) {
        (void)WdiUpdateCntlBlock(adapter, NULL, WDI_TASK_ROW_NONE);
    }
}

// The count covers the list from c[1] on, and c[0] repeats its first entry: open system fills c[1]
// to c[4] and counts 4, shared key fills c[1] to c[3] and counts 3.
void LXMPSetDefaultCipher(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    if (port == NULL) return;
    MLME_PORT_DEFAULTS* p = &port->Defaults;
    // A port with a SubMode above 3 is treated as algorithm 0 and ends with a count of 0.
    const ULONG auth = (port->SubMode <= 3) ? p->AuthAlgorithm : 0;
    ULONG* c = p->Ciphers;
    switch (auth) {
        case 1:   // open system
            c[0] = 0x101; c[1] = 0x101; c[2] = 5; c[3] = 1; c[4] = 0;
            p->CipherCount = 4;
            break;
        case 2:   // shared key
            c[0] = 0x101; c[1] = 0x101; c[2] = 5; c[3] = 1;
            p->CipherCount = 3;
            break;
        case 3: case 4: case 6: case 7: case 0x80000000u: case 0x80000001u:
            if (p->DesiredBssType == 1) {
                c[0] = 4; c[1] = 4; c[2] = 2; c[3] = 5; c[4] = 1;
                p->CipherCount = 4;
            } else {
                c[0] = 4; c[1] = 4;
                p->CipherCount = 1;
            }
            break;
        default:
            p->CipherCount = 0;
            break;
    }
    // With a single cipher, as for a CCMP-style list whose BSS type is not 1, the value is c[1] =
    // 4; a longer list gives 0.
    p->SingleCipher = (p->CipherCount <= 1) ? c[1] : 0;
}

void SetAdapterFlag(PADAPTER_BLOCK adapter, ULONG bit, const char* caller) {
    if (adapter == NULL) return;
    AdapterFlagSet(adapter, bit);
    // The caller name is used just for this trace; other bits are set silently.
    if (bit == ADAPTER_FLAG_RESTARTING) {
        DBG_INFO(DBG_COMP_INIT, "restarting flag set by %s", caller != NULL ? caller : "?");
    }
}

NTSTATUS InitVhtSettings(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    VhtInitCtrl(adapter, port);
    return STATUS_SUCCESS;
}
