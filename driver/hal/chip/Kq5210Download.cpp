// KQ5210 firmware download: pre-download init, the ROM patch under the patch
// semaphore, the RAM code by regions, the firmware start, and the
// post-download initialisation commands.  Passive level, caller's thread.
#include "Common/KqBase.h"

#include "Common/FwCmd.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwEvent.h"
#include "hal/common/HalHwCtrl.h"
#include "hal/chip/Kq5210Chip.h"
#include "hal/chip/Kq5210Image.h"
#include "hal/common/HalPdma.h"
#include "os/ndis_file.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

#define KQ_TAG_FIRMWARE KQ_POOL_TAG('Q', 'K', 'F', 'W')

namespace {

constexpr WCHAR kEepromName[] = u"EEPROM_KQ5230.bin";
// Reads of the sync value, with a 1 ms sleep after each miss, so this wait gives up after roughly
// half a second or a little more, because a sleep can overrun.
constexpr ULONG kSyncPolls = 501;
constexpr ULONG kRunPolls = 500;
constexpr ULONG kSemaphoreSends = 50;
// Bounds the busy check for one chunk to ten reads 1 ms apart. A chip that stays busy therefore
// adds about 10 ms per chunk, or about 5 s over 512 chunks.
constexpr ULONG kBusyReads = 10;

// The read status is dropped and v starts at 0, so a read that stores nothing looks like a
// register holding 0. Callers must accept that: KQ5210SendChunks takes 0 as not busy, and
// KQ5210PreFirmwareDownloadInit takes it as a reason to restart the DMA engine.
ULONG Read(PADAPTER_BLOCK adapter, ULONG reg) {
    ULONG v = 0;
    (void)NdisCommonHifReadRegister(adapter, reg, &v);
    return v;
}

// Writes the value low byte first whatever the alignment of p, as the command payloads are laid
// out in plain byte arrays. 0x80000000 becomes 00 00 00 80.
void Put32(PUCHAR p, ULONG v) {
    for (int i = 0; i < 4; i++) p[i] = (UCHAR)(v >> (8 * i));
}

// Spins in 50 microsecond stalls, 20 to the millisecond, without giving up the processor. Keep the
// argument small; longer waits belong in SleepMs.
void BusyWaitMs(ULONG ms) {
    for (ULONG i = 0; i < 20 * ms; i++) KeStallExecutionProcessor(50);
}

// NdisMSleep takes microseconds and may block, so callers must run at PASSIVE_LEVEL.
void SleepMs(ULONG ms) { NdisMSleep(1000 * ms); }

// Common exit for the commands built here. They go out through the first port, so one must exist
// before a download starts. No response buffer is handed over, so the return value is a status
// only; an answer such as the patch semaphore's has to be picked up from adapter state.
NTSTATUS Send(PADAPTER_BLOCK adapter, UCHAR cmdId, UCHAR cmdType, UCHAR extId, UCHAR setQuery, UCHAR rspType,
              const VOID* payload, USHORT length) {
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    return KqCmdSendSetQueryRequest(port, cmdId, cmdType, extId, setQuery, rspType, payload, length, NULL, 0, 0);
}

}  // namespace

// ---- files ---------------------------------------------------------------------------
NTSTATUS FileOpen(PCWSTR name, FW_FILE* f) {
    MemoryZero(f, sizeof(*f));
    NDIS_STRING text;
    RtlInitUnicodeString(&text, name);
    NDIS_PHYSICAL_ADDRESS highest;
    // All bits set means no upper limit on the physical address of the file's memory.
    highest.QuadPart = -1;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    UINT length = 0;
    NdisOpenFile(&status, &f->Handle, &length, &text, highest);
    // An empty file counts as a failure even though the open succeeded, which is why the handle
    // may still need closing here.
    if (status != NDIS_STATUS_SUCCESS || length == 0) {
        DBG_ERROR(DBG_COMP_CHIP, "firmware file open failed: 0x%08x, %u bytes", (unsigned)status, (unsigned)length);
        if (f->Handle != NULL) NdisCloseFile(f->Handle);
        f->Handle = NULL;
        return STATUS_UNSUCCESSFUL;
    }
    PVOID mapped = NULL;
    NdisMapFile(&status, &mapped, f->Handle);
    if (status != NDIS_STATUS_SUCCESS || mapped == NULL) {
        DBG_ERROR(DBG_COMP_CHIP, "firmware file map failed: 0x%08x", (unsigned)status);
        NdisCloseFile(f->Handle);
        f->Handle = NULL;
        return STATUS_UNSUCCESSFUL;
    }
    f->Data = (const UCHAR*)mapped;
    f->Length = length;
    f->Mapped = 1;
    return STATUS_SUCCESS;
}

// Unmaps before closing, since the mapping belongs to the handle. Clearing the record makes a
// second call harmless, but pointers into Data are dead from here on.
void FileClose(FW_FILE* f) {
    if (f->Handle == NULL) return;
    if (f->Mapped) NdisUnmapFile(f->Handle);
    NdisCloseFile(f->Handle);
    MemoryZero(f, sizeof(*f));
}

namespace {

// ---- download commands -------------------------------------------------------------------
NTSTATUS KQ5210InitDownload(PADAPTER_BLOCK adapter, ULONG address, ULONG length, ULONG mode) {
    UCHAR p[12];
    Put32(p, address);
    Put32(p + 4, length);
    Put32(p + 8, mode);
    UCHAR id = address == KQ5210_ROM_PATCH_ADDRESS ? 5 : 1;
    return Send(adapter, id, KQ_TARGET_ADDRESS_LEN_REQ, 0, FW_CMD_SET, INIT_CMD_SET_AND_WAIT_RSP, p, sizeof(p));
}

NTSTATUS KQ5210FwScatter(PADAPTER_BLOCK adapter, const UCHAR* data, USHORT length) {
    return Send(adapter, 0, KQ_FW_SCATTER, 0, FW_CMD_SET, INIT_CMD_NA, data, length);
}

NTSTATUS KQ5210FwStart(PADAPTER_BLOCK adapter, ULONG option, ULONG address) {
    UCHAR p[8];
    Put32(p, option);
    Put32(p + 4, address);
    return Send(adapter, 2, KQ_FW_START_REQ, 0, FW_CMD_SET, INIT_CMD_NA_AND_WAIT_RETRY_RSP, p, sizeof(p));
}

// The returned status only tells whether the command went through. The semaphore's answer is read
// from FwEvent.PatchSemaStatus by KQ5210LoadRomPatch.
NTSTATUS KQ5210PatchSemControl(PADAPTER_BLOCK adapter, UCHAR operation) {
    UCHAR p[4] = {operation, 0, 0, 0};
    return Send(adapter, 0x10, KQ_PATCH_SEM_CONTROL, 0, FW_CMD_QUERY, INIT_CMD_QUERY_AND_WAIT_RSP, p, sizeof(p));
}

NTSTATUS KQ5210PatchFinish(PADAPTER_BLOCK adapter) {
    UCHAR p[4] = {0, 0, 0, 0};
    return Send(adapter, 7, KQ_PATCH_FINISH_REQ, 0, FW_CMD_SET, INIT_CMD_NA_AND_WAIT_RETRY_RSP, p, sizeof(p));
}

// Polls the sync value for `expected`: `polls` reads, 1 ms apart.
BOOLEAN WaitSync(PADAPTER_BLOCK adapter, ULONG expected, ULONG polls) {
    for (ULONG i = 0; i < polls; i++) {
        if (KQ5210GetFwSyncValue(adapter) == expected) return TRUE;
        SleepMs(1);
    }
    DBG_ERROR(DBG_COMP_CHIP, "firmware sync value never reached %u", (unsigned)expected);
    return FALSE;
}

// ---- chip-configuration text ------------------------------------------------------------------
ULONG AppendText(PUCHAR out, ULONG at, ULONG cap, const char* text) {
    while (*text != 0 && at + 1 < cap) out[at++] = (UCHAR)*text++;
    return at;
}

// Collects digits from the lowest up and then writes them backwards: 240 is stored as 0, 4, 2 and
// comes out as "240". The do loop makes 0 print as one digit, and a 32-bit value needs at most 10
// of the 12 places.
ULONG AppendDecimal(PUCHAR out, ULONG at, ULONG cap, ULONG value) {
    char digits[12];
    ULONG n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < sizeof(digits));
    while (n > 0 && at + 1 < cap) out[at++] = (UCHAR)digits[--n];
    return at;
}

ULONG TextLength(const char* s) {
    ULONG n = 0;
    while (s[n] != 0) n++;
    return n;
}

// "word a" or "word a b" (twoValues) as a 328-byte chip-configuration payload.
NTSTATUS SendChipConfig(PADAPTER_BLOCK adapter, const char* word, ULONG a, BOOLEAN twoValues, ULONG b) {
    PUCHAR p = NULL;
    KQ_RETURN_IF_FAILED(KQ_ALLOC(adapter, &p, KQ5210_CHIP_CONFIG_PAYLOAD, KQ_TAG_FIRMWARE));
    MemoryZero(p, KQ5210_CHIP_CONFIG_PAYLOAD);
    // The size the firmware takes is the word plus a fixed room for the values.
    USHORT size = (USHORT)(TextLength(word) + (twoValues ? 4u : 2u));
    p[4] = (UCHAR)size;
    p[5] = (UCHAR)(size >> 8);
    // The text starts after an 8-byte header, of which only bytes 4 and 5 are filled; the rest
    // stays zero from the clearing above.
    PUCHAR text = p + 8;
    const ULONG cap = KQ5210_CHIP_CONFIG_PAYLOAD - 8;
    ULONG at = AppendText(text, 0, cap, word);
    at = AppendText(text, at, cap, " ");
    at = AppendDecimal(text, at, cap, a);
    if (twoValues) {
        at = AppendText(text, at, cap, " ");
        at = AppendDecimal(text, at, cap, b);
    }
    // Always inside the buffer, because the append helpers stop with at no higher than cap - 1,
    // which is 319 here.
    text[at] = 0;
    DBG_INFO(DBG_COMP_CHIP, "chip config \"%s\"", (const char*)text);
    NTSTATUS status = Send(adapter, CMD_ID_CHIP_CONFIG, EXT_CID, 0, FW_CMD_SET, INIT_CMD_SET, p,
                           (USHORT)KQ5210_CHIP_CONFIG_PAYLOAD);
    FreeMemoryWithMetaData(p, KQ5210_CHIP_CONFIG_PAYLOAD);
    return status;
}

// Thin wrappers over the chip operations: an empty slot is "not supported".
NTSTATUS ChipOp(PADAPTER_BLOCK adapter, CHIP_OP* op) {
    if (op == NULL) return STATUS_NOT_SUPPORTED;
    return op(adapter);
}

}  // namespace

// Sends data in order and stops at the first chunk that fails, leaving the chip with a partial
// image. With the 2,048-byte limit, 5,000 bytes go as 2,048, 2,048 and 904. A length of 0 sends
// nothing and succeeds. KQ5210InitDownload must have announced the target first.
NTSTATUS KQ5210SendChunks(PADAPTER_BLOCK adapter, const UCHAR* data, ULONG length) {
    // Set by KQ5210PreFirmwareDownloadInit. While it is 0 the busy check is skipped altogether and
    // chunks go out back to back.
    ULONG busyReg = adapter->Chip.DownloadBusyRegister;
    for (ULONG offset = 0; offset < length; offset += KQ5210_CHUNK_MAX) {
        ULONG left = length - offset;
        USHORT chunk = (USHORT)(left < KQ5210_CHUNK_MAX ? left : KQ5210_CHUNK_MAX);
        // A chip that stays busy does not stop the download: after ten busy
        // reads the chunk goes anyway and the command layer's limits apply.
        for (ULONG i = 0; busyReg != 0 && i < kBusyReads; i++) {
            if ((Read(adapter, busyReg) & 0x2u) == 0) break;
            BusyWaitMs(1);
        }
        NTSTATUS status = KQ5210FwScatter(adapter, data + offset, chunk);
        if (!NT_SUCCESS(status)) {
            DBG_ERROR(DBG_COMP_CHIP, "download chunk at %u failed: 0x%08x", (unsigned)offset, (unsigned)status);
            return status;
        }
        adapter->Chip.LastDownloadChunks++;
    }
    return STATUS_SUCCESS;
}

// Brings the chip to a state that accepts download commands. It has to run before the patch and
// RAM steps, as it also sets the busy register that KQ5210SendChunks polls.
NTSTATUS KQ5210PreFirmwareDownloadInit(PADAPTER_BLOCK adapter) {
    adapter->Chip.DownloadBusyRegister = KQ5210_REG_DOWNLOAD_BUSY;
    adapter->InternalCmd.SeqNum[0].Store(0);
    if (adapter->HifPci != NULL) WriteUCharRelease(&adapter->HifPci->FwOwn, 1);
    NTSTATUS result = STATUS_SUCCESS;
    // A nonzero sync value means the chip already reports some state, so taking ownership is only
    // attempted and its result ignored. At zero, ownership and the ready value are both required,
    // and a failure of either ends the call.
    if (KQ5210GetFwSyncValue(adapter) != KQ5210_FW_SYNC_NONE) {
        (void)NdisCommonHifForceDriverOwn(adapter);
    } else {
        KQ_RETURN_IF_FAILED(NdisCommonHifForceDriverOwn(adapter));
        if (!WaitSync(adapter, KQ5210_FW_SYNC_READY, kSyncPolls)) return STATUS_UNSUCCESSFUL;
        // The result is kept instead of returned at once, so the DMA check below still runs when
        // this call fails.
        result = NdisCommonHifPmSetDriverOwn(adapter);
    }
    ULONG cfg = Read(adapter, 0x4208);
    // Both bit 0 and bit 2 must be set to leave the DMA engine alone. A reading of 0x1 or 0x4
    // leads to the restart, while 0x5 or 0xF does not. The restart turns the engine off, waits for
    // it to go idle and turns it on again; a wait that times out does not stop it.
    if ((cfg & 0x5u) != 0x5u) {
        HalWpdmaEnable(adapter, FALSE);
        (void)HalWaitWpdmaIdle(adapter, 100, 1000);
        HalWpdmaEnable(adapter, TRUE);
    }
    return result;
}

// Parses the patch file before asking for the semaphore, so an unusable file fails without any
// command sent. The file stays mapped until the last chunk and the finish command have gone out,
// and each exit after the open closes it.
NTSTATUS KQ5210LoadRomPatch(PADAPTER_BLOCK adapter) {
    PKQ5210_CHIP_CONTEXT chip = &adapter->Chip;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED) || chip->FwInfo.RomPatchFileName == NULL) {
        DBG_ERROR(DBG_COMP_CHIP, "no ROM patch: adapter removed or revision %u unknown", (unsigned)chip->ChipRevision);
        return STATUS_UNSUCCESSFUL;
    }
    FW_FILE file;
    KQ_RETURN_IF_FAILED(FileOpen(chip->FwInfo.RomPatchFileName, &file));
    KQ5210_ROM_PATCH patch;
    if (!NT_SUCCESS(Kq5210ParseRomPatch(file.Data, file.Length, &patch))) {
        FileClose(&file);
        return STATUS_UNSUCCESSFUL;
    }
    // The semaphore answer arrives as an init-mode event; what an earlier
    // download left there says nothing about this one.
    adapter->FwEvent.PatchSemaStatus = 0;
    // Asks again while the answer is still 0, up to 50 times. A failed send ends the loop early.
    for (ULONG i = 0; i < kSemaphoreSends; i++) {
        if (!NT_SUCCESS(KQ5210PatchSemControl(adapter, 1))) break;
        if (adapter->FwEvent.PatchSemaStatus != 0) break;
    }
    // Taken once, so the switch and the error log work on the same value even if another event
    // arrives.
    UCHAR sem = adapter->FwEvent.PatchSemaStatus;
    NTSTATUS status = STATUS_SUCCESS;
    switch (sem) {
    // The chip needs no data in this case. The saved patch header is left as it was, because it is
    // only copied further down.
    case 1:
        DBG_INFO(DBG_COMP_CHIP, "ROM patch already in the chip");
        FileClose(&file);
        return STATUS_SUCCESS;
    case 0:
    case 2:
        break;
    default:
        DBG_ERROR(DBG_COMP_CHIP, "patch semaphore status %u", (unsigned)sem);
        FileClose(&file);
        return STATUS_UNSUCCESSFUL;
    }
    // The copy in the chip context outlives the file, which is closed before this function
    // returns.
    MemoryCopy(chip->RomPatchHeader, patch.HeaderCopy, sizeof(chip->RomPatchHeader));
    chip->RomPatchHeaderValid = 1;
    DBG_INFO(DBG_COMP_CHIP, "ROM patch %.16s %.4s 0x%08x 0x%08x, %u bytes", patch.Header.BuildDate,
             patch.Header.Platform, (unsigned)patch.Header.HwSwVersion, (unsigned)patch.Header.PatchVersion,
             (unsigned)patch.BodyLength);
    status = KQ5210InitDownload(adapter, KQ5210_ROM_PATCH_ADDRESS, patch.BodyLength, 0x80000000u);
    if (!NT_SUCCESS(status)) {
        FileClose(&file);
        return status;
    }
    // A chunk failure is only remembered here, so the finish command is still sent and the file
    // closed. It then takes precedence over the finish status in the return value.
    BOOLEAN chunksFailed = !NT_SUCCESS(KQ5210SendChunks(adapter, patch.Body, patch.BodyLength));
    NTSTATUS finish = KQ5210PatchFinish(adapter);
    FileClose(&file);
    if (chunksFailed) return STATUS_UNSUCCESSFUL;
    return finish;
}

// Downloads the RAM code region by region, starts it and waits until the sync value shows it
// running. The regions are read straight from the mapped file, so the file must stay open until
// the last chunk is sent.
NTSTATUS KQ5210LoadFirmware(PADAPTER_BLOCK adapter) {
    PKQ5210_CHIP_CONTEXT chip = &adapter->Chip;
    FW_FILE file;
    KQ_RETURN_IF_FAILED(FileOpen(chip->FwInfo.RamCodeFileName, &file));
    KQ5210_RAM_IMAGE image;
    NTSTATUS status = Kq5210ParseRamCode(file.Data, file.Length, &image);
    if (!NT_SUCCESS(status)) {
        FileClose(&file);
        return STATUS_UNSUCCESSFUL;
    }
    DBG_INFO(DBG_COMP_CHIP, "RAM code %.10s %.15s chip 0x%02x eco %u, %u regions", image.Trailer.Version,
             image.Trailer.BuildDate, (unsigned)image.Trailer.ChipInfo, (unsigned)image.Trailer.EcoVersion + 1u,
             (unsigned)image.RegionCount);
    // Repeats the ownership and ready steps of the pre-download init if the sync value reads 0 at
    // this point, since the commands below need a chip that is ready.
    if (KQ5210GetFwSyncValue(adapter) == KQ5210_FW_SYNC_NONE) {
        status = NdisCommonHifForceDriverOwn(adapter);
        if (!NT_SUCCESS(status)) {
            FileClose(&file);
            return status;
        }
        if (!WaitSync(adapter, KQ5210_FW_SYNC_READY, kSyncPolls)) {
            FileClose(&file);
            return STATUS_UNSUCCESSFUL;
        }
    }
    for (ULONG k = 0; k < image.RegionCount; k++) {
        const KQ5210_RAM_REGION* r = &image.Regions[k];
        // Such a region still counts in RegionCount but nothing of it reaches the chip, neither
        // the address command nor its data.
        if (r->Features & KQ5210_FEATURE_SKIP) continue;
        status = KQ5210InitDownload(adapter, r->LoadAddress, r->Length, r->ModeWord);
        if (NT_SUCCESS(status)) status = KQ5210SendChunks(adapter, file.Data + r->FileOffset, r->Length);
        if (!NT_SUCCESS(status)) {
            DBG_ERROR(DBG_COMP_CHIP, "RAM region %u failed: 0x%08x", (unsigned)k, (unsigned)status);
            FileClose(&file);
            return STATUS_UNSUCCESSFUL;
        }
    }
    // Sent only after all regions that are not skipped have gone through; a failed region returns
    // earlier, so a partial image is not started.
    status = KQ5210FwStart(adapter, image.StartOption, image.StartAddress);
    // A successful start command is not enough: success also needs the running value within 500
    // polls. The sleepy-info timer below is armed only after both.
    if (NT_SUCCESS(status) && !WaitSync(adapter, KQ5210_FW_SYNC_RUNNING, kRunPolls)) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status) && adapter->Registry.LowPowerEnable != 0) {
        WoWLANArmSleepyInfoTimer(adapter, (ULONG)adapter->Registry.SleepyInfoAvoidTime * 1000u);
    }
    FileClose(&file);
    return status;
}

NTSTATUS KQ5210SendDummyCommand(PADAPTER_BLOCK adapter) {
    return Send(adapter, 0, EXT_CID, 0, FW_CMD_SET, INIT_CMD_SET, NULL, 0);
}

NTSTATUS KQ5210QueryNicCapability(PADAPTER_BLOCK adapter) {
    return Send(adapter, CMD_ID_GET_NIC_CAPABILITY_V2, EXT_CID, 0, FW_CMD_QUERY, INIT_CMD_QUERY_AND_WAIT_RSP, NULL, 0);
}

NTSTATUS KQ5210SetBasicConfig(PADAPTER_BLOCK adapter) {
    UCHAR p[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return Send(adapter, 2, EXT_CID, 0, FW_CMD_SET, INIT_CMD_SET, p, sizeof(p));
}

// Sends the EEPROM contents, or just a 4-byte header when BinMode is not 1. Byte 0 of the header
// is 1 only when file data follows. The whole buffer is always allocated and is freed on every
// path after that.
NTSTATUS HalDownloadBufferBin(PADAPTER_BLOCK adapter) {
    PUCHAR p = NULL;
    KQ_RETURN_IF_FAILED(KQ_ALLOC(adapter, &p, KQ5210_EEPROM_PAYLOAD, KQ_TAG_FIRMWARE));
    MemoryZero(p, KQ5210_EEPROM_PAYLOAD);
    p[1] = 1;
    BOOLEAN binMode = adapter->Registry.BinMode == 1;
    if (binMode) {
        NDIS_STRING text;
        RtlInitUnicodeString(&text, kEepromName);
        NDIS_PHYSICAL_ADDRESS highest;
        highest.QuadPart = -1;
        NDIS_STATUS st = NDIS_STATUS_FAILURE;
        NDIS_HANDLE handle = NULL;
        UINT length = 0;
        NdisOpenFile(&st, &handle, &length, &text, highest);
        if (st != NDIS_STATUS_SUCCESS) {
            DBG_ERROR(DBG_COMP_CHIP, "%s failed open file status :%8x\n", "HalDownloadBufferBin", (unsigned)st);
            FreeMemoryWithMetaData(p, KQ5210_EEPROM_PAYLOAD);
            return STATUS_UNSUCCESSFUL;
        }
        // Checked before mapping and copying: the largest image, 1,536 bytes, plus the 4-byte
        // header exactly fills the 1,540-byte payload.
        if (length > KQ5210_EEPROM_MAX) {
            DBG_ERROR(DBG_COMP_CHIP, "EEPROM image of %u bytes exceeds %u", (unsigned)length, (unsigned)KQ5210_EEPROM_MAX);
            NdisCloseFile(handle);
            FreeMemoryWithMetaData(p, KQ5210_EEPROM_PAYLOAD);
            return STATUS_UNSUCCESSFUL;
        }
        PVOID mapped = NULL;
        NdisMapFile(&st, &mapped, handle);
        if (st != NDIS_STATUS_SUCCESS || mapped == NULL) {
            NdisCloseFile(handle);
            FreeMemoryWithMetaData(p, KQ5210_EEPROM_PAYLOAD);
            return STATUS_UNSUCCESSFUL;
        }
        // The buffer was cleared, so a shorter image is followed by zeros, and the full payload
        // size is sent whatever the file length.
        MemoryCopy(p + 4, mapped, length);
        NdisUnmapFile(handle);
        NdisCloseFile(handle);
        p[0] = 1;
        // The true image length, low byte first: 1,536 (0x600) is stored as 00 06.
        p[2] = (UCHAR)length;
        p[3] = (UCHAR)(length >> 8);
    }
    NTSTATUS status = Send(adapter, CMD_ID_LAYER_0_EXT_MAGIC_NUM, EXT_CID, 0x21, FW_CMD_SET, INIT_CMD_NA, p,
                           (USHORT)(binMode ? KQ5210_EEPROM_PAYLOAD : 4u));
    FreeMemoryWithMetaData(p, KQ5210_EEPROM_PAYLOAD);
    return status;
}

NTSTATUS KQ5210UpdateThermalThreshold(PADAPTER_BLOCK adapter) {
    const REGISTRY_PARAMETERS* reg = &adapter->Registry;
    NTSTATUS status = STATUS_SUCCESS;
    if (reg->DowngradeTxStreamFeatureEnable == 0) return status;
    if (reg->DowngradeTxStreamLowTempEnable != 0) {
        status = SendChipConfig(adapter, "DowngradeTxStreamLowTemp", reg->DowngradeTxStreamLowTemp & 0xFFu, FALSE, 0);
    }
    if (reg->DowngradeTxStreamHighTempEnable != 0) {
        status = SendChipConfig(adapter, "DowngradeTxStreamHighTemp", reg->DowngradeTxStreamHighTemp & 0xFFu, FALSE, 0);
    }
    return status;
}

// Without APSD there is nothing to configure, and that counts as success so the post-download init
// goes on.
NTSTATUS KQ5210SetFWChipConfig(PADAPTER_BLOCK adapter) {
    if (adapter->Registry.ApsdCapable == 0) return STATUS_SUCCESS;
    return SendChipConfig(adapter, "LinkDtSapCheckIntervalP2pGo", 240, FALSE, 0);
}

// With a quota type of 1 and a stay time of 20 the text sent is "mccTime 1 20".
NTSTATUS KQ5210SetMccTime(PADAPTER_BLOCK adapter) {
    return SendChipConfig(adapter, "mccTime", adapter->Registry.MccQuotaType, TRUE, adapter->Registry.MccStayTime);
}

// Runs once the firmware is up and sends its setup commands in a fixed order, stopping at the
// first failure. The command sequence number starts from 0 again before the first of them.
NTSTATUS KQ5210PostFwDownloadInit(PADAPTER_BLOCK adapter) {
    adapter->InternalCmd.SeqNum[0].Store(0);
    KQ_RETURN_IF_FAILED(KQ5210SendDummyCommand(adapter));
    ULONG v = Read(adapter, 0x5000A0D0u);
    // Sets bits 0, 8 and 16 and writes the other bits back as they were read.
    KQ_RETURN_IF_FAILED(NdisCommonHifWriteRegister(adapter, 0x5000A0D0u, v | 0x10101u));
    KQ_RETURN_IF_FAILED(KQ5210QueryNicCapability(adapter));
    KQ_RETURN_IF_FAILED(KQ5210SetBasicConfig(adapter));
    KQ_RETURN_IF_FAILED(HalDownloadBufferBin(adapter));
    BusyWaitMs(1);
    if (adapter->Registry.DowngradeTxStreamFeatureEnable != 0) {
        KQ_RETURN_IF_FAILED(KQ5210UpdateThermalThreshold(adapter));
    }
    KQ_RETURN_IF_FAILED(KQ5210SetFWChipConfig(adapter));
    return KQ5210SetMccTime(adapter);
}

// Top of the download path. Firmware kept alive for wake-up is left untouched. Other running
// firmware is erased first; if the chip has no erase operation, running stays TRUE, so the load is
// skipped and only the pre- and post-download steps run. An empty slot in the pre-download or load
// steps is passed over, while any other failure ends the call.
NTSTATUS HalDownloadPatchFirmware(PADAPTER_BLOCK adapter) {
    PCHIP_OPS ops = &adapter->ChipOps;
    BOOLEAN running = IsFirmwareRunning(adapter);
    if (running) {
        if (WoWLANArmed(adapter) == 1) {
            DBG_INFO(DBG_COMP_CHIP, "firmware kept running through sleep");
            return STATUS_SUCCESS;
        }
        adapter->FwCmd.FirmwareMode = FW_CMD_MODE_NORMAL;
        NTSTATUS erase = ChipOp(adapter, ops->EraseFirmware);
        if (NT_SUCCESS(erase)) {
            running = FALSE;
        } else if (erase != STATUS_NOT_SUPPORTED) {
            DBG_ERROR(DBG_COMP_CHIP, "firmware erase failed: 0x%08x", (unsigned)erase);
            return STATUS_UNSUCCESSFUL;
        }
    }
    NTSTATUS status = ChipOp(adapter, ops->PreFirmwareDownloadInit);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) return STATUS_UNSUCCESSFUL;
    if (!running) {
        // Download mode covers the patch and RAM steps only. Normal mode has to be back before the
        // post-download commands are sent.
        adapter->FwCmd.FirmwareMode = FW_CMD_MODE_DOWNLOAD;
        WoWLANClearArmed(adapter);
        WoWLANNloFirmwareGone(adapter);
        status = ChipOp(adapter, ops->LoadRomPatch);
        if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) return STATUS_UNSUCCESSFUL;
        status = ChipOp(adapter, ops->LoadFirmware);
        if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) return STATUS_UNSUCCESSFUL;
        adapter->FwCmd.FirmwareMode = FW_CMD_MODE_NORMAL;
    }
    status = ChipOp(adapter, ops->PostFwDownloadInit);
    (void)KqCmdSetFWLog(adapter);
    // Needed only when this call loaded the firmware, since the network-list offload state was
    // dropped before the load. It waits for a successful post-download init, because the firmware
    // is not set up before that.
    if (!running && NT_SUCCESS(status)) WoWLANNloConfigAgain(adapter);
    return status;
}
