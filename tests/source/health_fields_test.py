#!/usr/bin/env python3
"""Every field of _health (include/fenlock/records.hpp) has its row in the
health table (src/health_fields.cpp), so that the metrics and the C, Python
and Node health have it too. Prints each field without one.

    health_fields_test.py SOURCE_DIR
"""
import os
import re
import sys

root = sys.argv[1]
with open(os.path.join(root, "include/fenlock/records.hpp"), encoding="utf-8") as f:
    records = f.read()
body = records[records.index("struct _health {"):]
body = body[:body.index("\n};")]
fields = re.findall(r"^\s+[\w:]+\s+(\w+)(?:\s*=[^;]*)?;", body, re.M)
with open(os.path.join(root, "src/health_fields.cpp"), encoding="utf-8") as f:
    table = f.read()
read = set(re.findall(r"&_health::(\w+)>", table)) | set(re.findall(r"\bh\.(\w+)", table))
missing = [name for name in fields if name not in read]
for name in missing:
    print("_health::%s has no row in src/health_fields.cpp" % name)
if not fields:
    print("no field of _health found in records.hpp")
    sys.exit(1)
if missing:
    sys.exit(1)
print("ok: %d fields of _health, each in the health table" % len(fields))
