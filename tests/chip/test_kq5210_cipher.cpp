// The chip model's cipher engine: the key table the key command fills, and
// the frames it encrypts for the air and decrypts from it, checked with the
// peer's side of each cipher.
#include <gtest/gtest.h>

#include "sim/chip/Kq5210Cipher.h"
#include "sim/crypto/Ccmp.h"
#include "sim/crypto/Tkip.h"
#include "sim/crypto/Wep.h"
#include "support/verifier.h"

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;
using CipherTest = MachineTest;

const Bytes kAp = {0x02, 0xAA, 0, 0, 0, 1};
const Bytes kSta = {0x02, 0x5A, 0, 0, 0, 2};

// A key command buffer: the 64-byte header (runtime format) and the payload.
Bytes KeyCommand(uint8_t add, bool pairwise, const Bytes& address, uint8_t cipher, uint8_t keyIndex, uint8_t length,
                 uint8_t wlan, const Bytes& keyArea, uint8_t seq = 7) {
    Bytes b(64 + 64, 0);
    b[0] = (uint8_t)b.size();
    b[1] = (uint8_t)(b.size() >> 8);
    b[0x22] = 0x00;
    b[0x23] = 0x80;
    b[0x24] = sim::Kq5210Cipher::kCmdAddRemoveKey;
    b[0x27] = seq;
    uint8_t* p = b.data() + 64;
    p[0] = add;
    p[1] = p[2] = pairwise;
    std::copy(address.begin(), address.end(), p + 4);
    p[10] = 0;
    p[11] = cipher;
    p[12] = keyIndex;
    p[13] = length;
    p[14] = wlan;
    std::copy(keyArea.begin(), keyArea.end(), p + 16);
    return b;
}

// A decrypted frame as the chip hands it on: its header keeps the Protected bit.
Bytes WithProtectedBit(Bytes f) {
    f[1] |= 0x40;
    return f;
}

// A data frame from `a2` to `a1` (FromDS when the sender is the AP).
Bytes DataFrame(const Bytes& a1, const Bytes& a2, bool fromDs, const Bytes& payload) {
    Bytes f = {0x08, (uint8_t)(fromDs ? 0x02 : 0x01), 0, 0};
    f.insert(f.end(), a1.begin(), a1.end());
    f.insert(f.end(), a2.begin(), a2.end());
    f.insert(f.end(), kAp.begin(), kAp.end());
    f.push_back(0x10);
    f.push_back(0x00);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes Key16() { return Bytes{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F}; }

TEST_F(CipherTest, KeyCommandsFillAndEmptyTheTable) {
    sim::Kq5210 chip;
    sim::Kq5210Cipher cipher;
    ASSERT_TRUE(cipher.OnCommand(chip, KeyCommand(1, true, kAp, 4, 0, 16, 3, Key16())));
    EXPECT_EQ(chip.PendingRx(1), 1u) << "a pairwise key is answered with key-done";
    ASSERT_TRUE(cipher.OnCommand(chip, KeyCommand(1, false, kAp, 4, 1, 16, 1, Key16())));
    EXPECT_EQ(chip.PendingRx(1), 1u) << "a group key is not";
    auto k = cipher.Find(3, 0);
    ASSERT_TRUE(k.has_value());
    EXPECT_TRUE(k->pairwise);
    EXPECT_EQ(k->key, Key16());
    // Bad length for the cipher: refused and logged, no key.
    ASSERT_TRUE(cipher.OnCommand(chip, KeyCommand(1, false, kAp, 1, 2, 13, 1, Key16())));
    EXPECT_FALSE(cipher.Find(1, 2).has_value());
    EXPECT_EQ(cipher.Log().size(), 1u);
    ASSERT_TRUE(cipher.OnCommand(chip, KeyCommand(0, true, kAp, 4, 0, 0, 3, {})));
    EXPECT_FALSE(cipher.Find(3, 0).has_value());
    EXPECT_EQ(cipher.Keys().size(), 1u);
    Bytes notKey = KeyCommand(1, true, kAp, 4, 0, 16, 3, Key16());
    notKey[0x24] = 0x11;
    EXPECT_FALSE(cipher.OnCommand(chip, notKey));
}

// A station's pairwise key installed at a new WLAN entry replaces the one an
// earlier entry of the same address still held (the sender's frames find
// their key by address); another station's key stays.
TEST_F(CipherTest, APairwiseKeyAtANewEntryReplacesTheSameStationsOldOne) {
    sim::Kq5210 chip;
    sim::Kq5210Cipher cipher;
    const Bytes other = {0x02, 0xC1, 0x00, 0x00, 0x00, 0x09};
    Bytes newKey = Key16();
    newKey[0] ^= 0xFF;
    ASSERT_TRUE(cipher.OnCommand(chip, KeyCommand(1, true, kAp, 4, 0, 16, 29, Key16())));
    ASSERT_TRUE(cipher.OnCommand(chip, KeyCommand(1, true, other, 4, 0, 16, 30, Key16())));
    ASSERT_TRUE(cipher.OnCommand(chip, KeyCommand(1, true, kAp, 4, 0, 16, 3, newKey)));
    EXPECT_FALSE(cipher.Find(29, 0).has_value()) << "the old entry's key stayed";
    ASSERT_TRUE(cipher.Find(3, 0).has_value());
    EXPECT_EQ(cipher.Find(3, 0)->key, newKey);
    EXPECT_TRUE(cipher.Find(30, 0).has_value()) << "another station's key went";
}

TEST_F(CipherTest, CcmpTransmitAndReceive) {
    sim::Kq5210 chip;
    sim::Kq5210Cipher cipher;
    ASSERT_TRUE(cipher.OnCommand(chip, KeyCommand(1, true, kAp, 4, 0, 16, 3, Key16())));
    const Bytes payload = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 'h', 'i'};
    Bytes out = DataFrame(kAp, kSta, false, payload);
    auto sent = cipher.EncryptForAir(out, 3, 0);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ((*sent)[1] & 0x40, 0x40) << "protected";
    Bytes header(sent->begin(), sent->begin() + 24), body(sent->begin() + 24, sent->end());
    EXPECT_EQ(sim::crypto::CcmpBodyPn(body), 1u);
    auto atAp = sim::crypto::CcmpDecrypt(Key16().data(), header, body);
    ASSERT_TRUE(atAp.has_value()) << "the access point decrypts what the chip sent";
    EXPECT_EQ(atAp->plain, payload);
    (void)cipher.EncryptForAir(out, 3, 0);
    Bytes third = *cipher.EncryptForAir(out, 3, 0);
    EXPECT_EQ(sim::crypto::CcmpBodyPn(Bytes(third.begin() + 24, third.end())), 3u) << "the packet number counts up";
    EXPECT_FALSE(cipher.EncryptForAir(out, 3, 1).has_value()) << "no key at index 1";

    // From the access point: decrypted before the receive ring, PN in group 1.
    Bytes in = DataFrame(kSta, kAp, true, payload);
    Bytes inHeader(in.begin(), in.begin() + 24);
    inHeader[1] |= 0x40;
    Bytes onAir = inHeader;
    Bytes enc = sim::crypto::CcmpEncrypt(Key16().data(), inHeader, 0x1234, 0, payload);
    onAir.insert(onAir.end(), enc.begin(), enc.end());
    sim::RxMeta meta;
    Bytes got = cipher.DecryptFromAir(onAir, &meta);
    EXPECT_EQ(got, WithProtectedBit(in)) << "the header (its Protected bit kept), then the plain body";
    EXPECT_EQ(meta.secMode, 4);
    EXPECT_TRUE(meta.hasPn);
    EXPECT_EQ(meta.pn, 0x1234u);
    EXPECT_EQ(meta.wlanIndex, 3);
    EXPECT_EQ(meta.dw2, 0u);
    // A flipped bit: the MIC fails, reported as an ICV error (DW2 bit 20).
    onAir[30] ^= 1;
    sim::RxMeta bad;
    EXPECT_EQ(cipher.DecryptFromAir(onAir, &bad), onAir);
    EXPECT_EQ(bad.dw2, 1u << 20);
    // From a transmitter without a key: decryption problem 1 (bits 18-19).
    Bytes stranger = onAir;
    stranger[10] = 0x06;
    sim::RxMeta none;
    EXPECT_EQ(cipher.DecryptFromAir(stranger, &none), stranger);
    EXPECT_EQ(none.dw2, 1u << 18);
    // Through the receive wrapper the buffer carries the decrypted frame.
    auto wrap = cipher.ReceiveWrapper([&](const sim::air::RxFrame& rx, const sim::RxMeta& m) {
        EXPECT_EQ(m.secMode, 4);
        return rx.frame;
    });
    onAir[30] ^= 1;
    sim::air::RxFrame rx;
    rx.frame = onAir;
    sim::RxMeta again;
    EXPECT_TRUE(cipher.DecryptFromAir(onAir, &again).empty()) << "packet number 0x1234 again: a replay";
    EXPECT_EQ(cipher.ReplaysDropped(), 1u);
    EXPECT_TRUE(wrap(rx, sim::RxMeta{}).empty()) << "the wrapper hands nothing on";
    Bytes next = inHeader;
    Bytes enc2 = sim::crypto::CcmpEncrypt(Key16().data(), inHeader, 0x1235, 0, payload);
    next.insert(next.end(), enc2.begin(), enc2.end());
    rx.frame = next;
    EXPECT_EQ(wrap(rx, sim::RxMeta{}), WithProtectedBit(in));
}

TEST_F(CipherTest, TkipMicFailureAndWepIcv) {
    sim::Kq5210 chip;
    sim::Kq5210Cipher cipher;
    Bytes area = Key16();
    Bytes txMic = {1, 2, 3, 4, 5, 6, 7, 8}, rxMic = {9, 10, 11, 12, 13, 14, 15, 16};
    area.insert(area.end(), txMic.begin(), txMic.end());
    area.insert(area.end(), rxMic.begin(), rxMic.end());
    ASSERT_TRUE(cipher.OnCommand(chip, KeyCommand(1, true, kAp, 2, 0, 32, 3, area)));
    const Bytes payload = {'d', 'a', 't', 'a'};
    Bytes in = DataFrame(kSta, kAp, true, payload);
    Bytes header(in.begin(), in.begin() + 24);
    header[1] |= 0x40;
    // The AP sends with its transmit MIC key, which is the station's receive key.
    auto send = [&](const Bytes& mic) {
        Bytes f = header;
        Bytes body = sim::crypto::TkipEncrypt({Key16().data(), mic.data()}, kAp.data(), kSta.data(), kAp.data(), 0, 5,
                                              0, payload);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    sim::RxMeta ok;
    EXPECT_EQ(cipher.DecryptFromAir(send(rxMic), &ok), WithProtectedBit(in));
    EXPECT_EQ(ok.secMode, 2);
    EXPECT_EQ(ok.pn, 5u);
    sim::RxMeta micError;
    cipher.DecryptFromAir(send(txMic), &micError);
    EXPECT_EQ(micError.dw2, 1u << 21) << "ICV good, Michael wrong: the TKIP MIC error bit";
    // The chip's own transmission uses the transmit MIC key.
    Bytes out = DataFrame(kAp, kSta, false, payload);
    auto sent = cipher.EncryptForAir(out, 3, 0);
    ASSERT_TRUE(sent.has_value());
    auto atAp = sim::crypto::TkipDecrypt({Key16().data(), txMic.data()}, kSta.data(), kAp.data(), kSta.data(), 0,
                                         Bytes(sent->begin() + 24, sent->end()));
    ASSERT_TRUE(atAp.has_value());
    EXPECT_TRUE(atAp->micOk);

    // WEP-104 group key: a good frame and a broken ICV.
    const Bytes k16 = Key16();
    Bytes wep(k16.begin(), k16.begin() + 13);
    ASSERT_TRUE(cipher.OnCommand(chip, KeyCommand(1, false, kAp, 5, 1, 13, 1, wep)));
    Bytes bcast = DataFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kAp, true, payload);
    Bytes wf(bcast.begin(), bcast.begin() + 24);
    wf[1] |= 0x40;
    const uint8_t iv[3] = {1, 2, 3};
    Bytes wbody = sim::crypto::WepEncrypt(wep, iv, 1, payload);
    wf.insert(wf.end(), wbody.begin(), wbody.end());
    sim::RxMeta wm;
    EXPECT_EQ(cipher.DecryptFromAir(wf, &wm), WithProtectedBit(bcast));
    EXPECT_EQ(wm.keyIndex, 1);
    EXPECT_EQ(wm.secMode, 5);
    wf.back() ^= 0x80;
    sim::RxMeta wbad;
    cipher.DecryptFromAir(wf, &wbad);
    EXPECT_EQ(wbad.dw2, 1u << 20);
}

}  // namespace
}  // namespace kqtest
