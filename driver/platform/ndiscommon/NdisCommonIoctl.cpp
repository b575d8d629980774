// The control device's sub-commands and their firmware completions.
//
// Length checks come first and change nothing when they fail.  Two kinds of
// refusal: kind A (STATUS_BUFFER_OVERFLOW, the needed length reaches the
// caller) and kind B (STATUS_BUFFER_TOO_SMALL, no length).  No sub-command
// reads or writes past the `length` bytes of the caller's buffer.
#include "platform/ndiscommon/NdisCommonIoctl.h"

#include "Common/FwCmd.h"
#include "Common/KqEndian.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwEvent.h"
#include "Common/FwReader.h"
#include "Common/RegDomain.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/PhyCfg.h"
#include "hal/chip/Kq5210Image.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonDevice.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"

// Driver-wide diagnostics state: two scratch words and the PCIe link-state
// test counters; never reset.
typedef struct _IOCTL_GLOBALS {
    // Static storage: both arrays start at zero when the driver loads and are shared by all
    // adapters it serves, not kept per adapter.
    ULONG Scratch[2];
    ULONG PcieTestCounters[4];
} IOCTL_GLOBALS;
static IOCTL_GLOBALS g_Ioctl;

#define PCIE_LINK_TEST_REGISTER 0x7C030150u
// The two limits work together. Up to 4 scans are started, but all of them draw on one budget of
// 100 waits of 100000 us, so a whole search waits about 10 s at most, not 10 s per scan.
#define SCAN_SSID_ATTEMPTS 4u
#define SCAN_SSID_WAITS 100u
#define SCAN_SSID_WAIT_US 100000u


// Kind A: the caller learns the needed length.
static NTSTATUS TooSmallA(PULONG written, PULONG needed, ULONG required) {
    *written = 0;
    *needed = required;
    // The severity of the status makes the difference between the two kinds.
    // STATUS_BUFFER_OVERFLOW is a warning, and for a buffered request the I/O manager still copies
    // output back on a warning. NT_SUCCESS is false for it all the same.
    return STATUS_BUFFER_OVERFLOW;
}
// Kind B: no length reaches the caller.
static NTSTATUS TooSmallB(PULONG written, PULONG needed, ULONG required) {
    *written = 0;
    *needed = required;
    // An error status: the I/O manager copies no output back for a buffered request, so `needed`
    // is set here only for the driver's own callers.
    return STATUS_BUFFER_TOO_SMALL;
}
// Reports one length in both outputs and passes the status through. The handler is usually called
// inside the argument list, so it has finished before the lengths are written. They are set for
// failures and for STATUS_PENDING just as for success.
static NTSTATUS Done(PULONG written, PULONG needed, ULONG length, NTSTATUS status) {
    *written = length;
    *needed = length;
    return status;
}

// Sends through port 0 with INIT_CMD_QUERY_AND_WAIT_RSP. The result tells only whether the command
// was sent; the answer arrives later as a firmware event, which one of the Process... functions at
// the end turns into a completed request.
static NTSTATUS SendQuery(PADAPTER_BLOCK adapter, UCHAR cmdId, const UCHAR* payload, USHORT length) {
    return KqCmdSendSetQueryRequest(adapter->Ports[0], cmdId, EXT_CID, 0, 0, INIT_CMD_QUERY_AND_WAIT_RSP, payload,
                                    length, NULL, 0, 0);
}
// The counterpart of SendQuery for commands whose answer nobody waits for: the set argument is 1
// and the mode is INIT_CMD_SET, so no request has to be queued first.
static NTSTATUS SendSet(PADAPTER_BLOCK adapter, UCHAR cmdId, const UCHAR* payload, USHORT length) {
    return KqCmdSendSetQueryRequest(adapter->Ports[0], cmdId, EXT_CID, 0, 1, INIT_CMD_SET, payload, length, NULL, 0,
                                    0);
}

// Queues the request, then sends a query whose event completes it.  A send
// that fails leaves the request queued: the periodic check cancels it.
static NTSTATUS QueueAndQuery(PADAPTER_BLOCK adapter, PIRP irp, UCHAR cmdId, const UCHAR* payload, USHORT length) {
    // The request must be in the queue before the command leaves. The event may arrive at once on
    // another thread, and CompleteOldest would then find nothing to complete, leaving this request
    // waiting for an answer that has already passed.
    NTSTATUS status = NdisCommonPendIoctlIrp(adapter, irp);
    // Any other status means the request was not queued. The query is then not sent, since its
    // event would complete some other, older request.
    if (status != STATUS_PENDING) return status;
    NTSTATUS sent = SendQuery(adapter, cmdId, payload, length);
    if (!NT_SUCCESS(sent)) DBG_WARN(DBG_COMP_INIT, "control query 0x%02x not sent: 0x%08x", cmdId, (unsigned)sent);
    // Stays STATUS_PENDING even when the send failed: the request is already in the queue, and
    // returning an error would let the dispatcher's caller complete it a second time.
    return STATUS_PENDING;
}

// ---- roaming towards a chosen access point ---------------------------------------------------
static NTSTATUS RoamToBssid(PADAPTER_BLOCK adapter, const UCHAR* buffer) {
    // Takes the target from the first six bytes and looks for it in the last scan's table. Roaming
    // starts only for an entry that carries the SSID now joined and is not the access point
    // already in use.
    UCHAR bssid[6];
    MemoryCopy(bssid, buffer, 6);
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    PMLME_ROAM_STATE roam = &port->Mlme.Roam;
    PBSS_TABLE table = &adapter->Mlme.ScanTab;
    // Requires a settled connection: connected, beacons still heard, no roam requested and no
    // association indicated. RoamingRequested, set below, makes a second call fail here until it
    // is cleared again.
    if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0 && !roam->BeaconLost && !roam->RoamingRequested &&
        !roam->AssocIndicated && table->BssNr != 0) {
        // Two bounds on purpose: BssNr ends the valid entries, MAX_LEN_OF_BSS_TABLE ends the array
        // itself should the count ever exceed it.
        for (ULONG i = 0; i < table->BssNr && i < MAX_LEN_OF_BSS_TABLE; i++) {
            const BSS_ENTRY* e = &table->BssEntry[i];
            if (!MemoryEqual(e->Bssid, bssid, 6)) continue;
            // The lengths are compared first, so the byte comparison covers exactly the joined
            // SSID: "home" does not match "home5", although the first four bytes agree.
            if (e->SsidLen != adapter->Mlme.JoinSsidLen || !MemoryEqual(e->Ssid, adapter->Mlme.JoinSsid, e->SsidLen))
                continue;
            if (MemoryEqual(e->Bssid, port->CurrentBssid, 6)) continue;
            roam->RoamingRequested = 1;
            WdiEventIndicateRoamingNeeded(adapter, port, WDI_ROAMING_REASON_PRIVATE_REQUEST);
            MemoryCopy(roam->PreferredBssid, bssid, 6);
            return STATUS_SUCCESS;
        }
    }
    // Reached both when the connection state forbids roaming and when no entry fits. The
    // preference is cleared so that a target left by an earlier call does not steer a later roam.
    MemoryZero(roam->PreferredBssid, 6);
    return STATUS_UNSUCCESSFUL;
}

// ---- register access ---------------------------------------------------------------------
static NTSTATUS RegisterRead(PADAPTER_BLOCK adapter, PIRP irp, PUCHAR buffer) {
    ULONG address = GetLe32(buffer);
    // Offsets below 0x10000 lie in the local window and are read at once. The address is rounded
    // down to a 32-bit boundary, so 0x1236 reads the register at 0x1234, and the value goes into
    // the second word of the caller's buffer.
    if ((address & 0xFFFF0000u) == 0) {
        ULONG value = 0;
        (void)NdisCommonHifReadRegister(adapter, address & ~3u, &value);
        PutLe32(buffer + 4, value);
        return STATUS_SUCCESS;
    }
    // Beyond the local window the firmware reads it; ACCESS_REG completes it.
    UCHAR payload[8];
    // Address and second word go to the firmware as one 8-byte payload. ProcessAccessReg later
    // writes the value at offset 4 of the output, the same place the local path uses, so the
    // caller sees one layout for both.
    MemoryCopy(payload, buffer, sizeof(payload));
    return QueueAndQuery(adapter, irp, CMD_ID_ACCESS_REG, payload, sizeof(payload));
}

static NTSTATUS RegisterWrite(PADAPTER_BLOCK adapter, PUCHAR buffer) {
    ULONG address = GetLe32(buffer);
    // Same split as RegisterRead, but neither branch waits: the local write takes effect directly
    // and the firmware write is sent as a set, so the request completes at once and its status
    // says nothing about the write's outcome.
    if ((address & 0xFFFF0000u) == 0) {
        (void)NdisCommonHifWriteRegister(adapter, address & ~3u, GetLe32(buffer + 4));
        return STATUS_SUCCESS;
    }
    UCHAR payload[8];
    MemoryCopy(payload, buffer, sizeof(payload));
    (void)SendSet(adapter, CMD_ID_ACCESS_REG, payload, sizeof(payload));
    return STATUS_SUCCESS;
}

// ---- firmware version information ------------------------------------------------------------
static NTSTATUS FirmwareVersion(PADAPTER_BLOCK adapter, PUCHAR buffer) {
    PCONTROL_DEVICE_CONTEXT dev = &adapter->ControlDevice;
    const FIRMWARE_INFO* info = &adapter->Chip.FwInfo;
    FW_FILE file;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Only this open decides the returned status. A missing patch file, or a RAM file shorter than
    // its trailer, does not turn it into a failure; the cache then simply keeps what it held.
    if (info->RamCodeFileName != NULL) status = FileOpen(info->RamCodeFileName, &file);
    if (NT_SUCCESS(status)) {
        // The trailer is the last KQ5210_RAM_TRAILER_SIZE bytes of the file. Without this check, a
        // shorter file would make the start offset wrap below zero and the copy read in front of
        // the data.
        if (file.Length >= KQ5210_RAM_TRAILER_SIZE)
            MemoryCopy(dev->VersionCache, file.Data + file.Length - KQ5210_RAM_TRAILER_SIZE, KQ5210_RAM_TRAILER_SIZE);
        FileClose(&file);
    }
    // The RAM trailer is read again on each call, the patch header only until it has been cached
    // once. Flag 2 records that, and any nonzero flag found here skips the file.
    if (dev->PatchHeaderFlag == 0 && info->RomPatchFileName != NULL) {
        FW_FILE patch;
        if (NT_SUCCESS(FileOpen(info->RomPatchFileName, &patch))) {
            if (patch.Length >= KQ5210_ROM_HEADER_COPY) {
                // The cache is laid out as RAM trailer first, patch header directly behind it; the
                // caller receives it in that order.
                MemoryCopy(dev->VersionCache + KQ5210_RAM_TRAILER_SIZE, patch.Data, KQ5210_ROM_HEADER_COPY);
                dev->PatchHeaderFlag = 2;
            }
            FileClose(&patch);
        }
    }
    // Copied whatever the status is, so a caller that sees a failure still gets the contents of
    // the last successful read.
    MemoryCopy(buffer, dev->VersionCache, sizeof(dev->VersionCache));
    return status;
}

// ---- PCIe link-state test control --------------------------------------------------------------
static NTSTATUS PcieLinkTest(PADAPTER_BLOCK adapter, const UCHAR* buffer) {
    ULONG operation = GetLe32(buffer);
    ULONG value = GetLe32(buffer + 4);
    switch (operation) {
        case 0: {
            ULONG reg = 0;
            (void)NdisCommonHifReadRegister(adapter, PCIE_LINK_TEST_REGISTER, &reg);
            // Maps test number 1 to 4 to the status bit counted for it. With `value` 3 and bit 12
            // set in the register, (reg >> 12) & 1 adds 1 to PcieTestCounters[2]; a number outside
            // 1 to 4 counts nothing but is still sent to the firmware.
            static constexpr ULONG bits[4] = {6, 5, 12, 13};
            if (value >= 1 && value <= 4) g_Ioctl.PcieTestCounters[value - 1] += (reg >> bits[value - 1]) & 1u;
            (void)NdisCommonHifWriteRegister(adapter, PCIE_LINK_TEST_REGISTER, reg | 0x3FFFu);
            (void)KqCmdSetPcieLinkStateCtrl(adapter, value);
            break;
        }
        // Operation 1 sends the same firmware command as operation 0 with bit 31 added, and leaves
        // the register and the counters alone.
        case 1:
            (void)KqCmdSetPcieLinkStateCtrl(adapter, value | 0x80000000u);
            break;
        case 2:
            DBG_INFO(DBG_COMP_INIT, "PCIe link tests: %u %u %u %u, firmware %u", (unsigned)g_Ioctl.PcieTestCounters[0],
                     (unsigned)g_Ioctl.PcieTestCounters[1], (unsigned)g_Ioctl.PcieTestCounters[2],
                     (unsigned)g_Ioctl.PcieTestCounters[3], (unsigned)adapter->FwEvent.PcieLinkStateCounter[0]);
            break;
        // An unknown operation is not refused: it sends the command with 0 and reports success.
        default:
            (void)KqCmdSetPcieLinkStateCtrl(adapter, 0);
            break;
    }
    return STATUS_SUCCESS;
}

// ---- fixed transmit rate -------------------------------------------------------------------------
static NTSTATUS FixedRate(PADAPTER_BLOCK adapter, const UCHAR* buffer) {
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    // The block holds little-endian 32-bit words. The words at offsets 24 and 36 are not read,
    // although the dispatcher asks for all 40 bytes.
    ULONG enable = GetLe32(buffer);
    ULONG mode = GetLe32(buffer + 4);
    ULONG bw = GetLe32(buffer + 8);
    ULONG mcs = GetLe32(buffer + 12);
    ULONG vhtNss = GetLe32(buffer + 16);
    ULONG shortGi = GetLe32(buffer + 20);
    ULONG stbc = GetLe32(buffer + 28);
    ULONG ldpc = GetLe32(buffer + 32);
    // Stored before the mode is checked, so a caller can switch the fixed rate on or off without
    // touching the rate itself: enable 0 with mode 5 clears the flag and leaves port->TxRate as it
    // was.
    adapter->ControlDevice.FixedRate = (UCHAR)(enable == 1);
    if (mode >= 5) return STATUS_SUCCESS;
    ULONG nss = 0;
    // In modes 2 and 3 the stream number is part of the MCS and counts from zero: MCS 7 gives 0,
    // MCS 15 gives 1. MCS 32 is left out because 32 / 8 would give 4; it keeps 0.
    if ((mode == 2 || mode == 3) && mcs != 32) {
        nss = mcs / 8;
        // STBC spreads one spatial stream over two transmit streams, so a zero-based 0 is raised
        // to 1. Higher values stay as they are.
        if (stbc != 0 && nss == 0) nss = 1;
    } else if (mode == 4) {
        nss = vhtNss;
        if (stbc != 0 && nss == 0) nss = 1;
    }
    // Starts from the present rate and builds the new one in a local, which is stored by a single
    // assignment; a reader of port->TxRate does not see a half-changed word.
    ULONG word = port->TxRate;
    WRITE_PHY_CFG_MODE(adapter, word, mode);
    WRITE_PHY_CFG_BW(adapter, word, bw);
    WRITE_PHY_CFG_LDPC(adapter, word, ldpc);
    WRITE_PHY_CFG_STBC(adapter, word, stbc);
    WRITE_PHY_CFG_MCS(adapter, word, mcs);
    // Masked because in mode 4 the value is the caller's full 32-bit word.
    WRITE_PHY_CFG_NSS(adapter, word, nss & 0xFFu);
    WRITE_PHY_CFG_SHORT_GI(adapter, word, shortGi);
    port->TxRate = word;
    // Runs after the word has been stored and serves only the trace: an out-of-range combination
    // is reported in the log, not refused.
    BOOLEAN inRange = (mode == 0 && mcs < 4) || (mode == 1 && mcs <= 7) || ((mode == 2 || mode == 3) && mcs <= 32) ||
                      (mode == 4 && mcs < 10);
    if (!inRange || bw >= 8) DBG_WARN(DBG_COMP_INIT, "fixed rate mode %u MCS %u BW %u out of range", (unsigned)mode,
                                      (unsigned)mcs, (unsigned)bw);
    return STATUS_SUCCESS;
}

// ---- regulatory settings -----------------------------------------------------------------------
#define REG_OFF_COUNTRY 4u
#define REG_OFF_SELECTOR 8u
// The record area runs from 12 to 211 and the text from 212 to 411, 200 bytes each; the channel
// numbers start right behind them at 412. The dispatcher guarantees 592 bytes, which covers each
// offset listed here.
#define REG_OFF_RECORD 12u
#define REG_OFF_TEXT 212u
#define REG_OFF_CHANNELS 412u
#define REG_OFF_ALLOWED 471u
#define REG_OFF_VALUES 472u
#define REG_OFF_COUNT 590u
#define REG_TEXT_SIZE 200u

// The first letter goes into the high byte: "US" becomes 0x5553. Stored little-endian, the
// caller's buffer therefore holds 'S' before 'U', and operations 1 and 2 read it back the same
// way.
static USHORT CountryCodeWord(PADAPTER_BLOCK adapter) {
    return (USHORT)(((USHORT)adapter->Registry.CountryCode[0] << 8) | adapter->Registry.CountryCode[1]);
}

static NTSTATUS Regulatory(PADAPTER_BLOCK adapter, PUCHAR buffer) {
    PCONTROL_DEVICE_CONTEXT dev = &adapter->ControlDevice;
    ULONG operation = GetLe32(buffer);
    switch (operation) {
        case 0:
            PutLe16(buffer + REG_OFF_COUNTRY, CountryCodeWord(adapter));
            return STATUS_SUCCESS;
        // Looks up the power limits of the country given by the caller, not of the adapter's
        // current one, and changes no adapter setting here.
        case 1: {
            USHORT country = (USHORT)(buffer[REG_OFF_COUNTRY] | (buffer[REG_OFF_COUNTRY + 1] << 8));
            NTSTATUS status = rlmDomainGetTxPwrLimitFString(adapter, country, buffer[REG_OFF_SELECTOR],
                                                            buffer + REG_OFF_RECORD, buffer + REG_OFF_TEXT,
                                                            REG_TEXT_SIZE);
            if (!NT_SUCCESS(status)) {
                // A country without limits falls back to the world table. The caller sees this by
                // the country field, which now reads "WW", while the lookup itself uses the code
                // "00". The second lookup's status is the one returned.
                PutLe16(buffer + REG_OFF_COUNTRY, (USHORT)(('W' << 8) | 'W'));
                status = rlmDomainGetTxPwrLimitFString(adapter, (USHORT)(('0' << 8) | '0'), buffer[REG_OFF_SELECTOR],
                                                       buffer + REG_OFF_RECORD, buffer + REG_OFF_TEXT, REG_TEXT_SIZE);
            }
            return status;
        }
        case 2: {
            // Two ways to be allowed: operation 4 has stored a nonzero byte in
            // CountryChangeAllowed, or the registry enables the smart decision.
            if (!dev->CountryChangeAllowed && !adapter->Registry.SmartCountryDecisionEn)
                return STATUS_ACCESS_DENIED;
            // The dynamic country decision is switched off while the code is replaced and the
            // domain is rebuilt, so that it does not act on a half-made change. The saved value
            // returns on success and failure alike.
            UCHAR saved = adapter->Registry.DynamicCountryDecisionEn;
            adapter->Registry.DynamicCountryDecisionEn = 0;
            PlatformDelayMicroseconds(1000);
            USHORT country = (USHORT)(buffer[REG_OFF_COUNTRY] | (buffer[REG_OFF_COUNTRY + 1] << 8));
            // Undoes CountryCodeWord: 0x5553 gives 'U' in the first byte and 'S' in the second.
            // Both must be in place before the domain is configured.
            adapter->Registry.CountryCode[0] = (UCHAR)(country >> 8);
            adapter->Registry.CountryCode[1] = (UCHAR)country;
            NTSTATUS status = DomainConfigureDomainInfo(adapter, adapter->Ports[0]);
            adapter->Registry.DynamicCountryDecisionEn = saved;
            return status;
        }
        case 3: {
            PutLe16(buffer + REG_OFF_COUNTRY, CountryCodeWord(adapter));
            const CHANNEL_LIST* list = &adapter->RegDomain.ChannelList;
            // Limits the copy to the array, whatever Count says. The clamped number is also the
            // one reported to the caller.
            ULONG count = list->Count < MAX_CHANNEL_LIST_ENTRIES ? list->Count : MAX_CHANNEL_LIST_ENTRIES;
            for (ULONG i = 0; i < count; i++) {
                // Channels are one byte each and flags two, in parallel arrays. Entry 58 puts its
                // flags at 588 and 589, the last pair that fits; entry 59 would start at 590, on
                // the count, so its flags are skipped.
                buffer[REG_OFF_CHANNELS + i] = list->Entries[i].Channel;
                // The last value slot shares its bytes with the count.
                if (REG_OFF_VALUES + 2 * i + 2 <= REG_OFF_COUNT) PutLe16(buffer + REG_OFF_VALUES + 2 * i, list->Entries[i].Flags);
            }
            // Written after the loop, as the final word on how many channel entries are valid.
            buffer[REG_OFF_COUNT] = (UCHAR)count;
            return STATUS_SUCCESS;
        }
        case 4:
            dev->CountryChangeAllowed = buffer[REG_OFF_ALLOWED];
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

// ---- scan for one SSID ---------------------------------------------------------------------
LONG ScanAndGetTableSsid(PADAPTER_BLOCK adapter, UCHAR channel, const UCHAR* ssid, ULONG ssidLength,
                         BOOLEAN allChannels) {
    // Scans until the SSID turns up and returns its index in ScanTab, or -1. The index holds only
    // until the table is next reset or sorted. It blocks the calling thread for as long as the
    // scans take.
    PPORT_BLOCK port = adapter->Ports[0];
    // The length check protects the copy into the request's SSID field, which takes up to 32
    // bytes.
    if (port == NULL || ssidLength > 32) return -1;
    // Counted outside the loop over attempts, so that a slow first scan leaves less time for the
    // next ones. If the first takes 60 waits, the remaining three share 40.
    ULONG waits = 0;
    for (ULONG attempt = 0; attempt < SCAN_SSID_ATTEMPTS && waits < SCAN_SSID_WAITS; attempt++) {
        if (AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) (void)KqCmdSendAbortScan(adapter);
        FW_SCAN_REQUEST request;
        MemoryZero(&request, sizeof(request));
        request.ScanType = 1;
        request.SsidType = 4;
        request.SsidCount = 1;
        request.Ssids[0].Length = ssidLength;
        MemoryCopy(request.Ssids[0].Ssid, ssid, ssidLength);
        request.Value9A = 260;
        // For a single channel the list has one entry, and the band follows from the number:
        // channel 6 gives band 1, channel 36 gives band 2. Otherwise the channel fields stay zero
        // and `channel` is ignored.
        if (!allChannels) {
            request.ChannelType = 4;
            request.TotalCount = 1;
            request.CountThisCommand = 1;
            request.Channels[0].Band = (UCHAR)(channel <= 14 ? 1 : 2);
            request.Channels[0].Channel = channel;
            request.Value9C = 300;
            request.Value33C = 280;
        }
        request.FormV2 = 1;
        adapter->ControlDevice.ScanType = 2;
        // The table is emptied and ScanDone cleared before the command is sent. Done afterwards,
        // either step could wipe out the results or the completion of a fast scan, and the loop
        // below would wait in vain.
        BssTableInit(&adapter->Mlme.ScanTab);
        adapter->FwEvent.ScanDone = 0;
        if (!NT_SUCCESS(KqCmdSendScanReqMsgV2(adapter, &request))) return -1;
        // The acquire read keeps later reads of the scan table from moving ahead of the flag, so
        // results written before ScanDone was set are visible once the loop ends.
        while (ReadUCharAcquire((volatile UCHAR*)&adapter->FwEvent.ScanDone) == 0) {
            if (waits >= SCAN_SSID_WAITS) return -1;
            PlatformDelayMicroseconds(SCAN_SSID_WAIT_US);
            waits++;
        }
        // Sorting has to come before the search: it moves entries, and an index found earlier
        // could then point to a different access point.
        BssTableSortByRssi(adapter, &adapter->Mlme.ScanTab);
        LONG index = BssTableSearchBySsid(&adapter->Mlme.ScanTab, ssid, ssidLength);
        if (index >= 0) return index;
    }
    return -1;
}

#define SCAN_OFF_SSID 4u
#define SCAN_OFF_BSSID 36u
#define SCAN_OFF_CHANNEL 42u
#define SCAN_OFF_SIGNAL2 43u
#define SCAN_OFF_SIGNAL3 53u
#define SCAN_SSID_ROUNDS 10u

static NTSTATUS ScanSsid(PADAPTER_BLOCK adapter, PUCHAR buffer) {
    if (GetLe32(buffer) != 0) return STATUS_INVALID_PARAMETER;
    // The SSID is zero-terminated within its 32 bytes.
    ULONG ssidLength = 0;
    while (ssidLength < 32 && buffer[SCAN_OFF_SSID + ssidLength] != 0) ssidLength++;
    // The copy is not zero-terminated; ssidLength travels with it in each call.
    UCHAR ssid[32];
    MemoryCopy(ssid, buffer + SCAN_OFF_SSID, ssidLength);

    // With low power enabled, the driver takes ownership of the device first and clears the
    // setting for the whole series of scans. The end of the function undoes both, in reverse
    // order, and is reached on failure as well.
    BOOLEAN lowPower = adapter->Registry.LowPowerEnable != 0;
    if (lowPower) {
        (void)NdisCommonHifPmSetDriverOwn(adapter);
        adapter->Registry.LowPowerEnable = 0;
    }
    PCONTROL_DEVICE_CONTEXT dev = &adapter->ControlDevice;
    dev->PrivateScan = 1;
    NTSTATUS status = STATUS_SUCCESS;
    // The first scan covers all channels to find out where the network is; the channel argument 0
    // has no effect here. The later rounds listen only on the channel found.
    LONG index = ScanAndGetTableSsid(adapter, 0, ssid, ssidLength, TRUE);
    if (index < 0) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        const BSS_ENTRY* e = &adapter->Mlme.ScanTab.BssEntry[index];
        // Kept in a local because each further round empties and refills the table, after which
        // `e` no longer describes this access point. For the same reason `e` is fetched anew in
        // the loop.
        UCHAR channel = e->Channel;
        MemoryCopy(buffer + SCAN_OFF_BSSID, e->Bssid, 6);
        buffer[SCAN_OFF_CHANNEL] = channel;
        buffer[SCAN_OFF_SIGNAL2] = (UCHAR)e->Rssi1;
        buffer[SCAN_OFF_SIGNAL3] = (UCHAR)e->Rssi2;
        // Nine more samples join the one above. The two series lie at 43 to 52 and 53 to 62, ten
        // bytes each: round 9 writes 52 and 62, still inside the 64 bytes required.
        for (ULONG i = 1; i < SCAN_SSID_ROUNDS; i++) {
            index = ScanAndGetTableSsid(adapter, channel, ssid, ssidLength, FALSE);
            if (index < 0) {
                // One missed round ends the series as a failure; samples already stored remain in
                // the buffer.
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            e = &adapter->Mlme.ScanTab.BssEntry[index];
            buffer[SCAN_OFF_SIGNAL2 + i] = (UCHAR)e->Rssi1;
            buffer[SCAN_OFF_SIGNAL3 + i] = (UCHAR)e->Rssi2;
        }
    }
    // Both marks must be cleared on each way out of the scans, which is why the loop uses break
    // instead of returning.
    dev->PrivateScan = 0;
    dev->ScanType = 0;
    if (lowPower) {
        adapter->Registry.LowPowerEnable = 1;
        NdisCommonHifPmSetFwOwn(adapter);
    }
    return status;
}

// ---- SAR tables from ACPI ---------------------------------------------------------------------
#define SAR_OFF_RESULT 8u
#define SAR_OFF_OUTPUT 12u
#define SAR_OUTPUT_SIZE 144u
#define SAR_OFF_TABLE 156u

static NTSTATUS SarAcpi(PADAPTER_BLOCK adapter, PUCHAR buffer) {
    ULONG operation = GetLe32(buffer);
    switch (operation) {
        case 0:
        case 1: {
            UCHAR table = 0;
            // Operation 0 reads the ACPI table "KQDS", operation 1 "KQGS". The output takes 144
            // bytes from offset 12 and so ends at 156, where the table byte follows.
            NTSTATUS status = SarACPIGetPowerTable(adapter, operation == 0 ? "KQDS" : "KQGS", buffer + SAR_OFF_OUTPUT,
                                                   SAR_OUTPUT_SIZE, &table);
            if (!NT_SUCCESS(status)) {
                // A zero result word tells the caller that there is no table, beside the failing
                // status.
                PutLe32(buffer + SAR_OFF_RESULT, 0);
                return STATUS_UNSUCCESSFUL;
            }
            PutLe32(buffer + SAR_OFF_RESULT, operation == 0 ? 18u : 31u);
            buffer[SAR_OFF_TABLE] = table;
            return STATUS_SUCCESS;
        }
        case 3: {
            ULONG state[4] = {0, 0, 0, 0};
            SarGetStateValues(adapter, state);
            // The words are stored crosswise within each pair: state[1] at 160 precedes state[0]
            // at 164, and state[3] at 168 precedes state[2] at 172. The last one ends at 176, the
            // exact block size demanded by the dispatcher.
            PutLe32(buffer + 164, state[0]);
            PutLe32(buffer + 160, state[1]);
            PutLe32(buffer + 172, state[2]);
            PutLe32(buffer + 168, state[3]);
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

// ---- the dispatch of sub-commands ----------------------------------------------------------------
NTSTATUS NdisCommonProcessIOCTL(PADAPTER_BLOCK adapter, PIRP irp, ULONG subCommand, PUCHAR buffer, ULONG length,
                                ULONG length2, PULONG written, PULONG needed) {
    KQ_UNUSED(length2);
    PCONTROL_DEVICE_CONTEXT dev = &adapter->ControlDevice;
    PPORT_BLOCK port0 = adapter->Ports[0];
    // Stamped before anything is checked, so refused and unknown sub-commands count as activity
    // too.
    dev->LastRequestMs = NdisCommonSystemTimeMs();
    *written = 0;
    *needed = 0;
    NTSTATUS status;

    // Most cases follow one pattern: check the length, run the handler, report the fixed block
    // size through Done. Handlers rely on that check and do not test the length again, so a
    // handler that reads further needs a larger limit here.
    switch (subCommand) {
        case KQX_IOCTL_ROAM_TO_BSSID:
            if (length < 6) return TooSmallA(written, needed, 6);
            return Done(written, needed, 6, RoamToBssid(adapter, buffer));
        case KQX_IOCTL_REG_READ:
            if (length < 8) return TooSmallA(written, needed, 8);
            // The status may be STATUS_PENDING, when the firmware reads the register. The length
            // reported here is then provisional; CompleteOldest sets the final one.
            return Done(written, needed, 8, RegisterRead(adapter, irp, buffer));
        case KQX_IOCTL_REG_WRITE:
            if (length < 8) return TooSmallA(written, needed, 8);
            return Done(written, needed, 8, RegisterWrite(adapter, buffer));
        case KQX_IOCTL_COEX_CTRL:
            if (length < KQX_COEX_BLOCK) return TooSmallA(written, needed, KQX_COEX_BLOCK);
            return Done(written, needed, KQX_COEX_BLOCK,
                        QueueAndQuery(adapter, irp, CMD_ID_COEX_CTRL, buffer, (USHORT)KQX_COEX_BLOCK));
        case KQX_IOCTL_FW_LOG:
            if (length < 4) return TooSmallA(written, needed, 4);
            // Routing is on for exactly one pattern, first byte 2 and second byte 0; any other
            // block turns it off. It is set before the command is sent, so the first log events
            // already find it.
            adapter->FwEvent.FwLogRouting = (UCHAR)(buffer[0] == 2 && buffer[1] == 0);
            status = KqCmdSendSetQueryRequest(port0, CMD_ID_FW_LOG_2_HOST, EXT_CID, 0, 0, INIT_CMD_SET, buffer, 4,
                                              NULL, 0, 0);
            return Done(written, needed, 4, status);
        case KQX_IOCTL_STA_STATS_REFRESH: {
            if (length < 1) return TooSmallB(written, needed, 1);
            UCHAR wlanIndex = buffer[0];
            // Cleared before the connection check, so a refused refresh leaves zeros rather than
            // the counters of an earlier station.
            MemoryZero(adapter->FwEvent.StaStats.Counters, sizeof(adapter->FwEvent.StaStats.Counters));
            if (port0 == NULL || (PortFlagsWhole(port0) & PORT_FLAG_MEDIA_CONNECTED) == 0)
                return Done(written, needed, length, STATUS_UNSUCCESSFUL);
            (void)KqCmdGetHwWlanInfo(adapter, port0, adapter->FwEvent.WlanInfo);
            (void)KqCmdGetStaInfo(adapter, port0, wlanIndex);
            return Done(written, needed, length, STATUS_SUCCESS);
        }
        case KQX_IOCTL_STA_STATS_TEXT:
            // The dump function fills in both lengths itself, as the text's size varies. A text
            // that does not fit reports nothing written, whatever was produced up to then.
            status = NdisCommonDumpStaStatistics(adapter, (char*)buffer, length, written, needed);
            if (status == STATUS_BUFFER_TOO_SMALL) *written = 0;
            return status;
        case KQX_IOCTL_FW_VERSION:
            if (length < sizeof(dev->VersionCache)) return TooSmallA(written, needed, sizeof(dev->VersionCache));
            return Done(written, needed, sizeof(dev->VersionCache), FirmwareVersion(adapter, buffer));
        case KQX_IOCTL_SCRATCH_GET:
            if (length < 8) return TooSmallA(written, needed, 8);
            PutLe32(buffer, g_Ioctl.Scratch[0]);
            PutLe32(buffer + 4, g_Ioctl.Scratch[1]);
            return Done(written, needed, 8, STATUS_SUCCESS);
        case KQX_IOCTL_SCRATCH_SET:
            if (length < 8) return TooSmallA(written, needed, 8);
            g_Ioctl.Scratch[0] = GetLe32(buffer);
            g_Ioctl.Scratch[1] = GetLe32(buffer + 4);
            return Done(written, needed, 8, STATUS_SUCCESS);
        case KQX_IOCTL_TX_STATISTICS:
            if (length < sizeof(TX_STATISTICS_RECORD)) return TooSmallA(written, needed, sizeof(TX_STATISTICS_RECORD));
            status = NdisCommonGetTxStatistics(adapter, (PTX_STATISTICS_RECORD)buffer, port0);
            return Done(written, needed, sizeof(TX_STATISTICS_RECORD), status);
        case KQX_IOCTL_PCI_CFG_READ:
            if (length < 8) return TooSmallB(written, needed, 8);
            PutLe32(buffer + 4, PciReadConfigDword(adapter, GetLe32(buffer)));
            return Done(written, needed, 8, STATUS_SUCCESS);
        case KQX_IOCTL_PCI_CFG_WRITE:
            if (length < 8) return TooSmallB(written, needed, 8);
            (void)PciWriteConfigDword(adapter, GetLe32(buffer), GetLe32(buffer + 4));
            return Done(written, needed, 8, STATUS_SUCCESS);
        case KQX_IOCTL_PCIE_LINK_TEST:
            if (length < 8) return TooSmallB(written, needed, 8);
            return Done(written, needed, 8, PcieLinkTest(adapter, buffer));
        case KQX_IOCTL_RADIO:
            if (length < 4) return TooSmallA(written, needed, 4);
            // The flag is cleared before the command that switches the radio on and set after the
            // one that switches it off, so both commands go out while ADAPTER_FLAG_RADIO_OFF is
            // clear.
            if (buffer[0] != 0) {
                AdapterFlagClear(adapter, ADAPTER_FLAG_RADIO_OFF);
                (void)KqCmdSetRadioOnOff(adapter, 1);
            } else {
                (void)KqCmdSetRadioOnOff(adapter, 0);
                AdapterFlagSet(adapter, ADAPTER_FLAG_RADIO_OFF);
            }
            return Done(written, needed, 4, STATUS_SUCCESS);
        case KQX_IOCTL_FIXED_RATE:
            if (length < 40) return TooSmallA(written, needed, 40);
            return Done(written, needed, 40, FixedRate(adapter, buffer));
        case KQX_IOCTL_FW_DEBUG_LEVEL:
            if (length < 4) return TooSmallA(written, needed, 4);
            // A copy stays in the driver, from which KQX_IOCTL_GET_DEBUG_LEVEL answers without
            // asking the firmware.
            dev->DebugLevel = buffer[0];
            (void)KqCmdSwDbgCtrl(adapter, 0xD0000000u, buffer[0]);
            return Done(written, needed, 4, STATUS_SUCCESS);
        case KQX_IOCTL_GET_DEBUG_LEVEL:
            if (length < 4) return TooSmallA(written, needed, 4);
            buffer[0] = dev->DebugLevel;
            return Done(written, needed, 4, STATUS_SUCCESS);
        case KQX_IOCTL_SET_CHIP_CONFIG:
            // The block is read whole: a shorter buffer cannot carry it.
            if (length < KQX_CHIP_CONFIG_BLOCK) return TooSmallA(written, needed, KQX_CHIP_CONFIG_BLOCK);
            // A set returns no data, so both lengths go back as zero instead of passing through
            // Done.
            status = KqCmdSetChipConfig(adapter, buffer);
            *written = 0;
            *needed = 0;
            return status;
        case KQX_IOCTL_GET_CHIP_CONFIG:
            if (length < KQX_CHIP_CONFIG_BLOCK) return TooSmallA(written, needed, KQX_CHIP_CONFIG_BLOCK);
            return Done(written, needed, KQX_CHIP_CONFIG_BLOCK,
                        QueueAndQuery(adapter, irp, CMD_ID_CHIP_CONFIG, buffer, (USHORT)KQX_CHIP_CONFIG_BLOCK));
        case KQX_IOCTL_REGULATORY:
            if (length < 592) return TooSmallA(written, needed, 592);
            return Done(written, needed, 592, Regulatory(adapter, buffer));
        case KQX_IOCTL_SCAN_SSID:
            if (length < 64) return TooSmallA(written, needed, 64);
            return Done(written, needed, 64, ScanSsid(adapter, buffer));
        case KQX_IOCTL_SAR_ACPI:
            // Here the length must match exactly: a buffer of 200 bytes is turned away just like
            // one of 100, with 176 as the needed length.
            if (length != 176) return TooSmallA(written, needed, 176);
            return Done(written, needed, 176, SarAcpi(adapter, buffer));
        case KQX_IOCTL_WAIT_EVENT:
            if (length < 20) return TooSmallA(written, needed, 20);
            // Sends no command. The request waits in the same queue as the others and is completed
            // by whichever handled event arrives while it is the oldest.
            return Done(written, needed, length, NdisCommonPendIoctlIrp(adapter, irp));
        case KQX_IOCTL_SW_DBG_CTRL:
            if (length < KQX_SW_DBG_BLOCK) return TooSmallA(written, needed, KQX_SW_DBG_BLOCK);
            (void)KqCmdSwDbgCtrl(adapter, GetLe32(buffer), GetLe32(buffer + 4));
            return Done(written, needed, KQX_SW_DBG_BLOCK, STATUS_SUCCESS);
        case KQX_IOCTL_WFD_INFO_TEXT:
            status = NdisCommonDumpWfdInfo(adapter, (char*)buffer, length, written, needed);
            return status;
        case KQX_IOCTL_OWN_MAC:
            if (length < 8) return TooSmallA(written, needed, 8);
            if (port0 != NULL) MemoryCopy(buffer, port0->OwnMacAddress, 6);
            return Done(written, needed, 8, STATUS_SUCCESS);
        case KQX_IOCTL_SW_DBG_CTRL_WAIT: {
            if (length < KQX_SW_DBG_BLOCK) return TooSmallA(written, needed, KQX_SW_DBG_BLOCK);
            // Both words are read before the request is queued. Once queued, it can be completed
            // by another thread, after which its buffer no longer belongs to this call.
            ULONG id = GetLe32(buffer);
            ULONG value = GetLe32(buffer + 4);
            status = NdisCommonPendIoctlIrp(adapter, irp);
            // Sent only if the request was queued, since the event it causes completes the oldest
            // one waiting.
            if (status == STATUS_PENDING) (void)KqCmdSwDbgCtrl(adapter, id, value);
            return Done(written, needed, KQX_SW_DBG_BLOCK, status);
        }
        default:
            DBG_WARN(DBG_COMP_INIT, "unknown control sub-command 0x%08x", (unsigned)subCommand);
            return STATUS_NOT_IMPLEMENTED;
    }
}

// ---- firmware completions ------------------------------------------------------------------
// Completes the oldest queued request with `count` bytes of the event body
// copied at `offset` of its output buffer, never past the buffer's end.
static BOOLEAN CompleteOldest(PADAPTER_BLOCK adapter, const UCHAR* body, ULONG bodyLength, ULONG offset, ULONG count,
                              ULONG information) {
    // Requests and events are paired by age alone: neither the sub-command nor the event type is
    // compared. The order of queueing is therefore what links an answer to its question.
    PIRP irp = NdisCommonTakeOldestIoctlIrp(adapter);
    // Not an error: the event was well formed, but no request is waiting, for instance because it
    // was cancelled in the meantime.
    if (irp == NULL) return TRUE;
    PUCHAR out = NdisCommonIrpOutputBuffer(irp);
    // Read before completion; after IoCompleteRequest the request must not be touched.
    ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG copy = 0;
    if (out != NULL && room > offset) {
        // The smallest of three sizes wins: what the caller of this function wants, what the event
        // holds and what is left behind `offset`. For a register value (offset 4, count 4) with 6
        // bytes of room, 2 bytes are copied.
        copy = count < bodyLength ? count : bodyLength;
        if (copy > room - offset) copy = room - offset;
        MemoryCopy(out + offset, body, copy);
    }
    // Information tells the I/O manager how much to copy back, so it must not exceed the output
    // buffer. In the same example, 8 is cut to 6.
    if (information > room) information = room;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return TRUE;
}

// Event length field and the body behind the header, bounded by what arrived.
static BOOLEAN EventBody(const UCHAR* event, ULONG receivedLength, USHORT* eventLength, const UCHAR** body,
                         ULONG* bodyLength) {
    FW_READER r;
    FwReaderInit(&r, event, receivedLength);
    // Two lengths come out of this: the one the firmware states at 0x10 and the one that really
    // arrived. Handlers compare the first with the expected size and use the second as the bound
    // for copying. `body` points into the event, so it is valid only as long as that is.
    if (!FwReaderU16At(&r, 0x10, eventLength) || receivedLength < FW_EVENT_HEADER_SIZE) return FALSE;
    *body = event + FW_EVENT_HEADER_SIZE;
    *bodyLength = receivedLength - FW_EVENT_HEADER_SIZE;
    return TRUE;
}

BOOLEAN ProcessAccessReg(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    USHORT eventLength = 0;
    const UCHAR* body = NULL;
    ULONG bodyLength = 0;
    if (!EventBody(event, receivedLength, &eventLength, &body, &bodyLength)) return FALSE;
    if (eventLength != 20 || bodyLength < 8) {
        DBG_WARN(DBG_COMP_FWCMD, "access-register event of length %u ignored", eventLength);
        return FALSE;
    }
    // Only the second word of the body, the value, is copied, to offset 4; the address in front of
    // it is not rewritten. Information is 8 because the caller's block consists of both words.
    return CompleteOldest(adapter, body + 4, 4, 4, 4, 8);
}

BOOLEAN ProcessCoexCtrl(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    USHORT eventLength = 0;
    const UCHAR* body = NULL;
    ULONG bodyLength = 0;
    if (!EventBody(event, receivedLength, &eventLength, &body, &bodyLength)) return FALSE;
    // The stated length identifies the right kind of event, the body length ensures that the whole
    // block is present, so no partial block is handed out.
    if (eventLength != 476 || bodyLength < KQX_COEX_BLOCK) {
        DBG_WARN(DBG_COMP_FWCMD, "coexistence event of length %u ignored", eventLength);
        return FALSE;
    }
    return CompleteOldest(adapter, body, bodyLength, 0, KQX_COEX_BLOCK, KQX_COEX_BLOCK);
}

BOOLEAN ProcessGetChipReq(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    USHORT eventLength = 0;
    const UCHAR* body = NULL;
    ULONG bodyLength = 0;
    if (!EventBody(event, receivedLength, &eventLength, &body, &bodyLength)) return FALSE;
    // The stated length is not checked here, as the reply may be shorter than the block. The
    // caller learns the real size: Information is the number of bytes that arrived, at most one
    // block.
    ULONG copy = bodyLength < KQX_CHIP_CONFIG_BLOCK ? bodyLength : KQX_CHIP_CONFIG_BLOCK;
    return CompleteOldest(adapter, body, bodyLength, 0, KQX_CHIP_CONFIG_BLOCK, copy);
}

BOOLEAN ProcessSwDbgCtrlEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    USHORT eventLength = 0;
    const UCHAR* body = NULL;
    ULONG bodyLength = 0;
    if (!EventBody(event, receivedLength, &eventLength, &body, &bodyLength)) return FALSE;
    // Also the answer to KQX_IOCTL_SW_DBG_CTRL_WAIT. A FALSE return here leaves the request in the
    // queue, where a later event can still complete it.
    if (eventLength != 276 || bodyLength < KQX_SW_DBG_BLOCK) {
        DBG_WARN(DBG_COMP_FWCMD, "debug-control event of length %u ignored", eventLength);
        return FALSE;
    }
    return CompleteOldest(adapter, body, bodyLength, 0, KQX_SW_DBG_BLOCK, KQX_SW_DBG_BLOCK);
}
