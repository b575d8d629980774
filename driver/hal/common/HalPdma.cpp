// PDMA control: enables, idle wait, reset and the register-field poll.
#include "Common/KqBase.h"

#include "hal/common/HalPdma.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

namespace {

// A read that stores nothing yields 0, since the status is dropped and v starts at 0.
ULONG Read(PADAPTER_BLOCK adapter, ULONG reg) {
    ULONG v = 0;
    (void)NdisCommonHifReadRegister(adapter, reg, &v);
    return v;
}

// `clear` is applied before `set`. The read and the write are separate accesses with no lock
// around them here.
void Update(PADAPTER_BLOCK adapter, ULONG reg, ULONG set, ULONG clear) {
    (void)NdisCommonHifWriteRegister(adapter, reg, (Read(adapter, reg) & ~clear) | set);
}

// Reads `reg` up to `tries` times, 1 ms apart, until `bit` is set.
BOOLEAN WaitBitSet(PADAPTER_BLOCK adapter, ULONG reg, ULONG bit, ULONG tries) {
    // The delay also follows the last failed read, so 21 tries take about 21 ms.
    for (ULONG i = 0; i < tries; i++) {
        if (Read(adapter, reg) & bit) return TRUE;
        PlatformDelayMicroseconds(1000);
    }
    return FALSE;
}

}  // namespace

BOOLEAN HalPollRegisterField(PADAPTER_BLOCK adapter, ULONG reg, ULONG lowBit, ULONG highBit, ULONG expected) {
    ULONG width = highBit - lowBit + 1;
    // Bits 16 to 27 give width 12 and mask 0x0FFF0000. The full width is a separate case because
    // shifting a 32-bit value by 32 is undefined.
    ULONG mask = width >= 32 ? 0xFFFFFFFFu : (((1u << width) - 1u) << lowBit);
    for (ULONG i = 0; i < 501; i++) {
        if (((Read(adapter, reg) & mask) >> lowBit) == expected) return TRUE;
        // No delay follows the last read, so a timeout takes 500 delays of 10 ms, about 5 seconds.
        if (i + 1 < 501) PlatformDelayMicroseconds(10000);
    }
    DBG_WARN(DBG_COMP_CHIP, "register 0x%08x bits %u-%u never read %u", (unsigned)reg, (unsigned)lowBit,
             (unsigned)highBit, (unsigned)expected);
    return FALSE;
}

void HalWpdmaEnable(PADAPTER_BLOCK adapter, BOOLEAN enable) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    ULONG mask = Read(adapter, KQ_REG_INT_ENABLE);
    if (enable) {
        // This sets bits 0 and 1 and drops bits 4 to 19 and 23, so that only the rings in use get
        // their bits back below.
        mask = (mask | 0x3u) & 0xFF70000Fu;
        // The bit follows the hardware ring number, not the loop index: hardware ring 3 enables
        // bit 7.
        for (ULONG r = 0; r < N6PCI_TX_RINGS; r++) mask |= 1u << (4 + N6PciTxHwRing(bus, r));
        mask |= KQ_INT_MCU;
        (void)NdisCommonHifWriteRegister(adapter, KQ_REG_INT_ENABLE, mask);
        // The engine starts only after its interrupts are enabled; when disabling, the mask is
        // likewise cut down before the engine is stopped.
        Update(adapter, KQ_REG_WPDMA_GLO_CFG, 0x40001E75u, 0);
    } else {
        (void)NdisCommonHifWriteRegister(adapter, KQ_REG_INT_ENABLE, mask & 0xDF70000Cu);
        Update(adapter, KQ_REG_WPDMA_GLO_CFG, 0, 0x205u);
    }
    (void)NdisCommonHifWriteRegister(adapter, KQ_REG_MCU_EVENT_ENABLE, KQ_MCU_SER_BITS);
}

BOOLEAN HalWaitWpdmaIdle(PADAPTER_BLOCK adapter, ULONG tries, ULONG delayUs) {
    for (ULONG i = 0; i <= tries; i++) {
        // Bits 1 and 3 must both read clear in the same read.
        if ((Read(adapter, KQ_REG_WPDMA_GLO_CFG) & 0xAu) == 0) return TRUE;
        if (i < tries) PlatformDelayMicroseconds(delayUs);
    }
    DBG_WARN(DBG_COMP_CHIP, "DMA engine still busy");
    return FALSE;
}

// The sequence stops the DMA engine, requests sleep, pulses the reset bits, waits for both
// 0x8206xxxx blocks to report bit 2, then drops the request. A timeout does not end it early. The
// DMA enables stay off, so the caller has to turn them on again, for example with HalWpdmaEnable.
void HalResetPDMA(PADAPTER_BLOCK adapter) {
    DBG_VERBOSE(DBG_COMP_CHIP, "reset: TX3 DMA 0x%x, RX1 DMA 0x%x", (unsigned)Read(adapter, 0x433C),
                (unsigned)Read(adapter, 0x441C));
    Update(adapter, KQ_REG_WPDMA_GLO_CFG, 0, 0x5u);
    Update(adapter, KQ_REG_SLEEP_REQ, 0x1u, 0);
    (void)WaitBitSet(adapter, KQ_REG_SLEEP_REQ, 0x10000u, 21);
    // These five writes put the blocks into reset and the next five undo them in the same order.
    // The polarity differs: 0x50000100 and 0x8206C038 are cleared and then set, the other three
    // are set and then cleared.
    Update(adapter, 0x50000100u, 0, 0x10u);
    Update(adapter, 0x5000A004u, 0x1u, 0);
    Update(adapter, 0x82060000u, 0x2u, 0);
    Update(adapter, 0x82068000u, 0x2u, 0);
    Update(adapter, 0x8206C038u, 0, 0x1u);
    Update(adapter, 0x50000100u, 0x10u, 0);
    Update(adapter, 0x5000A004u, 0, 0x1u);
    Update(adapter, 0x82060000u, 0, 0x2u);
    Update(adapter, 0x82068000u, 0, 0x2u);
    Update(adapter, 0x8206C038u, 0x1u, 0);
    if (!WaitBitSet(adapter, 0x82060000u, 0x4u, 21)) DBG_WARN(DBG_COMP_CHIP, "0x82060000 bit 2 not set");
    if (!WaitBitSet(adapter, 0x82068000u, 0x4u, 21)) DBG_WARN(DBG_COMP_CHIP, "0x82068000 bit 2 not set");
    // The sleep request is held across the whole reset and released only after both ready waits.
    Update(adapter, KQ_REG_SLEEP_REQ, 0, 0x1u);
}
