#!/usr/bin/env python3
"""What a GO negotiation says is what the group then does on the air, read
by tshark from kqsim p2p connect captures: with the driver as group owner
(the peer joins) and as client (the peer owns the group), in p2p.json and
in the searching world.  The Operating Channel of the confirmation the
driver sends is the channel the group's beacons name; the Intended P2P
Interface Address of the driver's request is the address its role port then
uses (the group's BSSID, or the client's association request's source);
the host's WPS elements are as real devices send them (the request's
Device Password ID, the provision discovery's Config Methods, WPS Version2
in each, and in every probe request of a find); the client's association
request names the device's address, name, capability and config methods;
the driver-run group owner announces its rates; tshark finds nothing
malformed in any frame.  As group owner, the host's start-AP task (read
from --wdi-dump: WDI_TLV_P2P_CHANNEL_NUMBER, 0x82) names the confirmation's
channel and operating class.

  check_p2p_negotiation_capture.py KQSIM WORLD_DIR OUT_DIR
"""
import json
import os
import subprocess
import sys

kqsim, worlds, out = sys.argv[1], sys.argv[2], sys.argv[3]

# name, world, peer, our intent, the driver owns the group
RUNS = [
    ("go", "p2p.json", "phone", "7", True),
    ("client", "p2p.json", "phone", "0", False),
    ("go_searching", "p2p-search.json", "speaker", "7", True),
    ("client_searching", "p2p-search.json", "camera", "0", False),
]
GO_NEG_REQ, GO_NEG_CONF, PROVISION_REQ = "0", "2", "7"
VERSION2 = "00372a000120"   # the WFA vendor extension: Version2 2.0
PUSH_BUTTON = "0x0004"      # WPS device password id and config method 0x0080


def start_ap_channel(dump):
    """(operating class, channel) of the start-AP task's channel TLV, None
    when the task names none; the dump's TLVs are {u16 type, u16 length,
    value} little-endian."""
    for line in open(dump):
        r = json.loads(line)
        if r.get("name") != "OID_WDI_TASK_START_AP" or r.get("dir") != "host-to-driver":
            continue
        b = bytes.fromhex(r["tlvs"])
        at = 0
        while at + 4 <= len(b):
            t, n = int.from_bytes(b[at:at + 2], "little"), int.from_bytes(b[at + 2:at + 4], "little")
            v = b[at + 4:at + 4 + n]
            if t == 0x82 and n == 8:
                return (str(v[3]), str(int.from_bytes(v[4:8], "little")))
            at += 4 + n
        return None
    return None


def fields(pcap, flt, *names):
    args = ["tshark", "-r", pcap, "-Y", flt, "-T", "fields", "-E", "separator=,"]
    for n in names:
        args += ["-e", n]
    run = subprocess.run(args, capture_output=True, timeout=120)
    if run.returncode != 0:
        sys.exit("tshark failed on %s: %s" % (pcap, run.stderr.decode()[-500:]))
    return [l.split(",") for l in run.stdout.decode().splitlines() if l.strip()]


failures = []
for name, world, peer, intent, we_go in RUNS:
    pcap = os.path.join(out, "p2p_negotiation_%s.pcap" % name)
    dump = os.path.join(out, "p2p_negotiation_%s.jsonl" % name)
    args = [kqsim, "p2p", "connect", peer, "--intent", intent, "--hold", "0", "--world", os.path.join(worlds, world),
            "--pcap", pcap, "--wdi-dump", dump]
    run = subprocess.run(args, capture_output=True, timeout=120)
    if run.returncode != 0:
        failures.append("%s: kqsim failed:\n%s" % (name, run.stdout.decode()[-2000:]))
        continue
    bad = fields(pcap, "_ws.malformed || _ws.expert.severity == error", "frame.number", "wlan.fc.type_subtype")
    if bad:
        failures.append("%s: %d malformed frame(s), the first %s" % (name, len(bad), bad[:3]))
    peer_address = fields(pcap, "wifi_p2p.public_action.subtype == 1", "wlan.sa")
    if not peer_address:
        failures.append("%s: no GO negotiation response on the air" % name)
        continue
    peer_address = peer_address[0][0]
    req = fields(pcap, "wifi_p2p.public_action.subtype == %s && wlan.da == %s" % (GO_NEG_REQ, peer_address), "wlan.sa",
                 "wifi_p2p.intended_interface_addr")
    conf = fields(pcap, "wifi_p2p.public_action.subtype == %s && wlan.da == %s" % (GO_NEG_CONF, peer_address),
                  "wifi_p2p.operating_channel.channel_number", "wifi_p2p.operating_channel.operating_class")
    if not req or not conf:
        failures.append("%s: the driver's request or confirmation is not on the air" % name)
        continue
    device, intended = req[-1]
    channel, op_class = conf[-1][0], conf[-1][1]
    wps = fields(pcap, "wifi_p2p.public_action.subtype == %s && wlan.da == %s" % (GO_NEG_REQ, peer_address),
                 "wps.device_password_id", "wps.vendor_extension")
    if [w for w in wps if w != [PUSH_BUTTON, VERSION2]]:
        failures.append("%s: the request's WPS element reads %s, not push button with Version2" % (name, wps[:2]))
    pd = fields(pcap, "wifi_p2p.public_action.subtype == %s && wlan.da == %s" % (PROVISION_REQ, peer_address),
                "wps.config_methods", "wps.vendor_extension")
    if not pd or [w for w in pd if w != ["0x0080", VERSION2]]:
        failures.append("%s: the provision discovery's WPS element reads %s" % (name, pd[:2]))
    if we_go:
        beacons = fields(pcap, "wlan.fc.type_subtype == 8 && wlan.bssid == %s" % intended, "wlan_radio.channel")
        if not beacons:
            failures.append("%s: no beacon from the Intended Interface Address %s (device %s)" % (name, intended, device))
        elif {b[0] for b in beacons} != {channel}:
            failures.append("%s: the confirmation names channel %s, the group beacons on %s" %
                            (name, channel, sorted({b[0] for b in beacons})))
        # The group announces the station EDCA set to its clients, at 20 MHz
        # (no bandwidth request, no station link to follow).
        wmm = fields(pcap, "wlan.fc.type_subtype == 8 && wlan.bssid == %s" % intended, "wlan.wfa.ie.wme.acp.aifsn",
                     "wlan.wfa.ie.wme.acp.ecw.max", "wlan.ht.info.chanwidth")
        if not wmm or [w for w in wmm if w != ["3", "7", "2", "2", "10", "10", "4", "3", "0"]]:
            failures.append("%s: the group's beacons announce EDCA and width %s, not the station set at 20 MHz" %
                            (name, wmm[:1]))
        named = start_ap_channel(dump)
        if named != (op_class, channel):
            failures.append("%s: the confirmation names class %s channel %s, the host's start-AP task %s" %
                            (name, op_class, channel, named))
    else:
        assoc = fields(pcap, "wlan.fc.type_subtype == 0", "wlan.sa", "wlan.bssid", "wifi_p2p.dev_info.p2p_dev_addr",
                       "wifi_p2p.dev_info.dev_name", "wifi_p2p.p2p_capability.device_capability",
                       "wifi_p2p.dev_info.config_methods")
        if not assoc:
            failures.append("%s: the client sent no association request" % name)
            continue
        if assoc[-1][2:] != [device, "KqSimHost", "0x25", "0x0188"]:
            failures.append("%s: the association request's P2P element names %s, not the device %s" %
                            (name, assoc[-1][2:], device))
        if assoc[-1][0] != intended:
            failures.append("%s: the client associates from %s, the request named %s" % (name, assoc[-1][0], intended))
        bssid = assoc[-1][1]
        beacons = fields(pcap, "wlan.fc.type_subtype == 8 && wlan.bssid == %s" % bssid, "wlan_radio.channel")
        if not beacons or {b[0] for b in beacons} != {channel}:
            failures.append("%s: the confirmation names channel %s, the peer's group beacons on %s" %
                            (name, channel, sorted({b[0] for b in beacons})))

# The driver-run group owner (command 0x20000001): its probe and association
# responses carry the group's Supported Rates, nothing tshark calls malformed.
pcap = os.path.join(out, "p2p_negotiation_autogo.pcap")
run = subprocess.run([kqsim, "p2p", "autogo", "--world", os.path.join(worlds, "p2p.json"), "--pcap", pcap],
                     capture_output=True, timeout=120)
if run.returncode != 0:
    failures.append("autogo: kqsim failed:\n%s" % run.stdout.decode()[-2000:])
else:
    bad = fields(pcap, "_ws.malformed || _ws.expert.severity == error", "frame.number", "wlan.fc.type_subtype")
    if bad:
        failures.append("autogo: %d malformed frame(s), the first %s" % (len(bad), bad[:3]))
    answers = fields(pcap, "wlan.fc.type_subtype == 5 || wlan.fc.type_subtype == 1", "wlan.supported_rates")
    if not answers or [a for a in answers if not a[0]]:
        failures.append("autogo: responses without Supported Rates: %s" % answers[:3])

# A find: every probe request of the device carries the host's WPS element.
pcap = os.path.join(out, "p2p_negotiation_find.pcap")
run = subprocess.run([kqsim, "p2p", "find", "--time", "3000", "--world", os.path.join(worlds, "p2p-search.json"),
                      "--pcap", pcap], capture_output=True, timeout=120)
own = [l for l in run.stdout.decode().splitlines() if l.startswith("device port:")]
if run.returncode != 0 or not own:
    failures.append("find: kqsim failed:\n%s" % run.stdout.decode()[-2000:])
else:
    device = own[0].split("device address ")[1].split()[0].rstrip(";")
    probes = fields(pcap, "wlan.fc.type_subtype == 4 && wlan.sa == %s" % device, "wps.version", "wps.device_name",
                    "wps.vendor_extension")
    if not probes or [p for p in probes if p != ["0x10", "KqSimHost", VERSION2]]:
        failures.append("find: %d probe request(s), without the host's WPS element: %s" % (len(probes), probes[:2]))
    bad = fields(pcap, "_ws.malformed || _ws.expert.severity == error", "frame.number")
    if bad:
        failures.append("find: %d malformed frame(s)" % len(bad))

if failures:
    sys.exit("\n".join(failures))
print("p2p negotiation captures: %d runs agree with their groups" % len(RUNS))
