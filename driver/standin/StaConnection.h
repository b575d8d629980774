// Stand-in for the association machine until it is built: no port is ever
// associated.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"

// The association machine's disassociation request: no association to leave.
void MlmeAssocDisassocReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
