#!/usr/bin/env python3
"""Runs kqsim ARGS --json and checks what it prints on stdout.

  check_json.py KQSIM SCHEMA [--rc N] [--same-text] [--error REGEX] [--expect PATH=VALUE]... -- ARGS...

- stdout must be exactly one JSON document, valid against the schema of its
  command (SCHEMA's "$defs" entry of that name, after "common"; a run that
  failed is checked for the types of what it holds, since it stops where it
  failed, and one refused before it ran for the common fields alone); the
  validator takes the JSON Schema keywords the schema file uses: type,
  required, properties, items, enum, const, minimum, maximum, pattern,
  minLength, minItems, $ref, allOf, anyOf, oneOf and if/then/else (an
  unknown keyword fails the check rather than passing unchecked);
- the exit status is N (default 0) and the document's "exit_status" too;
- --same-text: the document's "log" is the text the same command prints
  without --json, numbers aside (a handshake's length or the moment a
  station joins varies from run to run with the threads' timing);
- --error REGEX: the document's "error" (the cause of the failure in
  words) matches REGEX;
- --expect PATH=VALUE: the value at PATH, a dotted path in which a
  segment [key=value] picks the list member whose key has that value, is
  VALUE (read as JSON when it parses, else as a string).
"""
import json
import re
import subprocess
import sys


def fail(why):
    print("check_json: " + why)
    sys.exit(1)


def resolve(schema, node):
    while "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/$defs/"):
            fail("schema: unsupported $ref " + ref)
        node = schema["$defs"][ref[len("#/$defs/"):]]
    return node


TYPES = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
}


KNOWN = {"$comment", "$ref", "$defs", "type", "required", "properties", "items", "enum", "const", "minimum",
         "maximum", "pattern", "minLength", "minItems", "allOf", "anyOf", "oneOf", "if", "then", "else"}


def valid(schema, node, value, path, partial=False):
    errors = []
    validate(schema, node, value, path, errors, partial)
    return not errors


def validate(schema, node, value, path, errors, partial=False):
    """partial: the document of a run that failed, which stops where it
    failed: what it holds is checked, the fields it lacks are not missed
    (the common fields excepted)."""
    node = resolve(schema, node)
    unknown = set(node) - KNOWN
    if unknown:
        fail("schema: unsupported keyword(s) %s at %s" % (sorted(unknown), path))
    for sub in node.get("allOf", []):
        validate(schema, sub, value, path, errors, partial)
    if "anyOf" in node and not any(valid(schema, sub, value, path, partial) for sub in node["anyOf"]):
        errors.append("%s: %s matches none of anyOf" % (path, json.dumps(value)[:80]))
    if "oneOf" in node:
        matched = sum(1 for sub in node["oneOf"] if valid(schema, sub, value, path, partial))
        if matched != 1:
            errors.append("%s: %s matches %d of oneOf, not 1" % (path, json.dumps(value)[:80], matched))
    if "if" in node:
        branch = node.get("then") if valid(schema, node["if"], value, path) else node.get("else")
        if branch is not None:
            validate(schema, branch, value, path, errors, partial)
    if "type" in node:
        types = node["type"] if isinstance(node["type"], list) else [node["type"]]
        if not any(TYPES[t](value) for t in types):
            errors.append("%s: %s is not %s" % (path, json.dumps(value)[:80], "/".join(types)))
            return
    def same(a, b):
        return a == b and type(a) is type(b)
    if "enum" in node and not any(same(value, e) for e in node["enum"]):
        errors.append("%s: %s is not one of %s" % (path, json.dumps(value), node["enum"]))
    if "const" in node and not same(value, node["const"]):
        errors.append("%s: %s is not %s" % (path, json.dumps(value), json.dumps(node["const"])))
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        if "minimum" in node and value < node["minimum"]:
            errors.append("%s: %s below %s" % (path, value, node["minimum"]))
        if "maximum" in node and value > node["maximum"]:
            errors.append("%s: %s above %s" % (path, value, node["maximum"]))
    if isinstance(value, str) and len(value) < node.get("minLength", 0):
        errors.append("%s: %s shorter than %d" % (path, json.dumps(value), node["minLength"]))
    if isinstance(value, str) and "pattern" in node and not re.search(node["pattern"], value):
        errors.append("%s: %s does not match %s" % (path, json.dumps(value), node["pattern"]))
    if isinstance(value, dict):
        for key in [] if partial else node.get("required", []):
            if key not in value:
                errors.append("%s: no \"%s\"" % (path, key))
        for key, sub in node.get("properties", {}).items():
            if key in value:
                validate(schema, sub, value[key], path + "." + key, errors, partial)
    if isinstance(value, list):
        if not partial and len(value) < node.get("minItems", 0):
            errors.append("%s: %d item(s), at least %d" % (path, len(value), node["minItems"]))
        if "items" in node:
            for i, item in enumerate(value):
                validate(schema, node["items"], item, "%s[%d]" % (path, i), errors, partial)


def lookup(doc, path):
    value = doc
    for seg in re.findall(r"\[[^\]]*\]|[^.\[]+", path):
        if seg.startswith("["):
            key, _, want = seg[1:-1].partition("=")
            if not isinstance(value, list):
                fail("%s: %s is not a list" % (path, seg))
            found = [v for v in value if isinstance(v, dict) and str(v.get(key)) == want]
            if not found:
                fail("%s: no member with %s=%s" % (path, key, want))
            value = found[0]
        elif isinstance(value, list):
            value = value[int(seg)]
        elif isinstance(value, dict) and seg in value:
            value = value[seg]
        else:
            fail("%s: no \"%s\"" % (path, seg))
    return value


def main():
    argv = sys.argv[1:]
    if "--" not in argv or len(argv) < 3:
        fail("usage: check_json.py KQSIM SCHEMA [--rc N] [--same-text] [--expect PATH=VALUE]... -- ARGS...")
    split = argv.index("--")
    kqsim, schema_path, opts, args = argv[0], argv[1], argv[2:split], argv[split + 1:]
    rc, same_text, expects, error_re = 0, False, [], None
    i = 0
    while i < len(opts):
        if opts[i] == "--rc":
            rc = int(opts[i + 1])
            i += 1
        elif opts[i] == "--same-text":
            same_text = True
        elif opts[i] == "--error":
            error_re = opts[i + 1]
            i += 1
        elif opts[i] == "--expect":
            expects.append(opts[i + 1])
            i += 1
        i += 1
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)

    run = subprocess.run([kqsim] + args + ["--json"], capture_output=True, timeout=120)
    out = run.stdout.decode("utf-8")
    try:
        doc = json.loads(out)
    except json.JSONDecodeError as e:
        fail("stdout is not one JSON document (%s):\n%s" % (e, out[:2000]))
    if run.returncode != rc:
        fail("exit status %d, expected %d; stderr:\n%s" % (run.returncode, rc, run.stderr.decode()[:2000]))
    command = doc.get("command")
    if command is not None and command not in schema["$defs"]:
        fail("no schema for command %r" % command)
    errors = []
    validate(schema, {"$ref": "#/$defs/common"}, doc, command or "(no command)", errors)
    # A run that failed is checked for what it holds (see validate); a
    # refused command line (no log) ran nothing of its command.
    if command is not None and doc.get("log"):
        validate(schema, {"$ref": "#/$defs/" + command}, doc, command, errors, partial=rc != 0)
    if doc.get("exit_status") != rc:
        errors.append("exit_status %r, expected %d" % (doc.get("exit_status"), rc))
    if error_re is not None and not re.search(error_re, str(doc.get("error"))):
        errors.append("error %s does not match %r" % (json.dumps(doc.get("error")), error_re))
    for e in expects:
        path, _, want = e.rpartition("=")
        try:
            want_value = json.loads(want)
        except json.JSONDecodeError:
            want_value = want
        got = lookup(doc, path)
        if got != want_value:
            errors.append("%s is %s, expected %s" % (path, json.dumps(got), json.dumps(want_value)))
    if same_text:
        text = subprocess.run([kqsim] + args, capture_output=True, timeout=120).stdout.decode("utf-8")
        numbers = re.compile(r"\d+(\.\d+)?")
        lines = [numbers.sub("#", l) for l in text.splitlines()]
        logged = [numbers.sub("#", l) for l in doc.get("log", [])]
        if lines != logged:
            for k, (a, b) in enumerate(zip(lines, logged)):
                if a != b:
                    errors.append("log line %d is %r, the text says %r" % (k + 1, b, a))
                    break
            else:
                errors.append("log has %d lines, the text %d" % (len(logged), len(lines)))
    if errors:
        fail("\n  ".join(["%d problem(s):" % len(errors)] + errors))
    print("check_json: %s: valid, %d expectation(s) met" % (command, len(expects)))


main()
