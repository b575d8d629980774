// What the host's supplicant hands the driver once the WPA2 handshake has
// derived its keys: the add-key property's key containers for the PTK's
// temporal key (pairwise, key index 0, the access point as peer) and for the
// GTK (group, its key index and receive sequence count), for the IGTK of
// management frame protection, and the property's TLVs.
//
// TKIP: the container's TKIP key is the first 16 bytes of the temporal key
// and its MIC is {the station's transmit MIC key, its receive MIC key}: bytes
// 24-31 (supplicant to authenticator) then 16-23 (authenticator to
// supplicant) of the 32-byte key.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "os/wdi_keys.h"

namespace sim {

enum class HostCipher { Ccmp, Tkip };

WDI_SET_CIPHER_KEY_INFO PairwiseKeyInfo(const std::vector<uint8_t>& tk, const std::array<uint8_t, 6>& peer,
                                        HostCipher cipher);
WDI_SET_CIPHER_KEY_INFO GroupKeyInfo(const std::vector<uint8_t>& gtk, uint8_t keyIndex, uint64_t rsc,
                                     HostCipher cipher);
// The IGTK (BIP, key type IGTK, its key id 4 or 5, the IPN as receive
// sequence count).
WDI_SET_CIPHER_KEY_INFO IgtkKeyInfo(const std::vector<uint8_t>& igtk, uint16_t keyId, uint64_t ipn);
// The TLVs of OID_WDI_SET_ADD_CIPHER_KEYS holding `key`.
std::vector<uint8_t> AddCipherKeyTlvs(const WDI_SET_CIPHER_KEY_INFO& key);

}  // namespace sim
