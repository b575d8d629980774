#!/usr/bin/env python3
"""A second reader of WDI dumps, written from the public WDI tables alone
(messages.tsv and tlvs.tsv as the reference folder holds them, read here with
nothing of the tree's decoder), that checks `kqsim wdi-decode` record by
record: for every record of a --wdi-dump file both must find the same TLV
tree (names, ids, lengths, nesting), the same field and element values, and
the same verdict (the record is as the tables describe it, or it is not).

  wdi_reader.py --tables DIR --kqsim KQSIM DUMP...    compare, exit 1 on a disagreement
  wdi_reader.py --tables DIR DUMP                     print this reader's view as JSON

Reading rules, from the tables' README:
- `[R]` is required, `[O]` optional, `[M]` may repeat; a flag with a WDI
  version (`[R@1.0.10]`) binds only from that version, which no dump names:
  such a TLV is taken as optional.
- Field sizes: a number, `4*` (an enum taken as 4 bytes), or open (`?`,
  `var(...)`): an open field takes the rest of the value.
- A type id is looked up among the TLVs allowed where it stands (the tables
  reuse some ids in unrelated places).
- The algorithm pairs and channel-mapping entries are 2 x 32-bit, as the
  README's first conflict records (the documented UINT8+UINT8 cannot hold
  the documented values)."""
import argparse
import json
import os
import subprocess
import sys

ELEMENT_CHOICES = {
    "WDI_ALGO_PAIRS": [("AuthAlgorithm", 4), ("CipherAlgorithm", 4)],
    "WDI_CHANNEL_MAPPING_ENTRY": [("ChannelNumber", 4), ("ChannelCenterFrequency", 4)],
}


def read_tsv(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    cols = lines[0].split("\t")
    rows = []
    for line in lines[1:]:
        if not line:
            continue
        cells = line.split("\t")
        rows.append({c: (cells[i] if i < len(cells) else "") for i, c in enumerate(cols)})
    return rows


def split_top(text, sep):
    """Splits at `sep` outside braces."""
    out, cur, depth = [], "", 0
    for ch in text:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
        if ch == sep and depth == 0:
            out.append(cur)
            cur = ""
        else:
            cur += ch
    if cur:
        out.append(cur)
    return out


def size_of(text):
    text = text.split("@")[0].rstrip("*")
    return int(text) if text.isdigit() else None


def fields_of(layout):
    fields = []
    for part in split_top(layout, ";"):
        bits = part.split(":")
        if len(bits) < 3:
            fields.append((part, None))   # an embedded TLV of a mixed layout: open
        else:
            fields.append((bits[0], size_of(bits[2])))
    return fields


def flags_of(text):
    """(name, required, repeated) of 'NAME[flags]'."""
    name, _, rest = text.partition("[")
    flags = rest.rstrip("]")
    versioned = "@" in flags
    flags = flags.split("@")[0]
    return name, "R" in flags and not versioned, "M" in flags


class Tables:
    def __init__(self, folder):
        self.tlvs = {}
        types = {}
        for r in read_tsv(os.path.join(folder, "tlvs.tsv")):
            if r["kind"] == "type":
                types[r["name"]] = r
        for r in read_tsv(os.path.join(folder, "tlvs.tsv")):
            name = r["name"]
            if not name.startswith("WDI_TLV_") or not r["type_id"] or name in self.tlvs:
                continue
            if not all(c.isalnum() or c == "_" for c in name):
                continue
            self.tlvs[name] = self.parse(r, types)
        self.messages = {r["name"]: r["tlvs"] for r in read_tsv(os.path.join(folder, "messages.tsv"))}

    @staticmethod
    def parse(r, types):
        t = {"name": r["name"], "id": int(r["type_id"], 16), "kind": r["kind"]}
        layout, wire = r["layout"], r["wire_size"]
        if t["kind"] == "container":
            t["children"] = [flags_of(p) for p in split_top(layout, ";")]
        elif t["kind"] == "list":
            brace = layout.find("{")
            elem = layout[:brace] if brace >= 0 else layout.split("[")[0]
            if elem in ELEMENT_CHOICES:
                element = ELEMENT_CHOICES[elem]
            elif brace >= 0:
                element = fields_of(layout[brace + 1:layout.rfind("}")])
            else:
                element = []
            size = sum(s for _, s in element) if element and all(s is not None for _, s in element) else None
            if size is None and wire.startswith("N*"):
                size = size_of(wire[2:])
            if size is None and elem in types:
                size = size_of(types[elem]["wire_size"])
            t["element"], t["elementSize"] = element, size
        else:
            t["fields"] = fields_of(layout)
            t["wireSize"] = size_of(wire)
        return t

    def allowed(self, message, results):
        out = []
        for part in split_top(self.messages[message], ";"):
            is_out = part.startswith("out:")
            if is_out != results:
                continue
            out.append(flags_of(part[4:] if is_out else part))
        return out


def number_or_hex(b):
    if 1 <= len(b) <= 8 and len(b) != 6:
        return int.from_bytes(b, "little")
    return b.hex()


def read_fields(fields, b, at=0):
    out = {}
    for name, size in fields:
        n = len(b) - at if size is None else size
        if at + n > len(b):
            out[name] = "(cut short)"
        else:
            out[name] = number_or_hex(b[at:at + n])
        if size is None:
            break
        at += size
    return out


def decode(tables, b, allowed, errors, path=""):
    nodes, seen, at = [], {}, 0
    while at < len(b):
        if len(b) - at < 4:
            errors.append("%s: %d bytes after the last TLV" % (path, len(b) - at))
            break
        tid = int.from_bytes(b[at:at + 2], "little")
        n = int.from_bytes(b[at + 2:at + 4], "little")
        if len(b) - at - 4 < n:
            errors.append("%s: TLV 0x%x runs past its container" % (path, tid))
            break
        value = b[at + 4:at + 4 + n]
        at += 4 + n
        which = [a for a in allowed if a[0] in tables.tlvs and tables.tlvs[a[0]]["id"] == tid]
        if not which:
            errors.append("%s/0x%x: an id not allowed here" % (path, tid))
            continue
        name, _, repeated = which[-1]
        t = tables.tlvs[name]
        where = path + "/" + name
        node = {"tlv": name, "id": tid, "bytes": n}
        if t["kind"] == "container":
            node["children"] = decode(tables, value, t["children"], errors, where)
        elif t["kind"] == "list" and t["elementSize"]:
            size = t["elementSize"]
            if n % size:
                errors.append("%s: length %d is no multiple of %d" % (where, n, size))
            elements = []
            for i in range(n // size):
                chunk = value[i * size:(i + 1) * size]
                elements.append(read_fields(t["element"], chunk) if t["element"] else number_or_hex(chunk))
            node["elements"] = elements
        elif t["kind"] in ("struct", "scalar"):
            if t["wireSize"] is not None and n != t["wireSize"]:
                errors.append("%s: length %d, the layout gives %d" % (where, n, t["wireSize"]))
            if t["fields"]:
                node["fields"] = read_fields(t["fields"], value)
        seen[name] = seen.get(name, 0) + 1
        if seen[name] == 2 and not repeated:
            errors.append(where + ": more than once")
        nodes.append(node)
    for name, required, _ in allowed:
        if required and not seen.get(name):
            errors.append("%s/%s: required, missing" % (path, name))
    return nodes


def read_dump(tables, path):
    """{seq: (tree, ok)} for every record this reader judges."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            r = json.loads(line)
            name = r.get("name")
            if r.get("tlvs") is None or not isinstance(name, str) or name not in tables.messages:
                continue   # redacted, or a message the tables have no row for
            errors = []
            tree = decode(tables, bytes.fromhex(r["tlvs"]), tables.allowed(name, r.get("event") == "reply"), errors)
            out[r["seq"]] = (tree, errors)
    return out


def shape(nodes):
    """The part of wdi-decode's tree this reader compares: names, ids,
    lengths, nesting, fields and elements (hex-only values left out)."""
    out = []
    for n in nodes:
        s = {"tlv": n["tlv"], "id": n["id"], "bytes": n["bytes"]}
        for k in ("fields", "elements"):
            if k in n:
                s[k] = n[k]
        if "children" in n:
            s["children"] = shape(n["children"])
        out.append(s)
    return out


def first_difference(a, b, path=""):
    """Where two decoded values first differ, with both sides."""
    if isinstance(a, dict) and isinstance(b, dict):
        for k in list(a) + [k for k in b if k not in a]:
            if a.get(k) != b.get(k):
                return first_difference(a.get(k), b.get(k), path + "/" + str(a.get("tlv", k) if k == "children" else k))
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                return first_difference(x, y, "%s[%d]" % (path, i))
    return "%s: this reader %s, wdi-decode %s" % (path or "/", json.dumps(a)[:200], json.dumps(b)[:200])


def compare(tables, kqsim, dump):
    mine = read_dump(tables, dump)
    run = subprocess.run([kqsim, "wdi-decode", "--json", dump], capture_output=True, text=True, timeout=120)
    theirs = {r["seq"]: r for r in json.loads(run.stdout).get("records", [])}
    problems = []
    for seq, (tree, errors) in sorted(mine.items()):
        r = theirs.get(seq)
        if r is None:
            problems.append("#%d: wdi-decode gives no record" % seq)
            continue
        if bool(errors) != bool(r["problems"]):
            problems.append("#%d %s: this reader %s, wdi-decode %s" %
                            (seq, r["name"], errors or "finds nothing wrong", r["problems"] or "finds nothing wrong"))
        elif not errors and shape(r["tlvs"]) != tree:
            problems.append("#%d %s: the trees differ at %s" % (seq, r["name"], first_difference(tree, shape(r["tlvs"]))))
    return len(mine), problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tables", required=True, help="the folder of messages.tsv and tlvs.tsv")
    ap.add_argument("--kqsim", help="compare with this kqsim's wdi-decode")
    ap.add_argument("dumps", nargs="+")
    a = ap.parse_args()
    tables = Tables(a.tables)
    if not a.kqsim:
        for d in a.dumps:
            print(json.dumps({seq: {"tlvs": t, "problems": e} for seq, (t, e) in read_dump(tables, d).items()}))
        return 0
    failed = False
    for d in a.dumps:
        count, problems = compare(tables, a.kqsim, d)
        for p in problems:
            print("%s: %s" % (d, p), file=sys.stderr)
        failed = failed or bool(problems)
        print("%s: %d record(s), %d disagreement(s)" % (d, count, len(problems)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
