// pcap file writer with a radiotap header per frame.
#include "sim/air/Pcap.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace sim::air {

namespace {

// Writes frames to a classic pcap file, each behind a radiotap header, and reads pcap files back
// into bare 802.11 frames. Going out, Open lays down the file header, Write has BuildRadiotap
// describe the frame and appends one record, and Close reports the first failure, which error_
// holds until the next Open. Coming in, ReadPcapFrames checks the path, loads the whole file,
// walks its records and passes each one to StripLinkHeader. The writer puts its header numbers
// down low byte first on any host; the reader accepts either byte order.
void Le16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Shifts instead of copying memory, so the host's byte order does not matter: 0xa1b2c3d4 becomes
// d4 c3 b2 a1.
void Le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

// Fields lie in the order of their present bits, each at its natural alignment, so the present
// word, the sizes and the offsets below must change together. The buffer needs kRadiotapMaxSize
// bytes even for a short header, because all of it is cleared.
size_t BuildRadiotap(uint64_t tsfMicros, Channel channel, int signalDbm, uint8_t out[kRadiotapMaxSize],
                     const std::optional<AirRate>& rate, const std::optional<AmpduStatus>& ampdu) {
    std::memset(out, 0, kRadiotapMaxSize);
    const bool five = channel.band == Band::Ghz5;
    // An invalid rate counts as neither HT nor VHT, so it gets the plain layout with the band's
    // lowest rate.
    const bool ht = rate && rate->IsValid() && rate->phy == AirPhy::Ht;
    const bool vht = rate && rate->IsValid() && rate->phy == AirPhy::Vht;
    const bool aggregate = ampdu && (ht || vht);
    size_t size = ht ? kRadiotapSizeHt : vht ? kRadiotapSizeVht : kRadiotapSize;
    // The HT fields end at 27 and one pad byte aligns the status, giving 28 + 8 = 36; VHT gives 36
    // + 8 = 44, the whole buffer.
    if (aggregate) size = (ht ? 28 : kRadiotapSizeVht) + kRadiotapAmpduBytes;
    Le16(out + 2, (uint16_t)size);
    Le32(out + 4, (ht ? kRadiotapPresentHt : vht ? kRadiotapPresentVht : kRadiotapPresent) |
                      (aggregate ? kRadiotapAmpdu : 0));
    // The A-MPDU status: after the MCS field (at 28, 4-aligned), or before
    // the VHT field (at 24), which then moves 8 bytes on.
    uint8_t* status = ht ? out + 28 : out + 24;
    const size_t vhtAt = aggregate ? 24 + kRadiotapAmpduBytes : 24;
    if (aggregate) {
        Le32(status, ampdu->reference);
        // The "known" bit is set either way, so 0x0004 says this is not the last subframe and
        // 0x000c says it is.
        Le16(status + 4, (uint16_t)(0x0004 | (ampdu->last ? 0x0008 : 0)));
    }
    for (int i = 0; i < 8; i++) out[8 + i] = (uint8_t)(tsfMicros >> (8 * i));
    // flags: no FCS at the end; short preamble only for a DSSS rate that has it
    out[16] = rate && rate->phy == AirPhy::Dsss && rate->shortPreamble && rate->rate500k != 2 ? 0x02 : 0;
    bool cck = false;
    if (!ht && !vht) {
        // Management frames go at the band's lowest basic rate: 1 Mbit/s CCK
        // on 2.4 GHz, 6 Mbit/s OFDM on 5 GHz.  (A frame the air charged at
        // another rate names that one.)
        out[17] = rate && rate->IsValid() ? rate->rate500k : five ? 12 : 2;
        // Judged from the byte just written, so the default rate is covered too. Units are 500
        // kbit/s: 2, 4, 11 and 22 are 1, 2, 5.5 and 11 Mbit/s, and the rest is marked OFDM.
        cck = out[17] == 2 || out[17] == 4 || out[17] == 11 || out[17] == 22;
    }
    // byte 17 without the rate: padding before the 2-byte channel field
    Le16(out + 18, channel.FrequencyMhz());
    Le16(out + 20, (uint16_t)((five ? kRadiotapChan5Ghz : kRadiotapChan2Ghz) | (cck ? kRadiotapChanCck : kRadiotapChanOfdm)));
    // Clamped before the narrowing cast, which would turn 130 into -126.
    if (signalDbm < -128) signalDbm = -128;
    if (signalDbm > 127) signalDbm = 127;
    out[22] = (uint8_t)(int8_t)signalDbm;
    out[23] = 0;   // antenna 0
    if (ht) {
        out[24] = 0x01 | 0x02 | 0x04 | 0x08;   // known: bandwidth, MCS, guard interval, format (mixed)
        // 40 MHz with a short guard interval gives 0x05; a width other than 40 is written as 20
        // MHz.
        out[25] = (uint8_t)((rate->widthMhz == 40 ? 1 : 0) | (rate->shortGi ? 0x04 : 0));
        out[26] = rate->mcs;
    } else if (vht) {
        uint8_t* v = out + vhtAt;
        Le16(v, 0x0004 | 0x0040);   // known: guard interval, bandwidth
        v[2] = rate->shortGi ? 0x04 : 0;
        // A code, not a width: 80 MHz is 4 and 160 MHz is 11, while an unlisted width falls back
        // to 0, 20 MHz.
        v[3] = rate->widthMhz == 160 ? 11 : rate->widthMhz == 80 ? 4 : rate->widthMhz == 40 ? 1 : 0;
        // MCS in the high four bits, streams in the low four: MCS 9 with 2 streams is 0x92.
        v[4] = (uint8_t)(rate->mcs << 4 | rate->nss);   // user 0; users 1-3 none
    }
    return size;
}

// Keeps only the first failure. Call it before any other library call, since the text comes from
// errno.
void PcapWriter::Fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " capture file " + path_ + ": " + std::strerror(errno);
}

bool PcapWriter::Open(const std::string& path, std::string* error) {
    // Ends a capture still open and drops its result, so a caller who wants that result must call
    // Close first.
    Close();
    error_.clear();
    path_ = path;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        if (error) *error = "cannot create capture file " + path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t h[kPcapFileHeaderSize] = {};
    Le32(h, kPcapMagic);
    Le16(h + 4, 2);
    Le16(h + 6, 4);
    // thiszone 0, sigfigs 0
    Le32(h + 16, 65535);   // snaplen
    Le32(h + 20, kLinkTypeRadiotap);
    // The flush forces the buffered header out, so a full disk shows up here and not at the first
    // record.
    if (std::fwrite(h, 1, sizeof(h), file_) != sizeof(h) || std::fflush(file_) != 0) {
        Fail("cannot write");
        if (error) *error = error_;
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    // The counters start afresh but limit_ does not: a limit set before Open applies and carries
    // over to the next capture.
    records_ = 0;
    bytes_ = kPcapFileHeaderSize;
    overLimit_ = 0;
    return true;
}

void PcapWriter::Write(int64_t unixMicros, uint64_t tsfMicros, Channel channel, int signalDbm,
                       std::span<const uint8_t> frame, const std::optional<AirRate>& rate,
                       const std::optional<AmpduStatus>& ampdu) {
    if (file_ == nullptr) return;
    // A negative time would give a negative quotient or remainder, which wraps to a huge unsigned
    // number in the record.
    if (unixMicros < 0) unixMicros = 0;
    uint8_t rec[kPcapRecordHeaderSize];
    uint8_t rt[kRadiotapMaxSize];
    const size_t rtSize = BuildRadiotap(tsfMicros, channel, signalDbm, rt, rate, ampdu);
    uint32_t len = (uint32_t)(rtSize + frame.size());
    // Record header and radiotap count too: a 100-byte frame behind 24 bytes of radiotap costs 16
    // + 124 = 140. Reaching the limit exactly is allowed, and a smaller frame may still fit after
    // a larger one was turned away.
    if (bytes_ + kPcapRecordHeaderSize + len > limit_) {
        overLimit_++;
        return;
    }
    bytes_ += kPcapRecordHeaderSize + len;
    // kPcapMagic announces microseconds, so 2500000 is stored as 2 and 500000.
    Le32(rec, (uint32_t)(unixMicros / 1000000));
    Le32(rec + 4, (uint32_t)(unixMicros % 1000000));
    // Captured and original length are equal because frames are stored whole; both include the
    // radiotap header.
    Le32(rec + 8, len);
    Le32(rec + 12, len);
    bool ok = std::fwrite(rec, 1, sizeof(rec), file_) == sizeof(rec) && std::fwrite(rt, 1, rtSize, file_) == rtSize &&
              (frame.empty() || std::fwrite(frame.data(), 1, frame.size(), file_) == frame.size());
    // Flushed per record so a capture is readable while the run goes on and
    // complete when a run dies.
    ok = ok && std::fflush(file_) == 0;
    // Fail comes before fclose, which may change errno. The null file_ then makes later calls to
    // Write return at once.
    if (!ok) {
        Fail("cannot write to");
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    records_++;
}

// fclose may still have to write data, so its result counts. With no file open it just repeats the
// kept outcome, so calling it twice is harmless.
bool PcapWriter::Close(std::string* error) {
    if (file_ != nullptr && std::fclose(file_) != 0) Fail("cannot close");
    file_ = nullptr;
    if (!error_.empty() && error != nullptr) *error = error_;
    return error_.empty();
}

// ---- reading ------------------------------------------------------------------------------

namespace {

// Assembles the value low byte first, so swap means the bytes are big endian: 00 00 00 90 reads as
// 0x90000000 without it and 144 with it. Needs 4 readable bytes.
uint32_t Rd32(const uint8_t* p, bool swap) {
    uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    return swap ? __builtin_bswap32(v) : v;
}

// The radiotap flags byte (field 1), or 0 when the header carries none.
std::optional<uint8_t> RadiotapFlags(std::span<const uint8_t> rt) {
    size_t at = 4;
    uint32_t present = 0;
    bool first = true;
    // Walk the present words (bit 31: another word follows).
    for (;;) {
        // nullopt means the header is broken, unlike the 0 returned when it simply has no flags
        // field.
        if (at + 4 > rt.size()) return std::nullopt;
        uint32_t w = Rd32(rt.data() + at, false);
        // Only the first word tells whether TSFT and flags are there; the later ones are walked
        // just to find where the fields begin.
        if (first) present = w;
        first = false;
        at += 4;
        if ((w & 0x80000000u) == 0) break;
    }
    if ((present & 0x2u) == 0) return 0;
    // With one present word the fields start at 8 and the flags are at 16, where BuildRadiotap
    // puts them. With two words they start at 12, TSFT aligns to 16 and the flags are at 24.
    if (present & 0x1u) {   // TSFT: 8 bytes, 8-aligned
        at = (at + 7) & ~(size_t)7;
        at += 8;
    }
    if (at >= rt.size()) return std::nullopt;
    return rt[at];
}

}  // namespace

// Each case only finds how many leading bytes to skip, and radiotap also whether a check sequence
// trails; the cut itself is made once at the end.
std::optional<std::vector<uint8_t>> StripLinkHeader(uint32_t linkType, std::span<const uint8_t> rec,
                                                    std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<std::vector<uint8_t>> {
        if (error) *error = why;
        return std::nullopt;
    };
    size_t skip = 0;
    bool fcs = false;
    switch (linkType) {
    case kLinkType80211:
        break;
    case kLinkTypeRadiotap: {
        if (rec.size() < 8) return fail("radiotap header cut short");
        skip = (size_t)rec[2] | (size_t)rec[3] << 8;
        // 8 bytes is the least a header can have: version, pad, length and one present word.
        if (skip < 8 || skip > rec.size()) return fail("radiotap length " + std::to_string(skip) + " past the record");
        auto flags = RadiotapFlags(rec.first(skip));
        if (!flags) return fail("radiotap fields past the header");
        fcs = (*flags & 0x10) != 0;
        break;
    }
    case kLinkTypePrism:
        // Message code, then the message length (host order as written: a
        // length that does not fit is read the other way round).
        if (rec.size() < 8) return fail("prism header cut short");
        // A length of 144 written big endian first reads as 0x90000000, which cannot fit, and the
        // swapped reading then gives 144.
        skip = Rd32(rec.data() + 4, false);
        if (skip > rec.size()) skip = Rd32(rec.data() + 4, true);
        if (skip < 8 || skip > rec.size()) return fail("prism length past the record");
        break;
    case kLinkTypeAvs:
        if (rec.size() < 8) return fail("AVS header cut short");
        skip = Rd32(rec.data() + 4, true);   // big endian
        if (skip < 8 || skip > rec.size()) return fail("AVS length past the record");
        break;
    default:
        return fail("link type " + std::to_string(linkType) + " carries no 802.11 frames");
    }
    size_t end = rec.size();
    if (fcs) {
        // Every case has left skip no greater than end, so the subtraction cannot wrap.
        if (end - skip < 4) return fail("frame shorter than its check sequence");
        end -= 4;
    }
    return std::vector<uint8_t>(rec.begin() + (ptrdiff_t)skip, rec.begin() + (ptrdiff_t)end);
}

std::string RegularFileProblem(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // status follows symbolic links, so the target is what gets judged. The error_code form
    // reports failure as type none instead of throwing, and that is left for the open to explain.
    const fs::file_status st = fs::status(path, ec);
    switch (st.type()) {
    case fs::file_type::regular:
    case fs::file_type::not_found:
    case fs::file_type::none: return "";
    case fs::file_type::directory: return path + ": is a directory, not a file";
    case fs::file_type::fifo: return path + ": is a FIFO, not a file";
    case fs::file_type::block:
    case fs::file_type::character: return path + ": is a device, not a file";
    case fs::file_type::socket: return path + ": is a socket, not a file";
    default: return path + ": is not a regular file";
    }
}

PcapFrames ReadPcapFrames(const std::string& path) {
    PcapFrames out;
    out.error = RegularFileProblem(path);
    if (!out.error.empty()) return out;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        out.error = path + ": cannot open the capture: " + std::strerror(errno);
        return out;
    }
    // One byte more than allowed, so that a file of exactly the limit can be told from a larger
    // one.
    std::string data(kMaxPcapFileBytes + 1, '\0');
    in.read(data.data(), (std::streamsize)data.size());
    // A shorter file ends the read early and sets the stream's fail state, so the byte count is
    // used and not the state.
    data.resize((size_t)in.gcount());
    if (data.size() > kMaxPcapFileBytes) {
        out.error = path + ": larger than " + std::to_string(kMaxPcapFileBytes >> 20) + " MiB";
        return out;
    }
    const uint8_t* p = (const uint8_t*)data.data();
    if (data.size() < kPcapFileHeaderSize) {
        out.error = path + ": too short for a pcap file header";
        return out;
    }
    uint32_t magic = Rd32(p, false);
    bool swap;
    // The second value marks nanosecond times. The unit makes no difference here, as record times
    // are not read.
    if (magic == kPcapMagic || magic == 0xa1b23c4du) {
        swap = false;
    } else if (magic == __builtin_bswap32(kPcapMagic) || magic == 0x4d3cb2a1u) {
        swap = true;
    } else {
        out.error = path + ": not a pcap file (pcapng is not read: save it as pcap)";
        return out;
    }
    // The link type is in the low 28 bits; the upper four carry other information and would spoil
    // the comparison.
    uint32_t linkType = Rd32(p + 20, swap) & 0x0fffffffu;
    size_t at = kPcapFileHeaderSize;
    while (at < data.size()) {
        size_t number = out.frames.size() + 1;
        if (data.size() - at < kPcapRecordHeaderSize) {
            out.error = path + ": frame " + std::to_string(number) + ": record header cut short";
            break;
        }
        uint32_t caplen = Rd32(p + at + 8, swap);
        at += kPcapRecordHeaderSize;
        // Compared with what is left, since adding a huge caplen to the offset could overflow
        // where size_t is 32 bits.
        if (caplen > data.size() - at) {
            out.error = path + ": frame " + std::to_string(number) + ": record runs past the end of the file";
            break;
        }
        std::string why;
        auto frame = StripLinkHeader(linkType, std::span<const uint8_t>(p + at, caplen), &why);
        if (!frame) {
            out.error = path + ": frame " + std::to_string(number) + ": " + why;
            break;
        }
        out.frames.push_back(std::move(*frame));
        // Advances by the record's length, not the frame's, which may have lost its link header
        // and check sequence.
        at += caplen;
    }
    return out;
}

}  // namespace sim::air
