// What the open adapter still lacks before the host can scan, done from the
// host's side until the driver does it itself.  Each step looks first
// whether the driver already did its part and then does nothing:
//  - the bring-up takes a stand-in for the firmware download, so the chip's
//    firmware is started here (its sync value set to running, the command
//    layer out of download mode) and the regulatory domain the bring-up
//    could not send is sent again;
//  - the host's create-port task, whose handler is not built yet, would give
//    port 0 its BSS slot (and an address when it has none) and activate its
//    network, which names the port's address to the chip.
#include "sim/host/SimStation.h"

#include <algorithm>

#include "Common/FwCmd.h"
#include "Common/RegDomain.h"
#include "Common/mlme/BssIndex.h"
#include "hal/chip/Kq5210Chip.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"

namespace sim {

void SimStation::StandInForUnbuiltSteps() {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)host_.AdapterContext();
    if (adapter == nullptr || adapter->Ports[0] == nullptr) return;
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (!IsFirmwareRunning(adapter)) {
        ULONG offset = 0;
        if (NdisCommonHifPciTranslateAddress(KQ5210_REG_FW_SYNC, &offset)) {
            chip_->Poke(offset, KQ5210_FW_SYNC_RUNNING << 1);
        } else {
            chip_->PokeChip(KQ5210_REG_FW_SYNC, KQ5210_FW_SYNC_RUNNING << 1);
        }
        adapter->FwCmd.FirmwareMode = FW_CMD_MODE_NORMAL;
        (void)DomainConfigureDomainInfo(adapter, port0);
    }
    if (cnmGetBssSlotPort(adapter, port0->BssIndex) != port0) {
        (void)cnmInitAndGetBssIndexForPort(adapter, port0, 0, 0);
        UCHAR* own = port0->OwnMacAddress;
        if (std::all_of(own, own + 6, [](UCHAR b) { return b == 0; })) {
            const auto& mac = firmware_->OwnAddress().b;
            std::copy(mac.begin(), mac.end(), own);
        }
        // The activation of the port's network would name its address to the chip.
        air::MacAddress address;
        std::copy(own, own + 6, address.b.begin());
        firmware_->SetAddress(port0->BssIndex, address);
    }
}

}  // namespace sim
