// The capture: every frame on the air as a pcap record with a radiotap header
// (LINKTYPE_IEEE802_11_RADIOTAP), so a run opens in Wireshark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/Airtime.h"
#include "sim/air/Channel.h"

namespace sim::air {

constexpr uint32_t kPcapMagic = 0xa1b2c3d4;
constexpr uint32_t kLinkTypeRadiotap = 127;
constexpr size_t kPcapFileHeaderSize = 24;
constexpr size_t kPcapRecordHeaderSize = 16;
// version 0 | pad | length (2) | present (4) | TSFT (8) | flags (1) | rate (1)
// | channel frequency (2) | channel flags (2) | antenna signal dBm (1) | antenna (1)
constexpr size_t kRadiotapSize = 24;
constexpr uint32_t kRadiotapPresent = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 11);
// An HT frame has the MCS field (19) instead of the rate: known, flags, MCS
// (27 bytes); a VHT frame the VHT field (21): known (2), flags, bandwidth,
// MCS and streams of 4 users, coding, group id, partial AID (2), at 24
// (36 bytes).
constexpr uint32_t kRadiotapPresentHt = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 5) | (1u << 11) | (1u << 19);
constexpr uint32_t kRadiotapPresentVht = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 5) | (1u << 11) | (1u << 21);
constexpr size_t kRadiotapSizeHt = 27;
constexpr size_t kRadiotapSizeVht = 36;
// An MPDU of an A-MPDU has the A-MPDU status field (20) too, 4-aligned
// before the VHT field or after the MCS one: reference number (4), flags
// (2: 0x0004 last subframe known, 0x0008 this is the last), delimiter CRC,
// reserved (36 bytes with HT, 44 with VHT).
constexpr uint32_t kRadiotapAmpdu = 1u << 20;
constexpr size_t kRadiotapAmpduBytes = 8;
constexpr size_t kRadiotapMaxSize = kRadiotapSizeVht + kRadiotapAmpduBytes;

// Where an MPDU sits in the A-MPDU that carried it.
struct AmpduStatus {
    uint32_t reference = 0;   // the same for every MPDU of one A-MPDU
    bool last = false;
};

// Channel flags of the radiotap channel field.
constexpr uint16_t kRadiotapChanCck = 0x0020;
constexpr uint16_t kRadiotapChanOfdm = 0x0040;
constexpr uint16_t kRadiotapChan2Ghz = 0x0080;
constexpr uint16_t kRadiotapChan5Ghz = 0x0100;

class PcapWriter {
public:
    PcapWriter() = default;
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;
    ~PcapWriter() { Close(); }

    // Creates (truncates) the file and writes the file header; false (with
    // the reason) when either fails, e.g. on a full disk.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return file_ != nullptr; }
    // unixMicros: the record time; tsfMicros goes into the radiotap TSFT.
    // The first record that cannot be written ends the capture: the reason
    // is kept (Error) and Close reports it.
    // rate: the one the frame was sent at; none: the band's lowest basic rate.
    // ampdu: set for an MPDU of an A-MPDU (HT or VHT rate).
    void Write(int64_t unixMicros, uint64_t tsfMicros, Channel channel, int signalDbm,
               std::span<const uint8_t> frame, const std::optional<AirRate>& rate = std::nullopt,
               const std::optional<AmpduStatus>& ampdu = std::nullopt);
    // False (with the reason) when a write failed or the file did not close
    // cleanly: the capture on disk is not the whole run.
    bool Close(std::string* error = nullptr);
    const std::string& Error() const { return error_; }
    uint64_t Records() const { return records_; }
    // A run that loops on the virtual clock must not fill the disk: records
    // beyond the limit are counted, not written.
    void SetLimitBytes(uint64_t limit) { limit_ = limit; }
    uint64_t RecordsOverLimit() const { return overLimit_; }

private:
    void Fail(const char* what);
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string error_;
    uint64_t records_ = 0;
    uint64_t bytes_ = 0;
    uint64_t limit_ = 256ull << 20;
    uint64_t overLimit_ = 0;
};

// The radiotap header the writer puts before a frame (exposed for tests):
// kRadiotapSize bytes for a DSSS or OFDM rate (or none), kRadiotapSizeHt or
// kRadiotapSizeVht for an HT or VHT one, kRadiotapAmpduBytes more with the
// A-MPDU status (HT and VHT only); returns the size.
size_t BuildRadiotap(uint64_t tsfMicros, Channel channel, int signalDbm, uint8_t out[kRadiotapMaxSize],
                     const std::optional<AirRate>& rate = std::nullopt,
                     const std::optional<AmpduStatus>& ampdu = std::nullopt);

// Reading a capture: the 802.11 frames of a pcap file (classic format, either
// byte order, microsecond or nanosecond), whatever its link type puts before
// them: none (105), radiotap (127; a frame check sequence the flags announce
// is cut off), prism (119) or AVS (163).  Frames are numbered from 1 as
// Wireshark numbers them.
constexpr uint32_t kLinkType80211 = 105;
constexpr uint32_t kLinkTypePrism = 119;
constexpr uint32_t kLinkTypeAvs = 163;
// The largest capture read whole.
constexpr size_t kMaxPcapFileBytes = 64u << 20;

struct PcapFrames {
    std::vector<std::vector<uint8_t>> frames;   // frames[0] is frame 1
    // Set when the file could not be read to its end: the frames before the
    // one it names are kept.
    std::string error;
};

// Refuses a path that is not a regular file (a FIFO, a device, a socket, a
// directory): opening one may block for ever or read without end.
PcapFrames ReadPcapFrames(const std::string& path);
// Why `path` is not a regular file a reader may open ("" when it is one or
// does not exist: the open itself then says why).
std::string RegularFileProblem(const std::string& path);
// The 802.11 frame in one record of `linkType`; nullopt (with the reason)
// when its link header is cut short or claims more than the record holds.
std::optional<std::vector<uint8_t>> StripLinkHeader(uint32_t linkType, std::span<const uint8_t> record,
                                                    std::string* error);

}  // namespace sim::air
