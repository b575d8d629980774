// Keys end to end: the host's add-key, delete-key and default-key-id
// properties (TLVs built here from the WDI reference tables) go through the
// driver's key code to the key firmware command, which the chip model's
// cipher engine stores; its bytes are checked literally against the
// command's layout.  Refusals leave the chip's key table alone and the key
// bytes never reach the trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/mlme/BssIndex.h"
#include "Common/mlme/Keys.h"
#include "platform/wdi/WdiPropertyKeys.h"
#include "sim/chip/Kq5210Cipher.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

using wdiref::Cat;
using wdiref::U32;
// WDI_TLV_CIPHER_KEY_TYPE_INFO: cipher, direction, keep-on-roam, key type.
Bytes TypeInfo(uint32_t cipher, uint32_t keyType, uint8_t keepOnRoam = 0) {
    // The four parts are packed with no padding, 4 + 4 + 1 + 4 = 13 bytes, so the one-byte flag
    // leaves the key type at offset 9. The direction is fixed at 3 for each key built here.
    return Cat({U32(cipher), U32(3), Bytes{keepOnRoam}, U32(keyType)});
}
Bytes Seq(uint8_t first, size_t n) {
    // Each byte differs from its neighbours, so a shifted or swapped copy fails a comparison.
    // Seq(0xC1, 16) runs from 0xC1 to 0xD0, and its second half equals Seq(0xC9, 8), which the
    // TKIP test uses to tell the two MIC keys apart. The cast wraps past 0xFF.
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(first + i);
    return b;
}

const Bytes kAp = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kRsc = {1, 2, 3, 4, 5, 6};
const Bytes kKey = Seq(0xA1, 16);
// These are the values for the key type field of TypeInfo. The IGTK containers pass a literal 3
// there instead.
constexpr uint32_t kPairwise = 1, kGroup = 2;

// Fixture that puts port 0 into the state a join would leave, without running one: a BSSID, an
// entry for the access point and an entry for group traffic. Tests send containers with AddKeys,
// read the chip's log with Commands and compare whole commands with Expected. The WLAN indexes in
// those comparisons come from ap_ and group_, so both entries must exist before a test body
// starts.
class KeysTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        OpenStation(sim::DefaultWorld());
        port0_ = A()->Ports[0];
        ASSERT_NE(port0_, nullptr);
        // A group container names no peer, yet its command is expected to carry kAp, so the port
        // has to know its BSSID before a key is added.
        std::memcpy(port0_->CurrentBssid, kAp.data(), 6);
        // The access point's entry, as the join makes it: the port's own
        // role entry (taken at create-port) takes the BSSID; a port without
        // one gets a new entry.
        ap_ = MlmeSyncMacTabMatchedRoleType(port0_, MAC_ROLE_AP_OR_CLIENT);
        if (ap_ == nullptr) {
            ap_ = MacTableInsertEntry(A(), port0_, kAp.data(), 1);
            ASSERT_NE(ap_, nullptr);
            ap_->Role = MAC_ROLE_AP_OR_CLIENT;
        }
        // The entry taken at create-port does not carry this address yet, so it is written on both
        // paths. Pairwise containers name their peer by kAp, and a container for an address
        // without an entry is refused.
        std::memcpy(ap_->Address, kAp.data(), 6);
        // Both lookups must give the same entry. If they differed, the key-done event would mark
        // another entry and the KeyInstalled check would fail for a reason unrelated to keys.
        ASSERT_EQ(MlmeSyncMacTabMatchedPortRole(port0_), ap_) << "the key-done event finds the AP entry";
        group_ = MlmeSyncMacTabMatchedRoleType(port0_, MAC_ROLE_GROUP);
        if (group_ == nullptr) {   // the port's group entry, as the join adds it
            group_ = MacTableInsertEntry(A(), port0_, port0_->OwnMacAddress, 1);
            ASSERT_NE(group_, nullptr);
            group_->Role = MAC_ROLE_GROUP;
        }
        // Byte 10 of each expected command is this BSS index, so it must lead back to port 0.
        ASSERT_EQ(cnmGetBssSlotPort(A(), port0_->BssIndex), port0_) << "port 0 holds its BSS index";
        // All tracing is turned on first so that the search for key bytes covers the detailed
        // output too. The clear comes last, which leaves just the test's own lines to be searched.
        kqtest::TraceEverything();
        ossim::ClearTrace();
    }
    // Sends the containers as the host would and returns the status the host sees. That status
    // alone does not prove an installation: a refused key also gives success, so tests look at
    // Commands as well.
    NDIS_STATUS AddKeys(const Bytes& containers) {
        return station->Host().SendRaw(wdiref::Value("OID_WDI_SET_ADD_CIPHER_KEYS"), containers).status;
    }
    // Returns every key command the chip has logged since the station opened, not just the new
    // ones. Tests therefore expect growing counts, such as 1 after an add and 2 after the removal
    // that follows. The wait comes first because the chip may still be working when the property
    // returns.
    std::vector<Bytes> Commands() {
        station->Chip().WaitIdle();
        return Cipher().KeyCommands();
    }
    // The 64-byte key command the layout gives.
    Bytes Expected(uint8_t add, bool pairwise, const Bytes& address, uint8_t fwCipher, uint8_t keyIndex,
                   uint8_t lengthByte, uint8_t wlan, const Bytes& keyArea) {
        // Bytes not set below stay zero and are compared too, so stray data in byte 3, byte 15 or
        // behind the key fails a test. The key area starts at 16 and has room for 48 bytes; the
        // longest used here is TKIP's 32.
        Bytes p(64, 0);
        p[0] = add;
        // Bytes 1 and 2 carry the same flag, 1 for a pairwise key and 0 for a group or management
        // key.
        p[1] = p[2] = pairwise ? 1 : 0;
        // The address must be six bytes long: it fills bytes 4 to 9, and the BSS index follows
        // directly at 10.
        std::copy(address.begin(), address.end(), p.begin() + 4);
        p[10] = port0_->BssIndex;
        p[11] = fwCipher;
        p[12] = keyIndex;
        p[13] = lengthByte;
        p[14] = wlan;
        std::copy(keyArea.begin(), keyArea.end(), p.begin() + 16);
        return p;
    }
    // Looks for the start of the key in three spellings. For kKey these are "a1a2a3a4", "A1A2A3A4"
    // and "a1 a2 a3". The key must have at least four bytes, and the trace must not have been
    // cleared since the key was sent.
    void ExpectKeyNotTraced(const Bytes& key) {
        char spaced[16], plain[16], upper[16];
        std::snprintf(plain, sizeof plain, "%02x%02x%02x%02x", key[0], key[1], key[2], key[3]);
        std::snprintf(upper, sizeof upper, "%02X%02X%02X%02X", key[0], key[1], key[2], key[3]);
        std::snprintf(spaced, sizeof spaced, "%02x %02x %02x", key[0], key[1], key[2]);
        for (const char* needle : {plain, upper, spaced}) {
            EXPECT_FALSE(ossim::TraceContains(needle)) << "key bytes in the trace: " << needle;
        }
    }

    sim::Kq5210Cipher& Cipher() { return station->Cipher(); }
    PPORT_BLOCK port0_ = nullptr;
    // The two entries belong to the driver's table; the fixture just borrows them to read their
    // WLAN indexes and key state.
    PMAC_TABLE_ENTRY ap_ = nullptr;
    PMAC_TABLE_ENTRY group_ = nullptr;
};

TEST_F(KeysTest, PairwiseCcmpKeyReachesTheChipAsIndexZero) {
    // The host names key id 3 on purpose. A pairwise CCMP key still goes to index 0, so byte 12 of
    // the command and the slot number are both expected to be 0.
    Bytes c = wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                  Cat({wdiref::TlvBytes("WDI_TLV_PEER_MAC_ADDRESS", kAp), wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(3)),
                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(4, kPairwise)),
                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_RECEIVE_SEQUENCE_COUNT", kRsc), wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_CCMP_KEY", kKey)}));
    ASSERT_EQ(AddKeys(c), NDIS_STATUS_SUCCESS);
    auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], Expected(1, true, kAp, 4, 0, 16, ap_->WlanIndex, kKey));
    // The chip files keys by WLAN index and key index, so this lookup also shows that the pair in
    // the command was the one used for storing.
    auto stored = Cipher().Find(ap_->WlanIndex, 0);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->key, kKey);
    EXPECT_EQ(ap_->KeyInstalled, 1) << "the chip's key-done event came back";
    EXPECT_EQ(port0_->Keys.Slot[0].CipherCode, KEY_CIPHER_CCMP);
    EXPECT_EQ(port0_->Keys.Slot[0].KeyKind, KEY_KIND_PAIRWISE);
    EXPECT_EQ(ap_->PairwiseCipherCode, KEY_CIPHER_CCMP);
    EXPECT_TRUE(MlmeInfoFindKeyMappingKey(A(), port0_, kAp.data()));
    EXPECT_TRUE(ossim::TraceContains("key command: add")) << "the trace names the key, not its bytes";
    ExpectKeyNotTraced(kKey);
}

TEST_F(KeysTest, GroupCcmpKeyCarriesTheBssid) {
    Bytes c = wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                  Cat({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(1)), wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(4, kGroup)),
                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_RECEIVE_SEQUENCE_COUNT", kRsc), wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_CCMP_KEY", kKey)}));
    ASSERT_EQ(AddKeys(c), NDIS_STATUS_SUCCESS);
    auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u);
    // The group key keeps the host's key id 1 as its index, unlike the pairwise key. The address
    // is the BSSID taken from the port, while the WLAN index is that of the group entry.
    EXPECT_EQ(cmds[0], Expected(1, false, kAp, 4, 1, 16, group_->WlanIndex, kKey));
    EXPECT_EQ(A()->Keys.StaKeysReady.Load(), 1);
    EXPECT_EQ(port0_->Keys.Slot[1].KeyKind, KEY_KIND_GROUP);
}

TEST_F(KeysTest, PairwiseTkipKeyCarriesBothMicKeys) {
    // The MIC block holds two 8-byte keys back to back. With these values the first is 0xC1 to
    // 0xC8 and the second 0xC9 to 0xD0, so the checks below notice if transmit and receive are
    // exchanged.
    Bytes mic = Seq(0xC1, 16);
    Bytes c = wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                  Cat({wdiref::TlvBytes("WDI_TLV_PEER_MAC_ADDRESS", kAp), wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(2, kPairwise)),
                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TKIP_INFO", Cat({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TKIP_KEY", kKey),
                                                                wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TKIP_MIC", mic)}))}));
    ASSERT_EQ(AddKeys(c), NDIS_STATUS_SUCCESS);
    auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u);
    // The length byte counts the key and both MIC keys, 16 + 16 = 32, and the key area holds them
    // in that order. The container gave no key id, and the index is 0.
    EXPECT_EQ(cmds[0], Expected(1, true, kAp, 2, 0, 32, ap_->WlanIndex, Cat({kKey, mic})));
    auto stored = Cipher().Find(ap_->WlanIndex, 0);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(Bytes(stored->txMic.begin(), stored->txMic.end()), Seq(0xC1, 8));
    EXPECT_EQ(Bytes(stored->rxMic.begin(), stored->rxMic.end()), Seq(0xC9, 8));
    ExpectKeyNotTraced(mic);
}

TEST_F(KeysTest, StaticWepKeyIsInstalledForTheApAndTheGroup) {
    Bytes wep = Seq(0xE1, 5);
    // The container is of group type and names no peer, yet this one key must produce two
    // commands.
    Bytes c = wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                  Cat({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(2)), wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(0x101, kGroup)),
                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_WEP_KEY", wep)}));
    ASSERT_EQ(AddKeys(c), NDIS_STATUS_SUCCESS);
    auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 2u);
    // The access point's copy is sent first, flagged as pairwise but still at index 2: a static
    // WEP key keeps the host's id where a pairwise CCMP key would move to 0. Host cipher 0x101
    // becomes 1 in the command, and the length byte is the 5 bytes of the key.
    EXPECT_EQ(cmds[0], Expected(1, true, kAp, 1, 2, 5, ap_->WlanIndex, wep));
    EXPECT_EQ(cmds[1], Expected(1, false, kAp, 1, 2, 5, group_->WlanIndex, wep));
    EXPECT_EQ(port0_->Keys.Slot[2].CipherCode, KEY_CIPHER_WEP40);
}

// Containers an installer or the key code refuses: success for the host,
// nothing in the chip.
TEST_F(KeysTest, RefusedKeysReachNothing) {
    struct Case {
        const char* name;
        Bytes container;
    };
    // Builds a CCMP container with one part wrong or left out at a time. An empty peer drops the
    // address TLV, as for a group key, and rsc = false drops the receive sequence count.
    auto ccmp = [](uint32_t keyType, uint32_t keyId, const Bytes& key, bool rsc, const Bytes& peer) {
        Bytes inner;
        if (!peer.empty()) inner = wdiref::TlvBytes("WDI_TLV_PEER_MAC_ADDRESS", peer);
        inner = Cat({inner, wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(keyId)), wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(4, keyType))});
        if (rsc) inner = Cat({inner, wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_RECEIVE_SEQUENCE_COUNT", kRsc)});
        return wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO", Cat({inner, wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_CCMP_KEY", key)}));
    };
    const Bytes stranger = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    // The cases share one station and nothing is reset between them, so the chip's log and key
    // table must still be empty after each one. A case that let a key through would make the later
    // cases fail as well.
    for (const Case& c : {
             Case{"Gcmp", wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                              Cat({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(8, kGroup)),
                                   wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_GCMP_256_KEY", Seq(1, 32))}))},
             Case{"CcmpWithoutRsc", ccmp(kPairwise, 0, kKey, false, kAp)},
             Case{"CcmpKeyOf17Bytes", ccmp(kPairwise, 0, Seq(1, 17), true, kAp)},
             Case{"CcmpKeyOf10Bytes", ccmp(kPairwise, 0, Seq(1, 10), true, kAp)},
             Case{"PairwiseForAnUnknownPeer", ccmp(kPairwise, 0, kKey, true, stranger)},
             Case{"GroupKeyIndex6", ccmp(kGroup, 6, kKey, true, {})},
             Case{"ManagementKeyIndex4", ccmp(kGroup, 4, kKey, true, {})},
             Case{"WepOf10Bytes", wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                                      Cat({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(0x101, kGroup)),
                                           wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_WEP_KEY", Seq(1, 10))}))},
             Case{"Wep104Of5Bytes", wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                                        Cat({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(5, kGroup)),
                                             wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_WEP_KEY", Seq(1, 5))}))},
         }) {
        EXPECT_EQ(AddKeys(c.container), NDIS_STATUS_SUCCESS) << c.name;
        // Reading the log waits for the chip to go idle, so a command sent late would still be
        // seen here.
        EXPECT_TRUE(Commands().empty()) << c.name;
        EXPECT_TRUE(Cipher().Keys().empty()) << c.name;
    }
    EXPECT_EQ(port0_->Keys.Slot[0].CipherCode, 0) << "no slot was filled";
    // Management slots start at key index 4, so index 4 is Mgmt[0]. The CCMP key from the
    // ManagementKeyIndex4 case is kept there by the driver although no command was sent for it.
    EXPECT_EQ(std::memcmp(A()->Keys.Mgmt[0].Key, kKey.data(), 16), 0) << "index 4 went to the management slot";
    // A message without its container does not parse.
    EXPECT_EQ(AddKeys({}), NDIS_STATUS_FILE_NOT_FOUND);
}

TEST_F(KeysTest, DirectAddKeyRefusalsNameTheirStatus) {
    // TKIP record: 8-byte sequence, key length, MIC length, key, MIC keys.
    Bytes tkip = Cat({Bytes(8, 0), U32(16), U32(8), kKey, Bytes(16, 0x33)});
    // The record is 8 + 4 + 4 + 16 + 16 = 48 bytes, which matches the length passed, so it is not
    // refused for being cut short. 0xC0010015 is NDIS_STATUS_INVALID_DATA. Calling the key code
    // directly shows this status, which the property would report as success.
    EXPECT_EQ((uint32_t)MlmeInfoAddKey(A(), port0_, kAp.data(), 0, 2, 48, tkip.data(), 0, 1), 0xC0010015u);
    // The record is 8 + 4 + 4 = 16 bytes long. It claims a 16-byte key but carries four bytes of
    // it.
    Bytes shortRecord = Cat({kRsc, Bytes(2, 0), U32(16), Seq(1, 4)});
    EXPECT_EQ((uint32_t)MlmeInfoAddKey(A(), port0_, kAp.data(), 0, 4, 16, shortRecord.data(), 0, 1), 0xC0010015u)
        << "a record shorter than its key length";
    // A missing port gives STATUS_UNSUCCESSFUL, which a caller can tell apart from the status for
    // a bad record.
    EXPECT_EQ((uint32_t)MlmeInfoAddKey(A(), nullptr, kAp.data(), 0, 4, 28, shortRecord.data(), 0, 1), 0xC0000001u);
    // Removing a CCMP key with key length 0 is accepted and leaves length 0.
    Bytes removal = Cat({kRsc, Bytes(2, 0), U32(0), Bytes(16, 0)});
    // The length 28 is 8 bytes of sequence, 4 of key length and 16 of key. The argument after the
    // record is 1 here and 0 in the calls above, and it is what turns the call into a removal.
    EXPECT_EQ(MlmeInfoAddKey(A(), port0_, kAp.data(), 0, 4, 28, removal.data(), 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(port0_->Keys.Slot[0].KeyLength, 0);
    EXPECT_FALSE(MlmeInfoFindKeyMappingKey(A(), port0_, kAp.data())) << "a slot of length 0 is no key";
    auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u);
    // A removal has 0 in byte 0, a zero length and an empty key area, but still names the peer,
    // cipher and index. The single command also shows that the three refused calls sent nothing.
    EXPECT_EQ(cmds[0], Expected(0, true, kAp, 4, 0, 0, ap_->WlanIndex, {}));
}

TEST_F(KeysTest, RemovingAllKeysSendsRemovalsAndClearsTheSlots) {
    Bytes c = wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                  Cat({wdiref::TlvBytes("WDI_TLV_PEER_MAC_ADDRESS", kAp), wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(4, kPairwise)),
                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_RECEIVE_SEQUENCE_COUNT", kRsc), wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_CCMP_KEY", kKey)}));
    ASSERT_EQ(AddKeys(c), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Commands().size(), 1u);
    MlmeInfoWPARemoveAllKeys(A(), port0_);
    auto cmds = Commands();
    // The log still holds the add at position 0, so the removal is at position 1.
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1][0], 0) << "a removal";
    EXPECT_EQ(cmds[1][14], ap_->WlanIndex);
    EXPECT_TRUE(Cipher().Keys().empty());
    EXPECT_EQ(port0_->Keys.Slot[0].CipherCode, 0);
    EXPECT_EQ(Bytes(port0_->Keys.Slot[0].Key, port0_->Keys.Slot[0].Key + 16), Bytes(16, 0)) << "wiped";
    // With the broadcast address nothing is sent, the slots still clear.
    ASSERT_EQ(AddKeys(c), NDIS_STATUS_SUCCESS);
    const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    MlmeInfoAddRemoveSharedPairwiseKey(A(), port0_, 0, port0_->BssIndex, ap_->WlanIndex, broadcast);
    // Three commands are the first add, its removal and the second add. A fourth would mean that
    // the broadcast call had reached the chip.
    EXPECT_EQ(Commands().size(), 3u);
    EXPECT_EQ(port0_->Keys.Slot[0].CipherCode, 0);
    EXPECT_EQ(port0_->Keys.Slot[0].KeyLength, 0);
}

TEST_F(KeysTest, DefaultKeyIdAndDeleteKeys) {
    const Bytes tlv = wdiref::TlvBytes("WDI_TLV_DEFAULT_TX_KEY_ID_PARAMETERS", U32(2));
    ASSERT_EQ(station->Host().SendRaw(wdiref::Value("OID_WDI_SET_DEFAULT_KEY_ID"), tlv).status, NDIS_STATUS_SUCCESS);
    // The default key command is not part of the KeyCommands log, so the test waits here itself
    // before it looks at the chip.
    station->Chip().WaitIdle();
    // The id is kept in two places, on the port and on the adapter, and both must follow the
    // host's value.
    EXPECT_EQ(port0_->Keys.DefaultKeyIndex.Load(), 2);
    EXPECT_EQ(A()->Keys.CurrentKeyIndex, 2);
    auto idx = Cipher().DefaultKeyIndex(ap_->WlanIndex);
    ASSERT_TRUE(idx.has_value()) << "the default key command reached the chip";
    EXPECT_EQ(*idx, 2);
    // A Wi-Fi Direct group owner in association/authentication on a station adapter stores 1.
    port0_->Keys.P2pState = KEY_P2P_GO_ASSOC_AUTH;
    ASSERT_EQ(station->Host().SendRaw(wdiref::Value("OID_WDI_SET_DEFAULT_KEY_ID"), tlv).status, NDIS_STATUS_SUCCESS);
    // The host sent the same TLV with id 2 again, so the 1 can come just from the P2P state.
    EXPECT_EQ(port0_->Keys.DefaultKeyIndex.Load(), 1);
    // The state is put back so that the delete below runs on an ordinary station port.
    port0_->Keys.P2pState = 0;
    Bytes del = wdiref::TlvBytes("WDI_TLV_DELETE_CIPHER_KEY_INFO",
                    Cat({wdiref::TlvBytes("WDI_TLV_PEER_MAC_ADDRESS", kAp), wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(4, kPairwise))}));
    EXPECT_EQ(station->Host().SendRaw(wdiref::Value("OID_WDI_SET_DELETE_CIPHER_KEYS"), del).status, NDIS_STATUS_SUCCESS);
    // The delete property succeeds without sending a key command. The list is empty because this
    // test adds no key and the default key commands are not logged there.
    EXPECT_TRUE(Commands().empty()) << "deleting keys changes nothing";
}


// At dispatch level the default key id goes to the control thread, which
// sends the command.
TEST_F(KeysTest, DefaultKeyIdAtDispatchLevelRunsOnTheControlThread) {
    // The handler is called directly, as if the message had been parsed already: the request
    // carries the parsed parameters in MiniportReserved[1], and its buffer holds a bare header
    // without TLVs.
    WDI_SET_DEFAULT_KEY_ID_PARAMETERS params{3};
    WDI_MESSAGE_HEADER header{};
    NDIS_OID_REQUEST request{};
    request.RequestType = NdisRequestMethod;
    request.DATA.METHOD_INFORMATION.Oid = wdiref::Value("OID_WDI_SET_DEFAULT_KEY_ID");
    request.DATA.METHOD_INFORMATION.InformationBuffer = &header;
    request.DATA.METHOD_INFORMATION.InputBufferLength = sizeof(header);
    request.MiniportReserved[1] = &params;
    KIRQL old;
    // The raised level covers just the handler call. It must be lowered before the polling below,
    // because NdisMSleep may not be called at dispatch level.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NDIS_STATUS status = WdiPropertySetDefaultKeyId(A(), &request);
    KeLowerIrql(old);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    // The port's value is already set when the handler returns; just the command to the chip is
    // left to the control thread.
    EXPECT_EQ(port0_->Keys.DefaultKeyIndex.Load(), 3);
    // The control thread runs on its own time, so the chip is polled up to 200 times with 1000
    // microseconds between tries, about 0.2 seconds in all. The loop ends as soon as an index
    // appears.
    for (int i = 0; i < 200 && !Cipher().DefaultKeyIndex(ap_->WlanIndex).has_value(); ++i) NdisMSleep(1000);
    auto idx = Cipher().DefaultKeyIndex(ap_->WlanIndex);
    ASSERT_TRUE(idx.has_value());
    EXPECT_EQ(*idx, 3);
    EXPECT_TRUE(ossim::TraceContains("default key id on port 0")) << "it went through the control thread";
}

}  // namespace

#include "sim/crypto/Ccmp.h"
#include "sim/host/HostKeys.h"
#include "sim/wpa/WpaHandshake.h"

namespace {

// The host's supplicant completes the handshake with the access point's
// authenticator, hands the derived keys to the driver with the add-key
// property (TLVs decoded from the reference tables first), and the chip
// then decrypts what the access point sends with the same keys.
TEST_F(KeysTest, HandshakeKeysReachTheChipThroughTheHostsContainers) {
    const Bytes rsn = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                       0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
    sim::wpa::HandshakeConfig c;
    c.pmk = sim::crypto::PassphraseToPmk("correct horse", Bytes{'k', 'q'});
    // The pairwise keys are derived from both addresses, and the peer address of the container
    // comes from this one. It must therefore be the address of the access point's entry, or the
    // driver would refuse the key as one for an unknown peer.
    std::copy(kAp.begin(), kAp.end(), c.authenticator.begin());
    std::copy(port0_->OwnMacAddress, port0_->OwnMacAddress + 6, c.supplicant.begin());
    c.apRsnElement = c.staRsnElement = rsn;
    c.gtk = Seq(0x71, 16);
    c.gtkIndex = 1;
    c.gtkRsc = 0x0203;
    sim::wpa::WpaHandshake ap(sim::wpa::Role::Authenticator, c), sta(sim::wpa::Role::Supplicant, c);
    // The four messages must alternate in this order, because each side's reply is the other's
    // next input. The last acceptance, of message 4, shows that both sides reached the end.
    auto r2 = sta.Receive(ap.Start());
    auto r3 = ap.Receive(*r2.reply);
    auto r4 = sta.Receive(*r3.reply);
    ASSERT_TRUE(ap.Receive(*r4.reply).accepted);

    sim::wpa::Mac apMac = c.authenticator;
    // The container is built from the station's keys, while the checks below compare with the
    // access point's. They match just when both sides derived the same key.
    Bytes pairwise = sim::AddCipherKeyTlvs(sim::PairwiseKeyInfo(sta.Ptk().tk, apMac, sim::HostCipher::Ccmp));
    std::vector<std::string> errors;
    // The container is decoded against the reference tables before the driver sees it, so a fault
    // in the simulated host shows up here and not as a driver failure.
    auto nodes = wdiref::Decode(pairwise, wdiref::MessageTlvs("OID_WDI_SET_ADD_CIPHER_KEYS"), &errors);
    // The text after the check is evaluated just when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    ASSERT_EQ(nodes.size(), 1u);
    const wdiref::Node* info = nodes[0].Find("WDI_TLV_CIPHER_KEY_TYPE_INFO");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->U("CipherAlgorithm"), 4u);
    EXPECT_EQ(info->U("KeyType"), 1u);
    const wdiref::Node* key = nodes[0].Find("WDI_TLV_CIPHER_KEY_CCMP_KEY");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->value, ap.Ptk().tk);
    const wdiref::Node* peer = nodes[0].Find("WDI_TLV_PEER_MAC_ADDRESS");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->value, kAp);
    ASSERT_EQ(AddKeys(pairwise), NDIS_STATUS_SUCCESS);
    Bytes group = sim::AddCipherKeyTlvs(sim::GroupKeyInfo(sta.Gtk(), sta.GtkIndex(), sta.GtkRsc(), sim::HostCipher::Ccmp));
    ASSERT_EQ(AddKeys(group), NDIS_STATUS_SUCCESS);
    auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], Expected(1, true, kAp, 4, 0, 16, ap_->WlanIndex, ap.Ptk().tk));
    EXPECT_EQ(cmds[1], Expected(1, false, kAp, 4, 1, 16, group_->WlanIndex, c.gtk));
    EXPECT_EQ(Bytes(port0_->Keys.Slot[1].Key, port0_->Keys.Slot[1].Key + 16), c.gtk);

    // A frame the access point protects with the PTK's temporal key.
    Bytes header = {0x08, 0x42, 0, 0};
    header.insert(header.end(), port0_->OwnMacAddress, port0_->OwnMacAddress + 6);
    header.insert(header.end(), kAp.begin(), kAp.end());
    header.insert(header.end(), kAp.begin(), kAp.end());
    // Two bytes of sequence control complete the 24-byte header: 4 + 3 * 6 + 2.
    header.push_back(0);
    header.push_back(0);
    const Bytes payload = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 1, 2, 3};
    Bytes onAir = header;
    // The frame is encrypted with the access point's own copy of the key, and the chip has just
    // what the driver gave it. A correct payload below thus covers the path from the handshake to
    // the cipher engine.
    Bytes body = sim::crypto::CcmpEncrypt(ap.Ptk().tk.data(), header, 7, 0, payload);
    onAir.insert(onAir.end(), body.begin(), body.end());
    sim::RxMeta meta;
    Bytes got = Cipher().DecryptFromAir(onAir, &meta);
    EXPECT_EQ(meta.dw2, 0u);
    // What follows the 24-byte header must be exactly the payload, so the CCMP header and the MIC
    // have to be gone from the result.
    EXPECT_EQ(Bytes(got.begin() + 24, got.end()), payload);
    ExpectKeyNotTraced(ap.Ptk().tk);
    ExpectKeyNotTraced(c.gtk);
}

}  // namespace

#include "sim/host/HostSupplicant.h"

namespace {

// The host's supplicant answers the authenticator's EAPOL-Key frames as the
// driver indicates them (native 802.11, LLC/SNAP 0x888E), installs the PTK
// and GTK through the driver's add-key property, reports done once, installs
// a rekey's GTK at its new index, and reports a failing add-key as failed.
TEST_F(KeysTest, HostSupplicantInstallsTheHandshakesKeysThroughTheDriver) {
    const Bytes rsn = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                       0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
    const Bytes ssid = {'k', 'q'};
    sim::wpa::HandshakeConfig c;
    c.pmk = sim::crypto::PassphraseToPmk("correct horse", ssid);
    std::copy(kAp.begin(), kAp.end(), c.authenticator.begin());
    std::copy(port0_->OwnMacAddress, port0_->OwnMacAddress + 6, c.supplicant.begin());
    c.apRsnElement = c.staRsnElement = rsn;
    c.gtk = Seq(0x71, 16);
    c.gtkIndex = 1;
    sim::wpa::WpaHandshake ap(sim::wpa::Role::Authenticator, c);

    sim::SupplicantConfig sc;
    // The supplicant gets the passphrase and derives the PMK itself, while the authenticator was
    // given a finished one. The SSID must be the same on both sides, since it goes into that
    // derivation.
    sc.passphrase = "correct horse";
    sc.ssid = ssid;
    sc.ap = c.authenticator;
    sc.self = c.supplicant;
    sc.apRsnElement = sc.staRsnElement = rsn;
    // The callbacks below hold references to these lists, so they are declared before the
    // supplicant and outlive it.
    std::vector<Bytes> sent;
    std::vector<std::pair<bool, std::string>> reports;
    sim::HostSupplicant supplicant(
        sc, [&](const Bytes& f) { sent.push_back(f); }, [&](const Bytes& tlvs) { return AddKeys(tlvs); },
        [&](bool done, const std::string& why) { reports.emplace_back(done, why); });

    // FromDS data from the access point: own | BSSID | BSSID, LLC/SNAP 0x888E.
    auto deliver = [&](sim::HostSupplicant& s, const Bytes& eapol) {
        Bytes f = {0x08, 0x02, 0, 0};
        f.insert(f.end(), port0_->OwnMacAddress, port0_->OwnMacAddress + 6);
        f.insert(f.end(), kAp.begin(), kAp.end());
        f.insert(f.end(), kAp.begin(), kAp.end());
        // The two leading zeros are the sequence control that ends the 24-byte header. The eight
        // LLC/SNAP bytes follow, so the EAPOL frame starts at offset 32.
        f.insert(f.end(), {0, 0, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E});
        f.insert(f.end(), eapol.begin(), eapol.end());
        return s.OnReceived(f);
    };
    auto indicate = [&](const Bytes& eapol) { return deliver(supplicant, eapol); };
    // What the supplicant sent: ToDS BSSID | own | BSSID, LLC/SNAP 0x888E.
    auto answer = [&]() {
        // Takes the supplicant's latest frame, checks its addressing and passes the EAPOL part to
        // the authenticator. The early return avoids back() on an empty list; the result it gives
        // lets the caller's own check fail.
        EXPECT_FALSE(sent.empty());
        if (sent.empty()) return sim::wpa::ReceiveResult{};
        Bytes f = sent.back();
        // The list is emptied after each answer so that a later check can tell whether the
        // supplicant sent something new.
        sent.clear();
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 2), (Bytes{0x08, 0x01}));
        EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 10), kAp);
        EXPECT_EQ(Bytes(f.begin() + 10, f.begin() + 16), Bytes(port0_->OwnMacAddress, port0_->OwnMacAddress + 6));
        EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 32), (Bytes{0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E}));
        return ap.Receive(Bytes(f.begin() + 32, f.end()));
    };

    // A frame that is no EAPOL is not the supplicant's.
    Bytes ip = {0x08, 0x02, 0, 0};
    // The frame is a full header with zero addresses, followed by LLC/SNAP with type 0x0800, so it
    // differs from a key frame in its type as well.
    ip.resize(24, 0);
    ip.insert(ip.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45});
    EXPECT_FALSE(supplicant.OnReceived(ip));

    ASSERT_TRUE(indicate(ap.Start()));
    auto r3 = answer();
    ASSERT_TRUE(r3.accepted) << r3.error;
    EXPECT_TRUE(Commands().empty());   // nothing installed before message 3
    ASSERT_TRUE(indicate(*r3.reply));
    ASSERT_TRUE(answer().accepted);
    ASSERT_TRUE(ap.PairwiseComplete());
    EXPECT_EQ(supplicant.State(), sim::SupplicantState::Done);
    // Two keys were installed but the outcome is reported once, for the handshake as a whole.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].first);
    auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], Expected(1, true, kAp, 4, 0, 16, ap_->WlanIndex, ap.Ptk().tk));
    EXPECT_EQ(cmds[1], Expected(1, false, kAp, 4, 1, 16, group_->WlanIndex, c.gtk));

    // A replayed message 3 is refused and installs nothing.
    ASSERT_TRUE(indicate(*r3.reply));
    // The supplicant still claims the frame as its own, since it is EAPOL, but counts it as
    // refused. Neither an answer nor a key command may follow, or a replay could reinstall keys
    // already in use.
    EXPECT_EQ(supplicant.Refused(), 1u);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(Commands().size(), 2u);

    // The group rekey: the new GTK at index 2.
    const Bytes gtk2 = Seq(0x31, 16);
    ASSERT_TRUE(indicate(*ap.RekeyGroup(gtk2, 2)));
    ASSERT_TRUE(answer().accepted);
    cmds = Commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[2], Expected(1, false, kAp, 4, 2, 16, group_->WlanIndex, gtk2));
    // A rekey installs its key without a further report. The count of three keys is the pairwise
    // key, the first group key and this one.
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(supplicant.KeysInstalled(), 3u);
    ExpectKeyNotTraced(ap.Ptk().tk);
    ExpectKeyNotTraced(gtk2);

    // A second supplicant whose add-key fails reports failed, once.
    sim::wpa::WpaHandshake ap2(sim::wpa::Role::Authenticator, c);
    std::vector<std::pair<bool, std::string>> reports2;
    sim::HostSupplicant refused(
        sc, [&](const Bytes& f) { sent.push_back(f); }, [&](const Bytes&) { return NDIS_STATUS_RESOURCES; },
        [&](bool done, const std::string& why) { reports2.emplace_back(done, why); });
    ASSERT_TRUE(deliver(refused, ap2.Start()));
    // The helper answer() feeds the first authenticator, so message 2 is passed to ap2 by hand.
    // The offset 32 again skips the header and LLC/SNAP.
    Bytes m2(sent.back().begin() + 32, sent.back().end());
    sent.clear();
    auto r = ap2.Receive(m2);
    ASSERT_TRUE(r.accepted) << r.error;
    deliver(refused, *r.reply);
    EXPECT_EQ(refused.State(), sim::SupplicantState::Failed);
    ASSERT_EQ(reports2.size(), 1u);
    EXPECT_FALSE(reports2[0].first);
    // The pairwise key is installed before the group key, so it is the one that the reason must
    // name.
    EXPECT_NE(reports2[0].second.find("pairwise key"), std::string::npos) << reports2[0].second;
    // Giving up after the failure must not report a second time.
    refused.Abandon("gone");
    EXPECT_EQ(reports2.size(), 1u);
}

}  // namespace

// The IGTK: the BIP container's key goes to the chip for the group entry
// under its own key id (4 or 5, cipher 6), and the receive sequence count
// the host names starts the replay check of the group management frames;
// a key of another length reaches nothing; removing all keys takes it
// from the chip and ends the replay state.
namespace {
// Builds an IGTK container with cipher 6 and key type 3. An empty rsc leaves the sequence count
// TLV out, and the replay check then starts from 0. Unlike CCMP, this key is accepted without a
// count.
Bytes BipContainer(uint32_t keyId, const Bytes& key, const Bytes& rsc) {
    Bytes parts = Cat({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(keyId)),
                       wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(6, 3))});
    if (!rsc.empty()) parts = Cat({parts, wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_RECEIVE_SEQUENCE_COUNT", rsc)});
    return wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO", Cat({parts, wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_BIP_KEY", key)}));
}
}  // namespace

TEST_F(KeysTest, IgtkReachesTheChipUnderItsKeyIdAndStartsTheReplayCheck) {
    // The command for an IGTK carries an all-zero address, where a group CCMP key carries the
    // BSSID.
    const Bytes zero(6, 0);
    for (const Bytes& bad : {Seq(0x10, 15), Seq(0x10, 17)}) {
        ASSERT_EQ(AddKeys(BipContainer(4, bad, kRsc)), NDIS_STATUS_SUCCESS);
    }
    EXPECT_TRUE(Commands().empty()) << "an IGTK of 15 or 17 bytes goes nowhere";

    ASSERT_EQ(AddKeys(BipContainer(4, kKey, kRsc)), NDIS_STATUS_SUCCESS);
    auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], Expected(1, false, zero, 6, 4, 16, group_->WlanIndex, kKey));
    auto stored = Cipher().Find(group_->WlanIndex, 4);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->key, kKey);
    ExpectKeyNotTraced(kKey);

    const uint64_t named = 0x060504030201ull;   // kRsc, little-endian
    EXPECT_FALSE(MlmeInfoAcceptMgmtIpn(port0_, 4, named)) << "the IPN the host named is not taken again";
    // An accepted number becomes the new mark, and just higher ones pass after it. With named at
    // 0x060504030201, 0x060504030202 passes once and is then refused.
    EXPECT_TRUE(MlmeInfoAcceptMgmtIpn(port0_, 4, named + 1));
    EXPECT_FALSE(MlmeInfoAcceptMgmtIpn(port0_, 4, named + 1)) << "a replay";
    EXPECT_FALSE(MlmeInfoAcceptMgmtIpn(port0_, 4, named)) << "an older one";
    // The number itself would be new enough, so the refusal here is due to the key id alone.
    EXPECT_FALSE(MlmeInfoAcceptMgmtIpn(port0_, 5, named + 9)) << "a key id the port does not hold";
    // Gaps are allowed. The same number was refused under id 5 just before, so this also shows
    // that the refused call did not move the mark for id 4.
    EXPECT_TRUE(MlmeInfoAcceptMgmtIpn(port0_, 4, named + 9));

    // The next IGTK (key id 5, no count given) replaces it and counts from 0.
    ASSERT_EQ(AddKeys(BipContainer(5, Seq(0x30, 16), {})), NDIS_STATUS_SUCCESS);
    cmds = Commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1], Expected(1, false, zero, 6, 5, 16, group_->WlanIndex, Seq(0x30, 16)));
    // This number is higher than any accepted so far, so it can be refused just because id 4 is no
    // longer held.
    EXPECT_FALSE(MlmeInfoAcceptMgmtIpn(port0_, 4, named + 10)) << "the old key id";
    EXPECT_TRUE(MlmeInfoAcceptMgmtIpn(port0_, 5, 1));

    MlmeInfoWPARemoveAllKeys(A(), port0_);
    cmds = Commands();
    // Two adds and one removal. The replaced key under id 4 gets no removal of its own; byte 12 of
    // the removal names id 5, the one still held.
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[2][0], 0) << "a removal";
    EXPECT_EQ(cmds[2][12], 5);
    EXPECT_FALSE(Cipher().Find(group_->WlanIndex, 5).has_value());
    // The last number accepted under id 5 was 1, so 2 would have passed if the key were still
    // held.
    EXPECT_FALSE(MlmeInfoAcceptMgmtIpn(port0_, 5, 2)) << "no IGTK after the keys went";
}

// A key whose command fails (the firmware never confirms a pairwise key; a
// group, management or WEP key whose command the command layer refuses)
// fails the property, with a trace naming the key: the host is told.
TEST_F(KeysTest, KeyTheFirmwareNeverTakesFailsTheProperty) {
    auto container = [](std::initializer_list<Bytes> parts) {
        return wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO", Cat(parts));
    };
    struct Case {
        const char* name;
        Bytes container;
        // Chooses how the failure is produced. A pairwise key is sent and waits for an answer that
        // does not come; for the others the command is blocked before it is sent.
        bool pairwise;   // the firmware's answer is awaited: silence fails it
        const char* traced;
    };
    // Each text to look for stops inside the parenthesis, so it pins the kind of key, its index
    // and the host's cipher value and leaves the rest of the line open. The two pairwise
    // containers name no key id and are expected as key 0.
    const Case cases[] = {
        {"PairwiseCcmp",
         container({wdiref::TlvBytes("WDI_TLV_PEER_MAC_ADDRESS", kAp),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(4, kPairwise)),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_RECEIVE_SEQUENCE_COUNT", kRsc),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_CCMP_KEY", kKey)}),
         true, "pairwise key 0 (cipher 0x4"},
        {"PairwiseTkip",
         container({wdiref::TlvBytes("WDI_TLV_PEER_MAC_ADDRESS", kAp),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(2, kPairwise)),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TKIP_INFO",
                                     Cat({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TKIP_KEY", kKey),
                                          wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TKIP_MIC", Seq(0xC1, 16))}))}),
         true, "pairwise key 0 (cipher 0x2"},
        {"GroupCcmp",
         container({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(1)),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(4, kGroup)),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_RECEIVE_SEQUENCE_COUNT", kRsc),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_CCMP_KEY", kKey)}),
         false, "group key 1 (cipher 0x4"},
        {"Igtk",
         container({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(4)),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(6, 3)),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_BIP_KEY", kKey)}),
         false, "management group key 4 (cipher 0x6"},
        {"StaticWep",
         container({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(2)),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", TypeInfo(0x101, kGroup)),
                    wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_WEP_KEY", Seq(0xE1, 5))}),
         false, "group key 2 (cipher 0x101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that a "not installed" line from an earlier key cannot satisfy
        // this one.
        ossim::ClearTrace();
        int silent = 0;
        if (c.pairwise) {
            // The chip stays silent on one key command only, so the second attempt at the end of
            // the loop gets its answer.
            silent = station->Chip().FaultSilentCommand(0x07, 1);
            // Waiting for the timeout takes longer than the simulated host normally allows a
            // property, so this one delay is declared in advance.
            station->Host().AllowOverBudget(OID_WDI_SET_ADD_CIPHER_KEYS, "no answer to the key command");
        } else {
            AdapterFlagSet(A(), ADAPTER_FLAG_FW_CMD_BLOCKED);
        }
        EXPECT_EQ(AddKeys(c.container), NDIS_STATUS_FAILURE);
        // The flag must be cleared before the second attempt, which would otherwise be blocked
        // too. For a pairwise case it was not set.
        AdapterFlagClear(A(), ADAPTER_FLAG_FW_CMD_BLOCKED);
        if (c.pairwise) {
            // Shows that the failure came from the silent command and not from an earlier refusal.
            EXPECT_EQ(station->Chip().FaultFired(silent), 1);
        }
        EXPECT_TRUE(ossim::TraceContains(c.traced)) << "the trace names the key";
        EXPECT_TRUE(ossim::TraceContains("not installed"));
        // The next attempt, with the firmware answering, goes in.
        EXPECT_EQ(AddKeys(c.container), NDIS_STATUS_SUCCESS);
    }
    // Two of the five cases are pairwise and time out once each. The three blocked commands fail
    // at once and do not count as timeouts.
    EXPECT_EQ(A()->FwCmd.TimedOut, 2u) << "each silent pairwise key timed out once";
}
