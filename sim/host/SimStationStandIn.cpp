// What the open adapter still lacks before the host can scan, done from the
// host's side until the driver does it itself.  Each step looks first
// whether the driver already did its part and then does nothing:
//  - the host's create-port task, whose handler is not built yet, would give
//    port 0 its BSS slot (and an address when it has none) and activate its
//    network, which names the port's address to the chip.
#include "sim/host/SimStation.h"

#include <algorithm>

#include "Common/mlme/BssIndex.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace sim {

void SimStation::StandInForUnbuiltSteps() {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)host_.AdapterContext();
    if (adapter == nullptr || adapter->Ports[0] == nullptr) return;
    PPORT_BLOCK port0 = adapter->Ports[0];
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
