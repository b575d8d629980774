// SAR power limits from ACPI, the WMI body sensor and the SMBIOS copy.
#include "hal/common/Sar.h"

#include "Common/RegDomain.h"
#include "os/acpi_wmi.h"
#include "os/firmware_table.h"
#include "hal/common/SmBios.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// {2BC49DEF-7B15-4F05-8BB7-EE37B9547C0B}: the sensor's data block.
constexpr GUID kSensorGuid = {0x2BC49DEF, 0x7B15, 0x4F05, {0x8B, 0xB7, 0xEE, 0x37, 0xB9, 0x54, 0x7C, 0x0B}};
// {A6FEA33E-DABF-46F5-BFC8-460D961BEC9F}: its notification.
constexpr GUID kNotifyGuid = {0xA6FEA33E, 0xDABF, 0x46F5, {0xBF, 0xC8, 0x46, 0x0D, 0x96, 0x1B, 0xEC, 0x9F}};

// These are the two answers of sensor method 3 that select table 2; SarRecordSensorMode maps any
// other value to table 1.
constexpr ULONG kSensorModeTable2A = 1;
constexpr ULONG kSensorModeTable2B = 0x30003;

// The third character holds the literal's terminator; comparisons use only the first two.
typedef struct _SAR_COUNTRY {
    char Code[3];
} SAR_COUNTRY;

constexpr SAR_COUNTRY kGroup1[] = {{"CA"}, {"TW"}, {"US"}};
// Group 2 of version 1 is this list with JP and KR; version 2 moves those out.
constexpr SAR_COUNTRY kGroup2[] = {{"AT"}, {"AU"}, {"BE"}, {"BG"}, {"CY"}, {"CZ"}, {"DE"}, {"DK"}, {"EE"}, {"ES"},
                                   {"FI"}, {"FR"}, {"GB"}, {"GR"}, {"HR"}, {"HU"}, {"IE"}, {"IT"}, {"LT"}, {"LU"},
                                   {"LV"}, {"MT"}, {"NL"}, {"NZ"}, {"PL"}, {"PT"}, {"RO"}, {"SE"}, {"SI"}, {"SK"}};

// `code` needs two readable bytes and no terminator. The match is exact, so lower-case letters are
// not found.
BOOLEAN InList(const SAR_COUNTRY* list, ULONG count, const UCHAR* code) {
    for (ULONG i = 0; i < count; i++) {
        if ((UCHAR)list[i].Code[0] == code[0] && (UCHAR)list[i].Code[1] == code[1]) return TRUE;
    }
    return FALSE;
}

BOOLEAN Is(const UCHAR* code, char a, char b) { return code[0] == (UCHAR)a && code[1] == (UCHAR)b; }

// Assembled byte by byte, so p may be unaligned: the bytes 34 12 give 0x1234. The caller must have
// checked that the bytes exist.
ULONG ReadU16(const UCHAR* p) { return (ULONG)p[0] | ((ULONG)p[1] << 8); }
ULONG ReadU32(const UCHAR* p) { return ReadU16(p) | (ReadU16(p + 2) << 16); }

// Returns the number of values the method must deliver, or 0 for a name it does not know.
// `*alternative` is set for KQGS alone, and SarACPIGetPowerTable also uses it to recognise that
// method. Testing the fifth character for zero refuses longer names, and the && chain stops at the
// end of shorter ones.
ULONG ExpectedCount(const char* method, ULONG* alternative) {
    *alternative = 0;
    if (method[0] == 'K' && method[1] == 'Q' && method[2] == 'D' && method[3] == 'S' && method[4] == 0) {
        return SAR_KQDS_VALUES;
    }
    if (method[0] == 'K' && method[1] == 'Q' && method[2] == 'G' && method[3] == 'S' && method[4] == 0) {
        *alternative = SAR_KQGS_SHORT_VALUES;
        return SAR_KQGS_VALUES;
    }
    if (method[0] == 'K' && method[1] == 'Q' && method[2] == 'C' && method[3] == 'C' && method[4] == 0) {
        return SAR_KQCC_VALUES;
    }
    return 0;
}

BOOLEAN IsUpper(UCHAR c) { return c >= 'A' && c <= 'Z'; }

// A notification or a scan must not use the sensor once the close began.
BOOLEAN SensorUsable(PADAPTER_BLOCK adapter) {
    return ReadNoFence(&adapter->Sar.Closing) == 0 && adapter->HaltFlag == 0 ? TRUE : FALSE;
}

}  // namespace

// Answer: "AeoB", length, count, then {type u16, data length u16, data}
// per argument.  Every argument must lie inside both the bytes returned and
// the length the answer states.
NTSTATUS SarACPIGetPowerTable(PADAPTER_BLOCK adapter, const char* method, PUCHAR output, ULONG outputSize,
                              PUCHAR table) {
    PDEVICE_OBJECT lower = adapter->HifPci != NULL ? adapter->HifPci->NextDo : NULL;
    if (lower == NULL) return NDIS_STATUS_DEVICE_FAILED;
    ULONG alternative = 0;
    const ULONG expected = method != NULL ? ExpectedCount(method, &alternative) : 0;
    // An expected count of 0 covers both a NULL and an unknown method. The output is measured
    // against the full count even when a shorter answer would be accepted.
    if (output == NULL || expected == 0 || outputSize < expected) return STATUS_UNSUCCESSFUL;
    ACPI_EVAL_INPUT_BUFFER_EX* request = NULL;
    PUCHAR answer = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &request, sizeof(*request), KQ_TAG_SAR)) || request == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // From here on two buffers are owned: the request is freed right after the call, the answer on
    // each way out.
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &answer, SAR_ACPI_OUTPUT_BYTES, KQ_TAG_SAR)) || answer == NULL) {
        FreeMemoryWithMetaData(request, sizeof(*request));
        return STATUS_UNSUCCESSFUL;
    }
    MemoryZero(request, sizeof(*request));
    MemoryZero(answer, SAR_ACPI_OUTPUT_BYTES);
    request->Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX;
    // The name field takes exactly four characters without a terminator; ExpectedCount has already
    // made sure the name has four.
    MemoryCopy(request->MethodName, method, 4);
    ULONG returned = 0;
    NTSTATUS status = IoSynchronousDeviceControl(lower, IOCTL_ACPI_EVAL_METHOD_EX, request, sizeof(*request), answer,
                                                 SAR_ACPI_OUTPUT_BYTES, &returned);
    FreeMemoryWithMetaData(request, sizeof(*request));
    if (!NT_SUCCESS(status)) {
        // Most platforms define none of these methods; one that is there
        // and fails is the platform's fault.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            DBG_INFO(DBG_COMP_INIT, "ACPI %s not defined by the platform", method);
        } else {
            DBG_WARN(DBG_COMP_INIT, "ACPI %s not evaluated 0x%08x", method, (unsigned)status);
        }
        FreeMemoryWithMetaData(answer, SAR_ACPI_OUTPUT_BYTES);
        return STATUS_UNSUCCESSFUL;
    }
    // Failure is assumed again, and only a completely parsed answer changes it, so each branch
    // below needs just a trace.
    status = STATUS_UNSUCCESSFUL;
    // The header must be present before signature, length and count are read from it, and a
    // returned size beyond the buffer is refused.
    if (returned > SAR_ACPI_OUTPUT_BYTES || returned < ACPI_EVAL_OUTPUT_HEADER_BYTES) {
        DBG_WARN(DBG_COMP_INIT, "ACPI %s: answer of %u bytes", method, (unsigned)returned);
    } else if (ReadU32(answer) != ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE) {
        DBG_WARN(DBG_COMP_INIT, "ACPI %s: answer signature 0x%08x", method, (unsigned)ReadU32(answer));
    } else {
        const ULONG stated = ReadU32(answer + 4);
        const ULONG count = ReadU32(answer + 8);
        // The smaller length bounds the walk, so neither a stated length that is too large nor a
        // short transfer lets it read beyond valid bytes.
        const ULONG limit = stated < returned ? stated : returned;
        if (count != expected && (alternative == 0 || count != alternative)) {
            DBG_WARN(DBG_COMP_INIT, "ACPI %s: %u arguments", method, (unsigned)count);
        } else {
            ULONG at = ACPI_EVAL_OUTPUT_HEADER_BYTES;
            ULONG i = 0;
            // Values are collected here first, so the caller's output keeps its old content when a
            // later argument turns out bad.
            UCHAR values[SAR_KQGS_VALUES];
            MemoryZero(values, sizeof(values));
            for (; i < count; i++) {
                // Room is tested by subtracting from limit after at > limit is excluded, so the
                // unsigned arithmetic cannot wrap.
                if (at > limit || limit - at < ACPI_METHOD_ARGUMENT_HEADER_BYTES) break;
                const ULONG dataLength = ReadU16(answer + at + 2);
                // With limit 40 and an argument at 32, 8 bytes remain and 4 of them are its type
                // and length. A data length of 4 is accepted, while 5 ends the walk. A length of 0
                // is refused too, because a value byte is read next.
                if (dataLength == 0 || limit - at - ACPI_METHOD_ARGUMENT_HEADER_BYTES < dataLength) break;
                // Only the first data byte is kept: an integer 0x1234, stored low byte first,
                // yields 0x34.
                values[i] = answer[at + ACPI_METHOD_ARGUMENT_HEADER_BYTES];
                at += ACPI_METHOD_ARGUMENT_HEADER_BYTES + dataLength;
            }
            // The loop leaves i below count only when it broke off, and i then names the offending
            // argument.
            if (i != count) {
                DBG_WARN(DBG_COMP_INIT, "ACPI %s: argument %u outside the answer", method, (unsigned)i);
            } else {
                // Clearing the whole output first leaves zeros behind a short answer instead of
                // values from an earlier read.
                MemoryZero(output, outputSize);
                MemoryCopy(output, values, count);
                status = STATUS_SUCCESS;
                if (alternative != 0) {
                    // SarGetSarTablePowerLimit checks its indexes against this count, because a
                    // short KQGS lacks the last groups.
                    adapter->Sar.KqgsCount = (UCHAR)count;
                }
            }
        }
    }
    FreeMemoryWithMetaData(answer, SAR_ACPI_OUTPUT_BYTES);
    if (!NT_SUCCESS(status)) return status;
    adapter->Sar.SelectedTable = ReadNoFence(&adapter->Sar.Mode) == 2 ? 2 : 1;
    if (table != NULL) *table = adapter->Sar.SelectedTable;
    // The mapping reads its version from Sar.Kqgs, so it runs only when this call filled that
    // array and not a caller's own buffer.
    if (alternative != 0 && output == adapter->Sar.Kqgs) SarVersionCountryMapping(adapter);
    return STATUS_SUCCESS;
}

// KQCC is optional, while KQDS and KQGS are both required. KQCC must be read first: it may replace
// the working country code, which the mapping at the end of the KQGS read turns into a country
// group. Enabled and TablesRead stay 0 until both tables are in, so a failure leaves the limits
// off.
NTSTATUS SarGetSarPwrTbl(PADAPTER_BLOCK adapter) {
    SAR_CONTEXT* sar = &adapter->Sar;
    InterlockedExchange(&sar->Mode, 1);
    sar->Enabled = 0;
    sar->TablesRead = 0;
    NTSTATUS status = SarACPIGetPowerTable(adapter, "KQCC", sar->Kqcc, sizeof(sar->Kqcc), NULL);
    if (NT_SUCCESS(status)) {
        sar->CcMode = sar->Kqcc[4];
        // The platform's country: two capital letters in values 5 and 6.
        if (IsUpper(sar->Kqcc[5]) && IsUpper(sar->Kqcc[6])) {
            adapter->Registry.Working.CountryCode[0] = sar->Kqcc[5];
            adapter->Registry.Working.CountryCode[1] = sar->Kqcc[6];
            DBG_INFO(DBG_COMP_INIT, "platform country %c%c", sar->Kqcc[5], sar->Kqcc[6]);
        } else {
            DBG_WARN(DBG_COMP_INIT, "KQCC country 0x%02x 0x%02x is no code, country kept", sar->Kqcc[5], sar->Kqcc[6]);
        }
        // Mode 1 switches off both ways of deciding the country, so they do not replace the
        // platform's choice.
        if (sar->CcMode == 1) {
            adapter->Registry.SmartCountryDecisionEn = 0;
            adapter->Registry.DynamicCountryDecisionEn = 0;
        }
    } else {
        DBG_INFO(DBG_COMP_INIT, "no platform country 0x%08x", (unsigned)status);
    }
    status = SarACPIGetPowerTable(adapter, "KQDS", sar->Kqds, sizeof(sar->Kqds), NULL);
    // KQGS is asked for only after KQDS succeeded, since one without the other gives no limit.
    if (NT_SUCCESS(status)) status = SarACPIGetPowerTable(adapter, "KQGS", sar->Kqgs, sizeof(sar->Kqgs), NULL);
    if (!NT_SUCCESS(status)) {
        DBG_INFO(DBG_COMP_INIT, "no SAR tables: limits from the file alone");
        return STATUS_UNSUCCESSFUL;
    }
    sar->TablesRead = 1;
    // Value 4 of KQDS switches the limits on. With 0 there, TablesRead is 1 and the call succeeds,
    // but SarGetSarTablePowerLimit still returns FALSE.
    sar->Enabled = sar->Kqds[4] != 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

// Picks which set of caps in KQGS applies to the working country. In version 1, JP and KR belong
// to group 2 and unlisted countries to group 3. In version 2, KR is group 3, JP group 4 and
// unlisted countries group 5. For any other version the group is 1 whatever the country.
void SarVersionCountryMapping(PADAPTER_BLOCK adapter) {
    const UCHAR* code = adapter->Registry.Working.CountryCode;
    const UCHAR version = adapter->Sar.Kqgs[4];
    UCHAR group = 1;
    if (version == 1 || version == 2) {
        if (InList(kGroup1, KQ_ARRAY_SIZE(kGroup1), code)) group = 1;
        else if (InList(kGroup2, KQ_ARRAY_SIZE(kGroup2), code)) group = 2;
        else if (version == 1) group = (Is(code, 'J', 'P') || Is(code, 'K', 'R')) ? 2 : 3;
        else if (Is(code, 'K', 'R')) group = 3;
        else if (Is(code, 'J', 'P')) group = 4;
        else group = 5;
    }
    adapter->Sar.CountryGroup = group;
}

// The limit is a base value from KQDS plus a group offset from KQGS, held down to the group's cap,
// which sits just before the offset. Channel 6 in group 2 with table 1 uses Kqds[7], cap Kqgs[12]
// and offset Kqgs[13]. `*limit` is written only when TRUE is returned.
BOOLEAN SarGetSarTablePowerLimit(PADAPTER_BLOCK adapter, UCHAR channel, PUCHAR limit) {
    SAR_CONTEXT* sar = &adapter->Sar;
    if (limit == NULL || sar->Enabled == 0) return FALSE;
    // Mode is read on each call, so a sensor change takes effect the next time limits are worked
    // out. A mode other than 2 means table 1.
    const BOOLEAN second = ReadNoFence(&sar->Mode) == 2 ? TRUE : FALSE;
    // The group is worked out again here because the working country code may have changed since
    // the tables were read.
    SarVersionCountryMapping(adapter);
    const ULONG g = sar->CountryGroup;
    ULONG valueIndex = 0, capIndex = 0;
    // The four ranges leave gaps, and a channel in one, such as 96, gets no SAR limit. Channels 1
    // to 14 have their own cap and offset; the three higher ranges share one pair per group and
    // differ only in the base value.
    if (channel >= 1 && channel <= 14) {
        valueIndex = second ? 13 : 7;
        capIndex = 5 * g + 2;
    } else if (channel >= 36 && channel <= 64) {
        valueIndex = second ? 14 : 8;
        capIndex = 5 * g + 4;
    } else if (channel >= 100 && channel <= 144) {
        valueIndex = second ? 16 : 10;
        capIndex = 5 * g + 4;
    } else if (channel >= 149 && channel <= 165) {
        valueIndex = second ? 17 : 11;
        capIndex = 5 * g + 4;
    } else {
        DBG_VERBOSE(DBG_COMP_INIT, "channel %u has no SAR range", (unsigned)channel);
        return FALSE;
    }
    // A short "KQGS" has no caps for groups 4 and 5.
    if (capIndex + 1 >= sar->KqgsCount) {
        DBG_WARN(DBG_COMP_INIT, "SAR group %u not in a %u-value KQGS", (unsigned)g, (unsigned)sar->KqgsCount);
        return FALSE;
    }
    const UCHAR cap = sar->Kqgs[capIndex];
    // With a base of 40, an offset of 6 and a cap of 44, the sum 46 is cut to 44.
    const UCHAR value = (UCHAR)(sar->Kqds[valueIndex] + sar->Kqgs[capIndex + 1]);
    *limit = value < cap ? value : cap;
    return TRUE;
}

// Callers depend on this order: enabled, mode, sensor open, answer of sensor method 1.
void SarGetStateValues(PADAPTER_BLOCK adapter, ULONG state[4]) {
    state[0] = adapter->Sar.Enabled;
    state[1] = (ULONG)ReadNoFence(&adapter->Sar.Mode);
    state[2] = adapter->Sar.SensorOpen;
    state[3] = adapter->Sar.SensorMethod1;
}

// ---- the WMI sensor ---------------------------------------------------------------------
NTSTATUS SarGetSensorData(PADAPTER_BLOCK adapter, ULONG methodId, PULONG value) {
    SAR_CONTEXT* sar = &adapter->Sar;
    *value = 0;
    // The sensor block and the instance name must both be in place; SarOpenSensorObject fetches
    // the name before its first call here.
    if (sar->SensorBlock == NULL) return STATUS_UNSUCCESSFUL;
    UNICODE_STRING name;
    name.Buffer = sar->InstanceName;
    // The name is a counted string: its length in bytes comes from the query answer, and no
    // terminator is needed.
    name.Length = sar->InstanceNameBytes;
    name.MaximumLength = sizeof(sar->InstanceName);
    UCHAR buffer[4] = {0, 0, 0, 0};
    ULONG size = sizeof(buffer);
    // The method gets no input (input size 0). `size` goes in as the buffer's capacity and comes
    // back as the number of bytes delivered.
    NTSTATUS status = IoWMIExecuteMethod(sar->SensorBlock, &name, methodId, 0, &size, buffer);
    if (!NT_SUCCESS(status) || size != sizeof(buffer)) {
        DBG_WARN(DBG_COMP_INIT, "SAR sensor method %u 0x%08x", (unsigned)methodId, (unsigned)status);
        // A call that succeeds with other than 4 bytes is turned into a failure, so callers never
        // take a partial value as success.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    *value = ReadU32(buffer);
    return STATUS_SUCCESS;
}

// Stores mode 2 for the two table 2 answers and 1 for the rest. The store is atomic because the
// notification callback and the open path both come through here while other code reads the mode.
void SarRecordSensorMode(PADAPTER_BLOCK adapter, ULONG value) {
    const LONG mode = (value == kSensorModeTable2A || value == kSensorModeTable2B) ? 2 : 1;
    InterlockedExchange(&adapter->Sar.Mode, mode);
}

// The callback receives the adapter pointer as its context, so the adapter must stay valid until
// NotifyBlock is released. On failure NotifyBlock is NULL again and nothing is left to undo.
NTSTATUS SarRegisterForWmiNotification(PADAPTER_BLOCK adapter) {
    SAR_CONTEXT* sar = &adapter->Sar;
    NTSTATUS status = IoWMIOpenBlock(&kNotifyGuid, WMIGUID_NOTIFICATION, &sar->NotifyBlock);
    if (!NT_SUCCESS(status)) {
        sar->NotifyBlock = NULL;
        return status;
    }
    status = IoWMISetNotificationCallback(sar->NotifyBlock, SarWmiNotificationCallback, adapter);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(sar->NotifyBlock);
        sar->NotifyBlock = NULL;
    }
    return status;
}

namespace {

// Takes the first instance's name out of the query-all-data answer.
BOOLEAN TakeInstanceName(SAR_CONTEXT* sar) {
    const UCHAR* d = sar->InstanceData;
    const ULONG size = sar->InstanceDataSize;
    if (d == NULL || size < WMI_ALL_DATA_HEADER_BYTES || ReadU32(d + 4) == 0) return FALSE;
    const ULONG at = ReadU32(d + 8);
    // At least the two-byte length must fit at this offset. Subtracting after at > size is ruled
    // out keeps the test from wrapping.
    if (at > size || size - at < 2) return FALSE;
    const ULONG bytes = ReadU16(d + at);
    // The length counts bytes of 16-bit characters, so it must be even. It must also fit both
    // InstanceName and the answer: with size 100 and the name entry at 60, at most 38 bytes can
    // follow its length field.
    if ((bytes & 1u) != 0 || bytes == 0 || bytes > sizeof(sar->InstanceName) || size - at - 2 < bytes) return FALSE;
    MemoryCopy(sar->InstanceName, d + at + 2, bytes);
    sar->InstanceNameBytes = (USHORT)bytes;
    return TRUE;
}

// Shared by the close and by the failure paths of the open, so it accepts any partly built state.
// Each pointer is cleared after its release, which makes a second call do nothing.
void ReleaseSensorObjects(SAR_CONTEXT* sar) {
    // The notification goes first: its release waits for a running callback.
    if (sar->NotifyBlock != NULL) ObDereferenceObject(sar->NotifyBlock);
    sar->NotifyBlock = NULL;
    if (sar->SensorBlock != NULL) ObDereferenceObject(sar->SensorBlock);
    sar->SensorBlock = NULL;
    if (sar->InstanceData != NULL) FreeMemoryWithMetaData(sar->InstanceData, sar->InstanceDataSize);
    sar->InstanceData = NULL;
    sar->InstanceDataSize = 0;
    sar->InstanceNameBytes = 0;
}

}  // namespace

NTSTATUS SarOpenSensorObject(PADAPTER_BLOCK adapter) {
    SAR_CONTEXT* sar = &adapter->Sar;
    sar->OpenStatus = STATUS_UNSUCCESSFUL;
    InterlockedExchange(&sar->Mode, 1);
    if (sar->SensorOpen) return STATUS_SUCCESS;
    // Lifted before the notification is registered; while it is set, SarWmiNotificationCallback
    // ignores what arrives.
    InterlockedExchange(&sar->Closing, 0);
    UNICODE_STRING routine;
    RtlInitUnicodeString(&routine, KQ_WSTR("IoWMIOpenBlock"));
    // The tests run in order, so the block is opened only if the setting allows it and the system
    // has the routine. Each of these cases counts as having no sensor and is traced as
    // information, not as a warning.
    if (adapter->Registry.SarSensorMode == 0 || MmGetSystemRoutineAddress(&routine) == NULL ||
        !NT_SUCCESS(IoWMIOpenBlock(&kSensorGuid, WMIGUID_EXECUTE | WMIGUID_QUERY, &sar->SensorBlock))) {
        sar->SensorBlock = NULL;
        DBG_INFO(DBG_COMP_INIT, "no SAR sensor");
        return STATUS_NOT_SUPPORTED;
    }
    ULONG size = 0;
    // The first query has no buffer and serves to learn the size, so the expected answer is
    // STATUS_BUFFER_TOO_SMALL. A plain success here is treated as failure, as is a size of 0 or
    // above 64 KiB.
    NTSTATUS status = IoWMIQueryAllData(sar->SensorBlock, &size, NULL);
    if (status == STATUS_BUFFER_TOO_SMALL && size > 0 && size <= 0x10000u &&
        NT_SUCCESS(KQ_ALLOC(adapter, &sar->InstanceData, size, KQ_TAG_SAR)) && sar->InstanceData != NULL) {
        // Recorded at once, because ReleaseSensorObjects passes this size when it frees the
        // buffer.
        sar->InstanceDataSize = size;
        MemoryZero(sar->InstanceData, size);
        // A separate variable takes the second query's size, so the allocation size in
        // InstanceDataSize is not overwritten.
        ULONG got = size;
        status = IoWMIQueryAllData(sar->SensorBlock, &got, sar->InstanceData);
        if (NT_SUCCESS(status) && (got > size || !TakeInstanceName(sar))) status = STATUS_UNSUCCESSFUL;
    } else {
        sar->InstanceData = NULL;
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_INIT, "SAR sensor instance data refused 0x%08x", (unsigned)status);
        ReleaseSensorObjects(sar);
        sar->OpenStatus = status;
        return status;
    }
    ULONG value = 0;
    // Method 1 is optional: its answer is kept for SarGetStateValues and a failure is ignored.
    // Method 2 must answer exactly 1, and only then is method 3 asked for the mode.
    if (NT_SUCCESS(SarGetSensorData(adapter, 1, &value))) sar->SensorMethod1 = value;
    status = SarGetSensorData(adapter, 2, &value);
    if (NT_SUCCESS(status) && value != 1) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) status = SarGetSensorData(adapter, 3, &value);
    if (!NT_SUCCESS(status)) {
        ReleaseSensorObjects(sar);
        sar->OpenStatus = status;
        return status;
    }
    // The mode is recorded before the notification is registered, so the callback compares against
    // a real answer from the sensor.
    SarRecordSensorMode(adapter, value);
    status = SarRegisterForWmiNotification(adapter);
    sar->OpenStatus = status;
    if (!NT_SUCCESS(status)) {
        ReleaseSensorObjects(sar);
        return status;
    }
    sar->SensorOpen = 1;
    // Only table 2 needs the limits set again, since this function put the mode to 1 at its start.
    // A failure is traced, and the sensor stays open.
    if (ReadNoFence(&sar->Mode) == 2) {
        NTSTATUS domain = DomainConfigureDomainInfo(adapter, adapter->Ports[0]);
        if (!NT_SUCCESS(domain)) DBG_WARN(DBG_COMP_INIT, "limits under table 2: 0x%08x", (unsigned)domain);
    }
    return STATUS_SUCCESS;
}

void KQ_API SarWmiNotificationCallback(PVOID wnode, PVOID context) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    if (wnode == NULL || adapter == NULL) return;
    if (MemoryEqual(wnode, &kNotifyGuid, sizeof(GUID)) == 0) return;
    // Checked before the sensor is touched; SarCloseSensorObject raises Closing before it releases
    // the blocks.
    if (!SensorUsable(adapter)) {
        DBG_INFO(DBG_COMP_INIT, "SAR notification while closing: ignored");
        return;
    }
    ULONG value = 0;
    // The notification only says that something changed; the value itself is fetched with method
    // 3. If that fails, the old mode stays and the event is not counted.
    if (!NT_SUCCESS(SarGetSensorData(adapter, 3, &value))) return;
    const LONG before = ReadNoFence(&adapter->Sar.Mode);
    SarRecordSensorMode(adapter, value);
    InterlockedIncrement(&adapter->Sar.Notifications);
    // The limits are computed again only if the table really changed, so repeated events with the
    // same answer cost just the query. Closing is tested once more because the close may have
    // begun during that query.
    if (ReadNoFence(&adapter->Sar.Mode) != before && SensorUsable(adapter)) {
        DBG_INFO(DBG_COMP_INIT, "SAR mode %d -> %d", (int)before, (int)ReadNoFence(&adapter->Sar.Mode));
        NTSTATUS status = DomainConfigureDomainInfo(adapter, adapter->Ports[0]);
        if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_INIT, "limits after SAR change: 0x%08x", (unsigned)status);
    }
}

void SarCloseSensorObject(PADAPTER_BLOCK adapter) {
    SAR_CONTEXT* sar = &adapter->Sar;
    // With the setting at 0, SarOpenSensorObject returns before it creates any object.
    if (adapter->Registry.SarSensorMode == 0) return;
    // This must come before the release: a callback that is already running then skips its
    // remaining work, and the release of the notification block has less to wait for.
    InterlockedExchange(&sar->Closing, 1);
    ReleaseSensorObjects(sar);
    sar->SensorOpen = 0;
    sar->SensorMethod1 = 0;
    sar->OpenStatus = 0;
    // Mode 0 marks the sensor as closed. Code that tests for mode 2 treats it like table 1.
    InterlockedExchange(&sar->Mode, 0);
    sar->OpenedByScan = 0;
}

// ---- SMBIOS copy -----------------------------------------------------------------------------
NTSTATUS SmBiosSarOpenObject(PADAPTER_BLOCK adapter) {
    SAR_CONTEXT* sar = &adapter->Sar;
    // An existing copy is kept, so repeated opens neither allocate nor read the table again.
    if (sar->SmbiosCopy != NULL) return STATUS_SUCCESS;
    // The library has to be initialised before its firmware table routine may be called.
    NTSTATUS status = AuxKlibInitialize();
    if (!NT_SUCCESS(status)) return status;
    ULONG size = 0;
    (void)AuxKlibGetSystemFirmwareTable(FIRMWARE_TABLE_PROVIDER_RSMB, 0, NULL, 0, &size);
    // The status of the size query is ignored because the size alone decides: a table with nothing
    // behind its header, or one above 1 MiB, counts as not found.
    if (size <= SMBIOS_RAW_HEADER_BYTES || size > 0x100000u) return STATUS_NOT_FOUND;
    status = KQ_ALLOC(adapter, &sar->SmbiosCopy, size, KQ_TAG_SAR);
    if (!NT_SUCCESS(status) || sar->SmbiosCopy == NULL) {
        sar->SmbiosCopy = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG length = 0;
    status = AuxKlibGetSystemFirmwareTable(FIRMWARE_TABLE_PROVIDER_RSMB, 0, sar->SmbiosCopy, size, &length);
    // The table must have exactly the size asked for before; one that changed between the two
    // calls is refused.
    if (!NT_SUCCESS(status) || length != size) {
        FreeMemoryWithMetaData(sar->SmbiosCopy, size);
        sar->SmbiosCopy = NULL;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // Set only on success. The failure path above frees the copy with the local size, and
    // SmBiosSarCloseObject later needs this one.
    sar->SmbiosCopySize = size;
    DBG_INFO(DBG_COMP_INIT, "SMBIOS SAR: %u bytes", (unsigned)size);
    for (ULONG at = 0; at < size; at += 16) {
        // Each byte takes two hex digits and a space, so 16 bytes and the terminator fill the 49
        // characters exactly.
        char line[16 * 3 + 1];
        ULONG n = 0;
        // The second condition ends the last row early: for 20 bytes, the row at 16 prints 4.
        for (ULONG i = 0; i < 16 && at + i < size; i++) {
            const char* hex = "0123456789abcdef";
            line[n++] = hex[sar->SmbiosCopy[at + i] >> 4];
            line[n++] = hex[sar->SmbiosCopy[at + i] & 15];
            line[n++] = ' ';
        }
        line[n] = 0;
        DBG_VERBOSE(DBG_COMP_INIT, "SMBIOS SAR %04x: %s", (unsigned)at, line);
    }
    return STATUS_SUCCESS;
}

// May be called without an open copy. Clearing the pointer lets SmBiosSarOpenObject read the table
// afresh.
void SmBiosSarCloseObject(PADAPTER_BLOCK adapter) {
    SAR_CONTEXT* sar = &adapter->Sar;
    if (sar->SmbiosCopy != NULL) FreeMemoryWithMetaData(sar->SmbiosCopy, sar->SmbiosCopySize);
    sar->SmbiosCopy = NULL;
    sar->SmbiosCopySize = 0;
}
