// SAR power limits: the platform's three ACPI methods ("KQDS" tables,
// "KQGS" country-group caps and offsets, "KQCC" country), the WMI body
// sensor that selects table 1 or 2, and the raw SMBIOS copy kept for SAR
// diagnostics.  Passive level.  The WMI notification arrives on the
// platform's thread; the teardown closes the sensor before anything it uses
// goes away.
#pragma once

#include "Common/KqBase.h"

#define SAR_KQDS_VALUES 18u
#define SAR_KQGS_VALUES 31u
#define SAR_KQGS_SHORT_VALUES 21u
#define SAR_KQCC_VALUES 7u
#define SAR_ACPI_OUTPUT_BYTES 1024u
#define SAR_SENSOR_NAME_CHARS 64u
#define KQ_TAG_SAR KQ_POOL_TAG('Q', 'K', '2', '5')

typedef struct _SAR_CONTEXT {
    UCHAR Kqds[SAR_KQDS_VALUES];
    UCHAR Kqgs[SAR_KQGS_VALUES];
    UCHAR Kqcc[SAR_KQCC_VALUES];
    UCHAR KqgsCount;             // arguments "KQGS" gave (21 or 31)
    UCHAR Enabled;               // "KQDS" [4]
    UCHAR TablesRead;            // "KQDS" and "KQGS" read
    volatile LONG Mode;          // 1 table 1, 2 table 2 (body near)
    UCHAR SelectedTable;
    UCHAR CountryGroup;          // 1-5
    UCHAR CcMode;                // "KQCC" [4]
    UCHAR SensorOpen;
    UCHAR OpenedByScan;
    volatile LONG Closing;       // the sensor is being closed: notifications do nothing
    ULONG SensorMethod1;
    NTSTATUS OpenStatus;
    PVOID SensorBlock;
    PVOID NotifyBlock;
    PUCHAR InstanceData;
    ULONG InstanceDataSize;
    WCHAR InstanceName[SAR_SENSOR_NAME_CHARS];
    USHORT InstanceNameBytes;
    volatile LONG Notifications; // handled (mode read again)
    PUCHAR SmbiosCopy;
    ULONG SmbiosCopySize;
} SAR_CONTEXT;

// Evaluates `method` ("KQDS", "KQGS", "KQCC") and copies one byte per
// argument into `output` (outputSize must be 18, 31 or 7 for them).  `table`,
// when given, gets the selected table (1 or 2).  No lower device:
// NDIS_STATUS_DEVICE_FAILED; any other failure, a wrong signature or
// argument count, or an argument outside the answer: STATUS_UNSUCCESSFUL.
KQ_NODISCARD NTSTATUS SarACPIGetPowerTable(PADAPTER_BLOCK adapter, const char* method, PUCHAR output,
                                           ULONG outputSize, PUCHAR table);
// Reads the three methods at bring-up and at the return to full power.
NTSTATUS SarGetSarPwrTbl(PADAPTER_BLOCK adapter);
// TRUE with the SAR cap of `channel` when SAR applies to it.
BOOLEAN SarGetSarTablePowerLimit(PADAPTER_BLOCK adapter, UCHAR channel, PUCHAR limit);
void SarVersionCountryMapping(PADAPTER_BLOCK adapter);
// {SAR enabled, SAR mode, sensor open, sensor method-1 result}, for reporting.
void SarGetStateValues(PADAPTER_BLOCK adapter, ULONG state[4]);

KQ_NODISCARD NTSTATUS SarOpenSensorObject(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS SarGetSensorData(PADAPTER_BLOCK adapter, ULONG methodId, PULONG value);
void SarRecordSensorMode(PADAPTER_BLOCK adapter, ULONG value);
KQ_NODISCARD NTSTATUS SarRegisterForWmiNotification(PADAPTER_BLOCK adapter);
void KQ_API SarWmiNotificationCallback(PVOID wnode, PVOID context);
void SarCloseSensorObject(PADAPTER_BLOCK adapter);

KQ_NODISCARD NTSTATUS SmBiosSarOpenObject(PADAPTER_BLOCK adapter);
void SmBiosSarCloseObject(PADAPTER_BLOCK adapter);
