// Fuzzes the P2P attribute parser over an element area of any content, and
// the WPS element reader over the same bytes as one element.
// Input: byte 0 the size of the caller's channel array (0 none), bit 0 of
// byte 1 the take-WPS-name flag; the rest is the area.  The area sits in a
// buffer of its exact size and every output in one of its own, so a read or
// write past either shows under ASan; the lengths taken must stay within
// their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Common/p2p/P2pIe.h"
#include "fuzz/fuzz_adapter.h"

namespace {

template <size_t N>
struct Out {
    std::unique_ptr<UCHAR[]> p{new UCHAR[N]()};
    UCHAR* get() { return p.get(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t length = 0;
    UCHAR* area = kqfuzz::ExactCopy(data, size, 2, &length);
    size_t channelsSize = data[0];
    std::unique_ptr<UCHAR[]> channels(channelsSize != 0 ? new UCHAR[channelsSize]() : nullptr);
    Out<32> name, ssid, secondary;
    Out<6> address, iface, bssid;
    Out<8> primary;
    USHORT passwordId = 0, methods = 0, wpsMethods = 0;
    UCHAR groupCap = 0, deviceCap = 0, nameLength = 0, ssidLength = 0, secondaryCount = 0;
    UCHAR listen = 0, operating = 0, intent = 0, status = 0, invitation = 0;
    P2P_IE_PARSE_OUTPUTS o = {&passwordId, &groupCap, &deviceCap, name.get(), &nameLength, address.get(),
                              iface.get(), bssid.get(), &ssidLength, ssid.get(), &methods, &wpsMethods,
                              primary.get(), &secondaryCount, secondary.get(), &listen, &operating, channels.get(),
                              (ULONG)channelsSize, &intent, &status, &invitation};
    P2pParseIeAttributes(area, (ULONG)length, (UCHAR)(data[1] & 1), &o);
    if (nameLength > 32 || ssidLength > 32 || secondaryCount > 4) abort();

    // The same bytes as one WPS element, with room for five requested types.
    Out<40> types;
    UCHAR counter = 0, selected = 0;
    nameLength = 0;
    (void)P2PParseWPSIE(area, (USHORT)(length <= 0xFFFF ? length : 0xFFFF), &passwordId, &methods, name.get(),
                        &nameLength, &selected, (data[1] & 2) ? &counter : nullptr, types.get());
    if (nameLength > 32 || counter > 5) abort();
    free(area);
    kqfuzz::EndInput();
    return 0;
}
