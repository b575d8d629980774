// pcap file writer with a radiotap header per frame.
#include "sim/air/Pcap.h"

#include <cerrno>
#include <cstring>

namespace sim::air {

namespace {

void Le16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void Le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

void BuildRadiotap(uint64_t tsfMicros, Channel channel, int signalDbm, uint8_t out[kRadiotapSize]) {
    std::memset(out, 0, kRadiotapSize);
    Le16(out + 2, (uint16_t)kRadiotapSize);
    Le32(out + 4, kRadiotapPresent);
    for (int i = 0; i < 8; i++) out[8 + i] = (uint8_t)(tsfMicros >> (8 * i));
    out[16] = 0;   // flags: no FCS at the end, long preamble
    // Management frames go at the band's lowest basic rate: 1 Mbit/s CCK on
    // 2.4 GHz, 6 Mbit/s OFDM on 5 GHz.
    bool five = channel.band == Band::Ghz5;
    out[17] = five ? 12 : 2;
    Le16(out + 18, channel.FrequencyMhz());
    Le16(out + 20, five ? (uint16_t)(kRadiotapChan5Ghz | kRadiotapChanOfdm)
                        : (uint16_t)(kRadiotapChan2Ghz | kRadiotapChanCck));
    if (signalDbm < -128) signalDbm = -128;
    if (signalDbm > 127) signalDbm = 127;
    out[22] = (uint8_t)(int8_t)signalDbm;
    out[23] = 0;   // antenna 0
}

void PcapWriter::Fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " capture file " + path_ + ": " + std::strerror(errno);
}

bool PcapWriter::Open(const std::string& path, std::string* error) {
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
    if (std::fwrite(h, 1, sizeof(h), file_) != sizeof(h) || std::fflush(file_) != 0) {
        Fail("cannot write");
        if (error) *error = error_;
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    records_ = 0;
    bytes_ = kPcapFileHeaderSize;
    overLimit_ = 0;
    return true;
}

void PcapWriter::Write(int64_t unixMicros, uint64_t tsfMicros, Channel channel, int signalDbm,
                       std::span<const uint8_t> frame) {
    if (file_ == nullptr) return;
    if (unixMicros < 0) unixMicros = 0;
    uint8_t rec[kPcapRecordHeaderSize];
    uint32_t len = (uint32_t)(kRadiotapSize + frame.size());
    if (bytes_ + kPcapRecordHeaderSize + len > limit_) {
        overLimit_++;
        return;
    }
    bytes_ += kPcapRecordHeaderSize + len;
    Le32(rec, (uint32_t)(unixMicros / 1000000));
    Le32(rec + 4, (uint32_t)(unixMicros % 1000000));
    Le32(rec + 8, len);
    Le32(rec + 12, len);
    uint8_t rt[kRadiotapSize];
    BuildRadiotap(tsfMicros, channel, signalDbm, rt);
    bool ok = std::fwrite(rec, 1, sizeof(rec), file_) == sizeof(rec) && std::fwrite(rt, 1, sizeof(rt), file_) == sizeof(rt) &&
              (frame.empty() || std::fwrite(frame.data(), 1, frame.size(), file_) == frame.size());
    // Flushed per record so a capture is readable while the run goes on and
    // complete when a run dies.
    ok = ok && std::fflush(file_) == 0;
    if (!ok) {
        Fail("cannot write to");
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    records_++;
}

bool PcapWriter::Close(std::string* error) {
    if (file_ != nullptr && std::fclose(file_) != 0) Fail("cannot close");
    file_ = nullptr;
    if (!error_.empty() && error != nullptr) *error = error_;
    return error_.empty();
}

}  // namespace sim::air
