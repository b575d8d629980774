#!/usr/bin/env python3
"""The data of a Wi-Fi Direct group, as the air carried it, opens with the
group's passphrase: for the driver as group owner (kqsim p2p go) and as
client (kqsim p2p connect with a low intent, the peer owns the group), the
capture holds the 4-way handshake, tshark derives the keys from the
passphrase and the SSID and reads every echo request of both directions
with its reply; with a wrong passphrase no echo is readable (the data went
protected), and tshark finds nothing malformed.  The group owner's beacons
carry the device capability of the host's advertisement.

  check_p2p_group_capture.py KQSIM WORLD_DIR OUT_DIR
"""
import os
import re
import subprocess
import sys

kqsim, worlds, out = sys.argv[1], sys.argv[2], sys.argv[3]
PINGS = 2

# Each role: the command, the group's passphrase (the simulated host's and
# the world peer's own setting), how to read the SSID from the output, and
# the two addresses that ping each other.
ROLES = [
    ("go", ["p2p", "go", "--channel", "6", "--clients", "1", "--hold", "0"], "kq-group-pass",
     r'group: starting "([^"]+)"', ("192.168.49.1", "192.168.49.11")),
    ("client", ["p2p", "connect", "phone", "--intent", "2", "--hold", "0", "--world", os.path.join(worlds, "p2p.json")],
     "kq-peer-group-1", r'group: [^\n]* owns "([^"]+)"', ("192.168.77.20", "192.168.77.1")),
]


def tshark(pcap, passphrase, ssid, *args):
    keys = ["-o", "wlan.enable_decryption:TRUE", "-o", 'uat:80211_keys:"wpa-pwd","%s:%s"' % (passphrase, ssid)]
    run = subprocess.run(["tshark", "-r", pcap] + keys + list(args), capture_output=True, timeout=120)
    if run.returncode != 0:
        sys.exit("tshark failed on %s: %s" % (pcap, run.stderr.decode()[-500:]))
    return [l for l in run.stdout.decode().splitlines() if l.strip()]


failures = []
for name, args, passphrase, ssid_pattern, (host_ip, peer_ip) in ROLES:
    pcap = os.path.join(out, "p2p_group_%s.pcap" % name)
    run = subprocess.run([kqsim] + args + ["--ping", str(PINGS), "--pcap", pcap], capture_output=True, timeout=120)
    text = run.stdout.decode()
    if run.returncode != 0:
        failures.append("%s: kqsim failed:\n%s" % (name, text[-2000:]))
        continue
    m = re.search(ssid_pattern, text)
    if not m:
        failures.append("%s: no group SSID in the output" % name)
        continue
    ssid = m.group(1)
    bad = tshark(pcap, passphrase, ssid, "-Y", "_ws.malformed")
    if bad:
        failures.append("%s: %d malformed frame(s):\n%s" % (name, len(bad), "\n".join(bad[:5])))
    msgs = tshark(pcap, passphrase, ssid, "-Y", "eapol", "-T", "fields", "-e", "wlan_rsna_eapol.keydes.msgnr")
    if sorted(set(msgs)) != ["1", "2", "3", "4"]:
        failures.append("%s: the 4-way handshake is not whole in the capture: messages %s" % (name, msgs))
    echoes = tshark(pcap, passphrase, ssid, "-2", "-Y", "icmp", "-T", "fields", "-E", "separator=,", "-e", "ip.src", "-e",
                    "ip.dst", "-e", "icmp.type", "-e", "icmp.ident", "-e", "icmp.seq", "-e", "icmp.resp_in", "-e",
                    "icmp.resp_to")
    rows = [l.split(",") for l in echoes]
    for src, dst in ((host_ip, peer_ip), (peer_ip, host_ip)):
        requests = [r for r in rows if r[0] == src and r[1] == dst and r[2] == "8"]
        replies = [r for r in rows if r[0] == dst and r[1] == src and r[2] == "0" and r[6]]
        answered = [r for r in requests if r[5]]
        seqs = sorted(int(r[4]) for r in requests)
        if seqs != list(range(1, PINGS + 1)) or len(answered) != PINGS or len(replies) != PINGS:
            failures.append("%s: %s -> %s: requests seq %s, %d answered, %d replies read back" %
                            (name, src, dst, seqs, len(answered), len(replies)))
    if name == "go":
        # The group owner's beacons carry the host's advertisement on the
        # group-owner port: device capability 0x25 (service discovery,
        # concurrent operation, invitation procedure) beside the group
        # owner bit, once the host has set it on the running group.
        caps = tshark(pcap, passphrase, ssid, "-Y", 'wlan.fc.type_subtype == 8 && wlan.ssid == "%s"' % ssid, "-T",
                      "fields", "-E", "separator=,", "-e", "wifi_p2p.p2p_capability.device_capability", "-e",
                      "wifi_p2p.p2p_capability.group_capability")
        if not caps or caps[-1].split(",") != ["0x25", "0x01"]:
            failures.append("%s: the group owner's last beacon reads device/group capability %s, not 0x25/0x01" %
                            (name, caps[-1:] or "none"))
        else:
            first = [c.split(",")[0] for c in caps].index("0x25")
            if any(c.split(",")[0] != "0x25" for c in caps[first:]):
                failures.append("%s: a beacon went back from the advertised device capability: %s" % (name, caps))
        # Its probe responses (the clients ask for the Group Info) alike.
        answers = tshark(pcap, passphrase, ssid, "-Y", 'wlan.fc.type_subtype == 5 && wlan.ssid == "%s"' % ssid, "-T",
                         "fields", "-E", "separator=,", "-e", "wifi_p2p.p2p_capability.device_capability", "-e",
                         "wifi_p2p.p2p_capability.group_capability")
        if not answers or any(a.split(",") != ["0x25", "0x01"] for a in answers):
            failures.append("%s: the group owner's probe responses read device/group capability %s" % (name, answers))
    wrong = tshark(pcap, "not-the-group-pass", ssid, "-Y", "icmp")
    if wrong:
        failures.append("%s: %d echo frame(s) readable without the group's passphrase" % (name, len(wrong)))
    if not failures:
        print("check_p2p_group_capture: %s: \"%s\" decrypted, %d echo frame(s), both ways answered" %
              (name, ssid, len(rows)))
if failures:
    sys.exit("\n".join(failures))
