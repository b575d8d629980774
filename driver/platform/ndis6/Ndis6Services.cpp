// Small adapter-level services of the NDIS-6 layer (see Ndis6Services.h).
#include "Common/KqBase.h"
#include "os/ndis_config.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndis6/Ndis6Services.h"

// Hands out the adapter's supported PHY types and stores the radio state in its registry
// configuration; the two calls share no state. The query clamps the stored count to the array
// size, reports that total in Reserved and copies only what fits. With 5 types and a capacity of
// 2, Count is 2, Reserved is 5 and the status is NDIS_STATUS_BUFFER_OVERFLOW.
NDIS_STATUS Ndis6CommonQuerySupportedPhyTypes(PADAPTER_BLOCK adapter, ULONG capacity, SUPPORTED_PHY_TYPE_LIST* result) {
    if (adapter == NULL || result == NULL || adapter->SupportedPhyTypes == NULL) return STATUS_UNSUCCESSFUL;
    const SUPPORTED_PHY_TYPE_LIST* list = adapter->SupportedPhyTypes;
    ULONG total = list->Count < KQ_ARRAY_SIZE(list->PhyTypes) ? list->Count : KQ_ARRAY_SIZE(list->PhyTypes);
    result->Reserved = total;
    ULONG copy = capacity < total ? capacity : total;
    for (ULONG i = 0; i < copy && i < KQ_ARRAY_SIZE(result->PhyTypes); i++) result->PhyTypes[i] = list->PhyTypes[i];
    result->Count = copy;
    return capacity < total ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}

// Opens, writes and closes within one call, so no configuration handle outlives it.
NDIS_STATUS Ndis6CommonWriteRadioState(PADAPTER_BLOCK adapter, UCHAR off) {
    NDIS_CONFIGURATION_OBJECT object;
    MemoryZero(&object, sizeof(object));
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = adapter->MiniportAdapterHandle;
    NDIS_HANDLE config = NULL;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &config);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_REGISTRY, "radio state not written: configuration open 0x%08x", (unsigned)status);
        return status;
    }
    if (config == NULL) {
        DBG_ERROR(DBG_COMP_REGISTRY, "radio state not written: no configuration handle");
        return NDIS_STATUS_FAILURE;
    }
    static WCHAR keywordText[] = {'R', 'a', 'd', 'i', 'o', 0};
    WCHAR valueText[2] = {(WCHAR)(off ? '1' : '0'), 0};
    NDIS_STRING keyword;
    keyword.Buffer = keywordText;
    // Length counts bytes without the terminator (10 here) and MaximumLength counts them with it
    // (12); the value below follows the same rule with 2 and 4.
    keyword.Length = 5 * sizeof(WCHAR);
    keyword.MaximumLength = sizeof(keywordText);
    NDIS_CONFIGURATION_PARAMETER value;
    MemoryZero(&value, sizeof(value));
    value.ParameterType = NdisParameterString;
    value.ParameterData.StringData.Buffer = valueText;
    value.ParameterData.StringData.Length = sizeof(WCHAR);
    value.ParameterData.StringData.MaximumLength = sizeof(valueText);
    // NdisWriteConfiguration reports only through status, so a failed write still falls through to
    // the close before status is returned.
    NdisWriteConfiguration(&status, config, &keyword, &value);
    if (status != NDIS_STATUS_SUCCESS) DBG_ERROR(DBG_COMP_REGISTRY, "\"Radio\" not written 0x%08x", (unsigned)status);
    NdisCloseConfiguration(config);
    return status;
}
