"""The test servers for a program that is not written in Python (the C++
unit tests of the download engine): a NginxServer and a FaultServer on
127.0.0.1, driven by JSON lines on standard input and answering each with one
JSON line on standard output.

    /usr/bin/python3 tests/e2e/vldtest/serve.py

First line out, once both listen:
    {"nginx": "http://127.0.0.1:P/", "fault": "http://127.0.0.1:Q/"}

Requests (one JSON object a line) and their answers:
    {"op": "put", "path": "dir/f.bin", "data_file": "/tmp/x", "mtime": 1372516389}
        the file's bytes served by nginx at path (copied from data_file, or
        "data_b64"); mtime sets its Last-Modified  -> {"url": ...}
        (nginx also serves everything below "slow/" at 1 MiB/s)
    {"op": "route", "path": "/dir/f.bin", "data_file": ..., "options": {...}}
        a fault-server Route for path; options are Route's fields
        ("extra_body_b64" for extra_body)              -> {"url": ...}
    {"op": "requests", "server": "fault"|"nginx", "path": "/dir/f.bin"}
        what that server saw for path, in order        -> {"requests": [
        {"method": "GET", "range": "bytes=0-9" or null, "status": 206 or null}]}
        (nginx logs a request when it has answered it; the fault server
        when its request line arrives, and knows no status)

Anything that goes wrong is answered {"error": "..."}. Both servers stop
when standard input closes, so a test that dies leaves nothing running.
"""

import base64
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vldtest.servers import FaultServer, NginxServer, Route  # noqa: E402


def _data(msg, prefix=""):
    if prefix + "data_file" in msg:
        with open(msg[prefix + "data_file"], "rb") as f:
            return f.read()
    return base64.b64decode(msg.get(prefix + "data_b64", ""))


def _put(web, msg):
    path = web.path(msg["path"])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if "data_file" in msg:
        shutil.copyfile(msg["data_file"], path)  # large files never pass through memory
    else:
        web.put(msg["path"], _data(msg))
    if "mtime" in msg:
        os.utime(path, (msg["mtime"], msg["mtime"]))
    return {"url": web.url(msg["path"])}


def _route(fault, msg):
    options = dict(msg.get("options", {}))
    if "extra_body_b64" in options:
        options["extra_body"] = base64.b64decode(options.pop("extra_body_b64"))
    fault.route(msg["path"], Route(data=_data(msg), **options))
    return {"url": fault.url(msg["path"])}


def _requests(web, fault, msg):
    path = msg["path"]
    if msg.get("server") == "nginx":
        seen = [{"method": r["method"], "range": r["range"] or None, "status": r["status"]}
                for r in web.requests() if r["uri"] == path]
    else:
        seen = [{"method": r.method, "range": r.header("Range"), "status": None}
                for r in fault.requests() if r.path == path]
    return {"requests": seen}


def _answer(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    web = NginxServer(server_conf="location /slow/ { limit_rate 1m; }")
    fault = FaultServer()
    try:
        web.start()
        fault.start()
        _answer({"nginx": web.url(), "fault": fault.url()})
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                msg = json.loads(line)
                op = msg.get("op")
                if op == "put":
                    _answer(_put(web, msg))
                elif op == "route":
                    _answer(_route(fault, msg))
                elif op == "requests":
                    _answer(_requests(web, fault, msg))
                else:
                    _answer({"error": "unknown op %r" % op})
            except Exception as e:  # the test reads the reason; the servers stay up
                _answer({"error": "%s: %s" % (type(e).__name__, e)})
    finally:
        fault.stop()
        web.stop()


if __name__ == "__main__":
    main()
