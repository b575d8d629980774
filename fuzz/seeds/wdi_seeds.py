#!/usr/bin/env python3
"""Builds fuzz_wdi_tlv's seeds from the WDI reference tables: one input per
task and property message (every TLV the message lists, optional ones too,
nested containers filled to their leaves), each sent through the live
adapter's dispatcher by its OID.

    fuzz/seeds/wdi_seeds.py [/work/shared/wdi] [fuzz/corpus/fuzz_wdi_tlv]

Input layout (see fuzz_wdi_tlv.cpp, mode 0x20): byte 0 = 0x20, bytes 1-4 =
the OID (little-endian), byte 5 = request options (bit 0 direct, bits 1-3
NDIS port, bits 4-6 WDI port id, bit 7 query), then the TLVs.
"""
import os
import re
import struct
import sys

WDI = sys.argv[1] if len(sys.argv) > 1 else "/work/shared/wdi"
OUT = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "corpus", "fuzz_wdi_tlv")

def rows(name):
    with open(os.path.join(WDI, name)) as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            cells = line.rstrip("\n").split("\t")
            yield dict(zip(head, cells + [""] * (len(head) - len(cells))))

TLVS = {r["name"]: r for r in rows("tlvs.tsv")}
# Element sizes of named types used in lists and structs.
TYPE_SIZE = {"UINT8": 1, "INT8": 1, "char": 1, "BYTE": 1, "UINT16": 2, "INT16": 2, "UINT32": 4, "INT32": 4,
             "ULONG": 4, "UINT64": 8, "GUID": 16, "WDI_MAC_ADDRESS": 6, "WDI_PORT_ID": 2, "WDI_PEER_ID": 2,
             "WDI_FRAME_ID": 2, "WDI_EXTENDED_TID": 1, "WDI_BAND_ID": 4, "WDI_CHANNEL_NUMBER": 4}
MAC = bytes([0x02, 0x11, 0x22, 0x33, 0x44, 0x55])
# A short run of information elements: SSID "kqfuzz", rates, DS channel 6,
# an RSN element (CCMP, PSK).
IES = (bytes([0, 6]) + b"kqfuzz" + bytes([1, 4, 0x82, 0x84, 0x8B, 0x96]) + bytes([3, 1, 6]) +
       bytes([48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0]))

def field_value(name, ctype, size):
    """A plausible value for one fixed field."""
    lname = name.lower()
    if "WDI_MAC_ADDRESS" in ctype or size == 6 and ("mac" in lname or "address" in lname or "bssid" in lname):
        return MAC[:size]
    if size in (1, 2, 4, 8):
        v = 1
        if "channel" in lname:
            v = 6
        elif "band" in lname:
            v = 1
        elif "length" in lname or "size" in lname or "count" in lname:
            v = 4
        return (v).to_bytes(size, "little")
    return bytes(range(1, size + 1))

def parse_size(s):
    s = s.split("@")[0].rstrip("*")
    if s in ("", "?", "var", "ptr") or not s.isdigit():
        return 4
    return int(s)

def struct_bytes(layout):
    out = b""
    for part in layout.split(";"):
        if not part:
            continue
        bits = part.split(":")
        name = bits[0]
        ctype = bits[1] if len(bits) > 1 else "UINT32"
        size = parse_size(bits[2]) if len(bits) > 2 else TYPE_SIZE.get(ctype, 4)
        if ctype == "?":
            size = 4
        out += field_value(name, ctype, size)
    return out

def list_bytes(name, layout):
    m = re.match(r"^([A-Za-z0-9_]+)(\{(.*)\})?\[\]$", layout)
    if not m:
        return b"\x01\x02\x03\x04"
    elem, _, inner = m.groups()
    if name.endswith("SSID"):
        return b"kqfuzz"
    if elem in ("UINT8", "char", "BYTE"):
        if "FRAME" in name or "IE" in name or "IES" in name:
            return IES
        return bytes(range(1, 9))
    if inner is not None:
        if elem == "WDI_ALGO_PAIRS":  # the driver reads two 32-bit values per pair
            one = (1).to_bytes(4, "little") + (4).to_bytes(4, "little")
        else:
            one = struct_bytes(inner)
    elif elem == "WDI_MAC_ADDRESS":
        one = MAC
    else:
        one = field_value(name, elem, TYPE_SIZE.get(elem, 4))
    return one * 2

def tlv(name, depth=0):
    row = TLVS.get(name)
    if row is None or not row["type_id"] or depth > 6:
        return b""
    kind, layout = row["kind"], row["layout"]
    if kind == "container":
        value = children(layout, depth + 1)
    elif kind == "struct" or kind == "scalar":
        value = struct_bytes(layout)
    elif kind == "list":
        value = list_bytes(name, layout)
    else:
        return b""
    return struct.pack("<HH", int(row["type_id"], 16), len(value)) + value

def children(spec, depth=0):
    out = b""
    for item in spec.split(";"):
        item = item.strip()
        if not item or item.startswith("out:"):
            continue
        m = re.match(r"^([A-Z0-9_]+)(\[([A-Z?]*)[^\]]*\])?", item)
        if not m:
            continue
        name, _, flags = m.groups()
        if not name.startswith("WDI_TLV_"):
            continue
        out += tlv(name, depth)
        if flags and "M" in flags:  # a repeated TLV: two of it
            out += tlv(name, depth)
    return out

def main():
    os.makedirs(OUT, exist_ok=True)
    made = 0
    for r in rows("messages.tsv"):
        if r["kind"] not in ("task", "property", "abort") or not r["spec_value"]:
            continue
        oid = int(r["spec_value"], 16)
        body = children(r["tlvs"])
        query = r["name"].startswith("OID_WDI_GET_")
        for port in (0, 1):
            opts = (port << 4) | (0x80 if query else 0)
            seed = bytes([0x20]) + struct.pack("<I", oid) + bytes([opts]) + body
            with open(os.path.join(OUT, "wdi-%s-p%d" % (r["name"][8:].lower(), port)), "wb") as f:
                f.write(seed)
            made += 1
    made += discover_seeds()
    print("%d seeds in %s" % (made, OUT))

def raw_tlv(name, value):
    return struct.pack("<HH", int(TLVS[name]["type_id"], 16), len(value)) + value

def discover_seeds():
    """The Wi-Fi Direct discover task in the shapes a host sends: the
    "DIRECT-" wildcard or a group's SSID, host channels on both bands, a
    passive scan, and WFD vendor IEs whose WPS element asks for device types."""
    oid = 0xE4400005
    def mode(discover, scan):
        return raw_tlv("WDI_TLV_P2P_DISCOVER_MODE", struct.pack("<IBIIBI", discover, 1, scan, 1, 1, 0))
    def dwell(ms):
        return raw_tlv("WDI_TLV_SCAN_DWELL_TIME", struct.pack("<III", 30, 110, ms))
    def band(b, chans):
        return raw_tlv("WDI_TLV_BAND_CHANNEL", raw_tlv("WDI_TLV_BANDID", struct.pack("<I", b)) +
                       raw_tlv("WDI_TLV_CHANNEL_INFO_LIST", b"".join(struct.pack("<I", c) for c in chans)))
    settings = raw_tlv("WDI_TLV_P2P_DISCOVERY_CHANNEL_SETTINGS",
                       raw_tlv("WDI_TLV_P2P_LISTEN_DURATION", struct.pack("<II", 500, 100)) +
                       band(1, [1, 6, 11]) + band(2, [36, 149]))
    # A WPS element with one requested device type (category 7), after a WFD element.
    wps = bytes([0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x6A, 0x00, 0x08,
                 0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01])
    wfd = bytes([0x50, 0x6F, 0x9A, 0x0A, 0x00, 0x00, 0x06, 0x00, 0x11, 0x1C, 0x44, 0x00, 0x32])
    ies = bytes([221, len(wfd)]) + wfd + bytes([221, len(wps)]) + wps
    cases = {
        "wildcard": mode(3, 1) + dwell(3000) + raw_tlv("WDI_TLV_SSID", b"DIRECT-"),
        "no-ssid-passive": mode(2, 2) + dwell(800),
        "group-channels": mode(1, 1) + dwell(10000) + settings + raw_tlv("WDI_TLV_SSID", b"DIRECT-xy-Printer"),
        "wfd-ies": mode(3, 3) + dwell(5000) + settings + raw_tlv("WDI_TLV_VENDOR_SPECIFIC_IE", ies) +
                   raw_tlv("WDI_TLV_P2P_INCLUDE_LISTEN_CHANNEL", b"\x01"),
    }
    for name, body in cases.items():
        for port in (0, 1):
            seed = bytes([0x20]) + struct.pack("<I", oid) + bytes([port << 4]) + body
            with open(os.path.join(OUT, "wdi-p2p-discover-%s-p%d" % (name, port)), "wb") as f:
                f.write(seed)
    return 2 * len(cases)

if __name__ == "__main__":
    main()
