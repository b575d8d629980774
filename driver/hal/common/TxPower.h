// The station's transmit-power record for spectrum management: the maximum
// transmit power derived from an access point's Country and Power Constraint
// elements, and the Power Capability element of association requests.  Both
// switches are off from the adapter's creation and nothing turns them on, so
// the beacon and association code never call these in this system.
#pragma once

#include "Common/KqBase.h"

#define POWER_CAPABILITY_ELEMENT_ID 33u
#define POWER_CAPABILITY_ELEMENT_BYTES 4u
#define POWER_CONSTRAINT_ABSENT 0xFFu
#define COUNTRY_POWER_ABSENT 0xFFu

typedef struct _TX_POWER_RECORD {
    UCHAR MaxPowerSwitch;          // 1: derive the maximum from beacons
    UCHAR PowerCapabilitySwitch;   // 1: Power Capability element in association requests
    UCHAR MaxPowerValid;
    UCHAR MaxTxPowerDbm;
    UCHAR MaxPowerCapabilityDbm;
    UCHAR MinPowerCapabilityDbm;
} TX_POWER_RECORD;

// maximum = country power - constraint (0xFF: no constraint, counts as 0).
// A constraint above the country power gives 0 rather than wrapping.
// Always TRUE.
BOOLEAN MDSMCalculateMaxTxPower(PADAPTER_BLOCK adapter, UCHAR countryPower, UCHAR powerConstraint);
// {33, 2, minimum, maximum}.
void MDSMCreatePowerCapabilityIE(PADAPTER_BLOCK adapter, PUCHAR element4);
