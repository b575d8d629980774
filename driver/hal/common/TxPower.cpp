// Maximum transmit power and the Power Capability element.
#include "hal/common/TxPower.h"

#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Serves two separate uses of the adapter's TxPower record: one routine stores the maximum
// transmit power, for example 20 - 3 = 17, and the other copies the stored capability limits into
// a caller's four-byte element.
BOOLEAN MDSMCalculateMaxTxPower(PADAPTER_BLOCK adapter, UCHAR countryPower, UCHAR powerConstraint) {
    const UCHAR constraint = powerConstraint == POWER_CONSTRAINT_ABSENT ? 0 : powerConstraint;
    if (constraint > countryPower) {
        DBG_WARN(DBG_COMP_MLME, "power constraint %u above country power %u", (unsigned)constraint,
                 (unsigned)countryPower);
    }
    adapter->TxPower.MaxTxPowerDbm = constraint > countryPower ? 0 : (UCHAR)(countryPower - constraint);
    return TRUE;
}

void MDSMCreatePowerCapabilityIE(PADAPTER_BLOCK adapter, PUCHAR element4) {
    MemoryZero(element4, POWER_CAPABILITY_ELEMENT_BYTES);
    element4[0] = POWER_CAPABILITY_ELEMENT_ID;
    // The element's length byte counts only the two power bytes after it.
    element4[1] = 2;
    element4[2] = adapter->TxPower.MinPowerCapabilityDbm;
    element4[3] = adapter->TxPower.MaxPowerCapabilityDbm;
}
