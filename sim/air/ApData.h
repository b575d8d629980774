// The data side of a simulated access point: it bridges data frames between
// its associated station and a simulated peer behind it (on the wired side),
// which answers ping-like echo requests, and on request sends the received
// data cases a station's receive path must handle: A-MSDUs, fragmented
// MSDUs and A-MPDU reordering cases (out of order, duplicate, missing then a
// BlockAckReq), as 802.11 data frames on the medium.
//
// The peer answers an IPv4 ICMP echo request (type 8) addressed to its IPv4
// address with the echo reply (type 0, same identifier, sequence and data;
// the addresses swapped and both checksums recomputed), and counts the echo
// replies (type 0) addressed to it, the station's answers to the peer's own
// echo requests.  Any other frame to the peer is counted and dropped.
//
// Frames to the station are FromDS data frames: address 1 the station,
// address 2 the BSSID, address 3 the source (the peer, or the BSSID's own
// frames); QoS data with the TID given (sequence numbers per TID from 0),
// unprotected.  The access point hears with a radio of its own BSSID (only
// frames addressed to it) on the access point's channel.
//
// Keys: once the access point's authenticator installs a pairwise key, every
// data frame to the station goes out protected (packet numbers from 1) and
// the station's protected frames are decrypted (a packet number not above
// the last one taken is a replay and dropped).  The key's length names the
// cipher: 16 bytes CCMP, 32 TKIP (the key, then the Michael key of the
// access point's frames, then that of the station's); the group key alike.  While keys are
// required, the station's data other than EAPOL
// (EtherType 0x888E) is dropped until a key is installed, and unprotected
// data after it.  Unprotected EAPOL frames are the access
// point's own to hear; protected ones are decrypted here and handed to the
// EAPOL sink.
//
// Static WEP keys (InstallWep: a WEP network's keys by key index) protect
// every data frame to the station with the transmit key (24-bit IVs counting
// up from 1) and open the station's protected frames with the key their key
// id names (one that fails its ICV is a decryption failure); they stay when
// the pairwise and group keys are cleared.
//
// A test may instead set a protection (SetProtection: the keys of a WEP,
// TKIP or CCMP link it keeps itself): a protected frame from the station is
// then opened with it (one it cannot open is counted as undecryptable and
// dropped, an unprotected one as unprotected and dropped) and every data
// frame to the station is protected with it.
//
// Threads: received frames are handled, and the echo reply sent, on the
// sender's thread; the Send calls transmit on the caller's thread.  One
// mutex guards the counters, sequence numbers and keys; it is never held
// while transmitting or calling the sink.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/air/Airtime.h"
#include "sim/air/Frames.h"
#include "sim/air/Medium.h"

namespace sim::air {

struct ApDataConfig {
    MacAddress bssid;
    Channel channel = Channel::Ghz24(1);
    Position position;
    MacAddress station;                          // the associated station
    MacAddress peer{{0x02, 0x50, 0x45, 0x45, 0x52, 0x01}};   // the host behind the access point
    std::array<uint8_t, 4> peerIp{{192, 168, 77, 1}};
    std::optional<AirRate> dataRate;             // airtime: the rate of its frames to the station
};

struct ApDataCounters {
    uint64_t fromStation = 0;      // data frames heard from the station
    uint64_t echoRequests = 0;
    uint64_t echoReplies = 0;
    uint64_t echoRepliesToPeer = 0; // echo replies from the station to the peer (its answers to EchoRequestToStation)
    uint64_t notForPeer = 0;       // frames the peer did not answer
    uint64_t sent = 0;             // data and control frames sent to the station
    uint64_t protectedSent = 0;    // of them, protected (CCMP, TKIP or WEP)
    uint64_t decrypted = 0;        // protected frames from the station that verified
    uint64_t decryptFailures = 0;  // protected frames that did not (no key, MIC, replay)
    uint64_t micFailures = 0;      // of them, TKIP frames whose ICV held but Michael MIC did not
    uint64_t droppedUnkeyed = 0;   // data before the keys were in place, or unprotected after
    uint64_t eapolToSink = 0;      // protected EAPOL frames handed to the sink
    uint64_t undecryptable = 0;    // protected frames a set protection could not open
    uint64_t unprotected = 0;      // plain frames while a protection is set
};

// A link's frame protection: `open` gives the plain frame of a protected one
// (protected bit clear, security header and trailer gone) or nothing;
// `protect` gives the frame as it goes on the air.
struct ApDataProtection {
    std::function<std::optional<Bytes>(const Bytes& frame)> open;
    std::function<Bytes(const Bytes& frame)> protect;
};

class ApData {
public:
    ApData(Medium& medium, ApDataConfig config);
    ApData(const ApData&) = delete;
    ApData& operator=(const ApData&) = delete;
    ~ApData();

    // One MSDU (its LLC header first) from `source` (default: the peer).
    // Returns the sequence number used.
    uint16_t SendMsdu(const Bytes& msdu, uint8_t tid = 0);
    // An A-MSDU of the MSDUs, each subframe addressed to the station.
    uint16_t SendAmsdu(const std::vector<Bytes>& msdus, uint8_t tid = 0);
    // Two MSDUs in one non-QoS frame with the Order bit set (two-MSDU
    // aggregation): a little-endian length field (the first MSDU's length
    // + 14), the first MSDU, the second's header {station, peer, length
    // (big-endian)} and the second MSDU.
    uint16_t SendTwoMsdu(const Bytes& first, const Bytes& second);
    // One MSDU in `pieces` fragments (non-QoS, as fragments are sent).
    uint16_t SendFragmented(const Bytes& msdu, size_t pieces);
    // ---- what a forger or a replaying attacker sends ----
    // The same, a packet number left out between each two fragments.
    uint16_t SendFragmentedSkippingPn(const Bytes& msdu, size_t pieces);
    // One MSDU unprotected, whatever keys are installed.
    uint16_t SendPlainMsdu(const Bytes& msdu, uint8_t tid = 0);
    // The last frame put on the air, as it went; and that frame sent again
    // with a new sequence number (its packet number kept).
    Bytes LastSent() const;
    bool Replay(const Bytes& frame);
    // Reordering cases, each `count` MSDUs with consecutive numbers (the
    // MSDUs carry a tag byte: the index of the MSDU in the case).
    enum class ReorderCase {
        OutOfOrder,       // the second and third swapped
        Duplicate,        // the second sent twice
        MissingThenBar,   // the second never sent; a BlockAckReq for the number after the last
        Missing,          // the second never sent, and nothing after the last to close the gap
    };
    // Returns the first sequence number of the case.
    uint16_t SendReorderCase(ReorderCase c, uint8_t tid = 0, size_t count = 4);
    // A BlockAckReq (compressed bitmap) for `tid` from `ssn`.
    void SendBar(uint8_t tid, uint16_t ssn);

    // The MSDU the cases carry: SNAP for the local experimental EtherType
    // 0x88B5, then the tag and filler.
    static Bytes TaggedMsdu(uint8_t tag, size_t filler = 20);
    // An ICMP echo request from `fromIp` to `toIp` as the station sends it
    // (LLC header first).
    static Bytes EchoRequest(std::array<uint8_t, 4> fromIp, std::array<uint8_t, 4> toIp, uint16_t id, uint16_t seq,
                             const Bytes& data);

    // What wakes a sleeping station (ApWake.cpp), LLC header first: a TCP
    // SYN from `fromIp`:`fromPort` to `toIp`:`toPort` (IPv4, both checksums
    // right); an EAP request/identity (EAPOL version 2, EAP identifier `id`);
    // message 1 of a new 4-way handshake (key descriptor 2, version 2, the
    // replay counter and ANonce given).
    static Bytes TcpSynMsdu(std::array<uint8_t, 4> fromIp, uint16_t fromPort, std::array<uint8_t, 4> toIp,
                            uint16_t toPort);
    static Bytes EapIdentityRequestMsdu(uint8_t id = 1);
    static Bytes FourWayMessage1Msdu(uint64_t replayCounter, const std::array<uint8_t, 32>& anonce);
    // An IPv6 neighbour solicitation for `target` from `fromIp` (link-layer
    // address `fromMac`) to the target's solicited-node group: hop limit
    // 255, the source link-layer address option, the checksum right.  Its
    // Ethernet group address is SolicitedNodeGroup(target).
    static Bytes NeighbourSolicitationMsdu(const std::array<uint8_t, 16>& fromIp, const MacAddress& fromMac,
                                           const std::array<uint8_t, 16>& target);
    static MacAddress SolicitedNodeGroup(const std::array<uint8_t, 16>& target);

    // One MSDU to the broadcast address, protected with the group key when
    // one is installed.
    uint16_t SendGroupMsdu(const Bytes& msdu);
    // The same to the group address `group` (ApWake.cpp).
    uint16_t SendGroupMsdu(const Bytes& msdu, const MacAddress& group);
    // One MSDU under the TKIP key in force (pairwise, or the group key with
    // `group`) whose Michael MIC is wrong while its ICV is right: what a
    // forger without the MIC key sends.  False when no TKIP key is in force.
    bool SendMsduWithBadMic(const Bytes& msdu, bool group = false);

    // ---- keys ----
    void RequireKeys(bool require);
    void InstallPairwise(const Bytes& tk);             // 16 bytes (CCMP) or 32 (TKIP)
    void InstallGroup(const Bytes& gtk, uint8_t index);
    void ClearKeys();                                  // the WEP keys stay
    // Up to four keys (5 or 13 bytes each, empty: none at that index); an
    // empty list removes them.  False when a key has another length or the
    // transmit key is not among them.
    bool InstallWep(const std::vector<Bytes>& keys, uint8_t txIndex);
    bool PairwiseInstalled() const;
    uint8_t GroupKeyIndex() const;                     // 0: none
    using EapolSink = std::function<void(const MacAddress& from, const Bytes& eapol)>;
    // Clearing it returns only after a running sink has finished.
    void SetEapolSink(EapolSink sink);
    // A whole non-QoS data frame from the access point (its sequence number
    // is stamped here), protected when a pairwise key is installed.
    void Transmit(Bytes frame);
    // Both functions set, or none (back to the installed keys, if any).
    void SetProtection(ApDataProtection protection);

    ApDataCounters Counters() const;
    // The radio of the data side (it moves with its access point's).
    std::shared_ptr<Radio> GetRadio() const { return radio_; }
    const ApDataConfig& Config() const { return config_; }

private:
    void HandleReceived(const RxFrame& rx);
    void HandleMsdu(const Bytes& frame, size_t at);   // an unprotected frame, its MSDU at `at`
    Bytes DataHeader(uint8_t tid, bool qos, uint16_t seq, uint8_t frag, bool more, const MacAddress& source) const;
    uint16_t NextSeq(uint8_t tid);
    // `badMic`: a TKIP frame goes out with a wrong Michael MIC (false when
    // the frame would not be TKIP-protected; nothing is sent then).
    bool Send(const Bytes& frame, bool badMic = false);

    ApDataConfig config_;
    std::shared_ptr<Radio> radio_;
    mutable std::mutex mu_;
    ApDataCounters counters_;
    std::array<uint16_t, 17> seq_{};   // per TID, 16 for non-QoS frames
    bool requireKeys_ = false;
    Bytes tk_;                         // empty: no pairwise key
    Bytes gtk_;
    uint8_t gtkIndex_ = 0;
    uint64_t txPn_ = 0, groupPn_ = 0, rxPn_ = 0;
    Bytes lastSent_;
    bool plain_ = false;
    std::vector<Bytes> wep_;           // by key index; empty: no WEP
    uint8_t wepTxIndex_ = 0;
    uint32_t wepIv_ = 0;
    std::recursive_mutex sinkMu_;
    EapolSink sink_;
    ApDataProtection protection_;
};

}  // namespace sim::air
