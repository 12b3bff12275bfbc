#!/usr/bin/env python3
"""The records a station left on the rig, read back by an independent reader (Python's json
module) and held to the schema: every record.json and every station.jsonl line, station.csv
and index.html beside them. Prints one line per run, in order, "SERIAL LOCATION VERDICT FIRST
REASON" (the reason "-" when there is none), for the rig's test to compare; exit status 1 with
the fault on standard error when a record breaks the schema or the logs disagree.

usage: station_records.py FOLDER SCHEMA
"""
import csv
import json
import os
import sys

import jsonschema

folder, schema_path = sys.argv[1:3]


def fail(why):
    print("station_records: " + why, file=sys.stderr)
    sys.exit(1)


schema = json.load(open(schema_path, encoding="utf-8"))
record_validator = jsonschema.Draft202012Validator(schema)
line_validator = jsonschema.Draft202012Validator({"$ref": "#/$defs/log_line",
                                                  "$defs": schema["$defs"]})
jsonl = os.path.join(folder, "station.jsonl")
lines = open(jsonl, encoding="utf-8").read().splitlines() if os.path.exists(jsonl) else []
rows = list(csv.reader(open(os.path.join(folder, "station.csv"), encoding="utf-8"))) if lines else []
if lines and len(rows) != len(lines) + 1:
    fail("station.csv holds %d runs, station.jsonl %d" % (len(rows) - 1, len(lines)))
index = open(os.path.join(folder, "index.html"), encoding="utf-8").read() if lines else ""
for i, line in enumerate(lines):
    entry = json.loads(line)
    errors = [e.message for e in line_validator.iter_errors(entry)]
    if errors:
        fail("station.jsonl line %d against the schema: %s" % (i + 1, errors))
    record = json.load(open(os.path.join(folder, entry["folder"], "record.json"), encoding="utf-8"))
    errors = [e.message for e in record_validator.iter_errors(record)]
    if errors:
        fail("record.json of run %d against the schema: %s" % (i + 1, errors))
    if record["verdict"] != entry["verdict"] or record["reasons"] != entry["reasons"] or \
            rows[i + 1][6] != entry["verdict"]:
        fail("run %d: the record, the log and the csv disagree" % (i + 1))
    if entry["folder"] not in index:
        fail("run %d: index.html does not link %s" % (i + 1, entry["folder"]))
    module = entry["module"]
    print("%s %s %s %s" % (module.get("serial", "-"), module["location"], entry["verdict"],
                           entry["reasons"][0] if entry["reasons"] else "-"))
