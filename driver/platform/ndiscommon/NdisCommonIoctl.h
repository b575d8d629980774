// The control device's sub-commands: every device-control request carries a
// 32-bit sub-command code in the first 4 bytes of its input buffer; the
// output buffer carries the sub-command's input on entry and its result on
// return.  Sub-commands answered by the firmware queue their request; one of
// four firmware events completes the oldest queued request.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_device.h"

#define KQX_IOCTL_ROAM_TO_BSSID 0x0FFFC204u
#define KQX_IOCTL_REG_READ 0xFFFCF001u
#define KQX_IOCTL_REG_WRITE 0xFFFCF002u
#define KQX_IOCTL_COEX_CTRL 0xFFFCF003u
#define KQX_IOCTL_FW_LOG 0xFFFCF004u
#define KQX_IOCTL_STA_STATS_REFRESH 0xFFFCF005u
#define KQX_IOCTL_STA_STATS_TEXT 0xFFFCF006u
#define KQX_IOCTL_FW_VERSION 0xFFFCF007u
#define KQX_IOCTL_SCRATCH_GET 0xFFFCF008u
#define KQX_IOCTL_SCRATCH_SET 0xFFFCF009u
#define KQX_IOCTL_TX_STATISTICS 0xFFFCF00Au
#define KQX_IOCTL_PCI_CFG_READ 0xFFFCF00Bu
#define KQX_IOCTL_PCI_CFG_WRITE 0xFFFCF00Cu
#define KQX_IOCTL_PCIE_LINK_TEST 0xFFFCF00Du
#define KQX_IOCTL_RADIO 0xFFFCF00Eu
#define KQX_IOCTL_FIXED_RATE 0xFFFCF00Fu
#define KQX_IOCTL_FW_DEBUG_LEVEL 0xFFFCF010u
#define KQX_IOCTL_GET_DEBUG_LEVEL 0xFFFCF011u
#define KQX_IOCTL_SET_CHIP_CONFIG 0xFFFCF012u
#define KQX_IOCTL_GET_CHIP_CONFIG 0xFFFCF013u
#define KQX_IOCTL_REGULATORY 0xFFFCF014u
#define KQX_IOCTL_SCAN_SSID 0xFFFCF016u
#define KQX_IOCTL_SAR_ACPI 0xFFFCF017u
#define KQX_IOCTL_WAIT_EVENT 0xFFFCF100u
#define KQX_IOCTL_SW_DBG_CTRL 0xFFFCF101u
#define KQX_IOCTL_WFD_INFO_TEXT 0xFFFCF102u
#define KQX_IOCTL_OWN_MAC 0xFFFCF105u
#define KQX_IOCTL_SW_DBG_CTRL_WAIT 0xFFFCF106u

#define KQX_CHIP_CONFIG_BLOCK 328u
#define KQX_COEX_BLOCK 464u
#define KQX_SW_DBG_BLOCK 264u

// Passive level, from the dispatch.  Stores the request time, checks the
// length, carries the sub-command out.  STATUS_PENDING when the request was
// queued for a firmware event; STATUS_BUFFER_OVERFLOW with *needed set, or
// STATUS_BUFFER_TOO_SMALL, when the buffer is too short; STATUS_NOT_IMPLEMENTED
// for an unknown code.
KQ_NODISCARD NTSTATUS NdisCommonProcessIOCTL(PADAPTER_BLOCK adapter, PIRP irp, ULONG subCommand, PUCHAR buffer,
                                             ULONG length, ULONG length2, PULONG written, PULONG needed);

// Firmware completions (event dispatcher, DISPATCH_LEVEL): each completes the
// oldest queued request with the event's data.
BOOLEAN ProcessAccessReg(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength);
BOOLEAN ProcessCoexCtrl(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength);
BOOLEAN ProcessGetChipReq(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength);
BOOLEAN ProcessSwDbgCtrlEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength);

// Scans for one SSID (on one channel, or all with `allChannels`) and returns
// the strongest scan-table entry of that SSID, or -1 (0xFFFFFFFF).
LONG ScanAndGetTableSsid(PADAPTER_BLOCK adapter, UCHAR channel, const UCHAR* ssid, ULONG ssidLength,
                         BOOLEAN allChannels);

// ---- neighbours ---------------------------------------------------------------
// The power-limit file (rlmDomainGetTxPwrLimitFString) and the SAR sources
// (SarACPIGetPowerTable, SarGetStateValues).
#include "Common/PowerLimit.h"
#include "hal/common/Sar.h"
// Connection indications: roaming needed, with its reason.
#define WDI_ROAMING_REASON_PRIVATE_REQUEST 10u
void WdiEventIndicateRoamingNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reason);
