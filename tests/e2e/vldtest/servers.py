"""HTTP servers for the end-to-end tests.

Two fixtures, both bound to 127.0.0.1 on a free port and owned by the test
that starts them (use them as context managers or call start()/stop()):

NginxServer
    A real nginx serving a private document root from a private prefix
    (configuration, pid file, temp paths and access log all live in one
    temporary directory). Every request is logged as one JSON object with the
    method, URI, status, body bytes, the time in milliseconds and the request
    headers Range, If-Range, Accept-Encoding, If-Modified-Since and Host, so a
    test can assert exactly what the program asked for:

        with NginxServer() as web:
            web.put("dir/file.bin", data)
            run_program(web.url("dir/file.bin"))
            reqs = web.requests()   # [{'method': 'HEAD', 'range': ..., ...}]

    nginx cannot tell an absent header from an empty one ($http_x is "" for
    both); use FaultServer when that difference matters.

FaultServer
    A small HTTP/1.1 server of our own for what nginx will not do on purpose:
    cut a connection after N body bytes, stall, announce a size that differs
    from the body, ignore Range, answer a wrong Content-Range, redirect, or
    answer any fixed status. It records every request with its raw headers in
    the order and case they were sent.

        with FaultServer() as fault:
            fault.route("/f.bin", Route(data, cut_after=4096))
            ...
            fault.requests()  # [Request(method, path, headers, time), ...]

    Routes can be replaced between runs of the program (e.g. cut first, serve
    whole afterwards).
"""

import contextlib
import dataclasses
import functools
import http.server
import json
import os
import re
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

__all__ = ["NginxServer", "FaultServer", "Route", "Request", "free_port", "closed_port_url"]

LOCALHOST = "127.0.0.1"


def free_port():
    """A port that was free a moment ago (callers retry when it is taken)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOCALHOST, 0))
        return s.getsockname()[1]


def closed_port_url(path="updates.xml"):
    """An address on 127.0.0.1 where nothing listens (connection refused)."""
    return "http://%s:%d/%s" % (LOCALHOST, free_port(), path)


# --------------------------------------------------------------------------
# nginx
# --------------------------------------------------------------------------

_LOG_FIELDS = {
    "msec": "$msec",                       # request end, seconds with ms
    "method": "$request_method",
    "uri": "$request_uri",
    "status": "$status",
    "bytes": "$body_bytes_sent",
    "range": "$http_range",
    "if_range": "$http_if_range",
    "accept_encoding": "$http_accept_encoding",
    "if_modified_since": "$http_if_modified_since",
    "host": "$http_host",
    "proxy_authorization": "$http_proxy_authorization",
    "user_agent": "$http_user_agent",
}

_TEMP_MODULES = ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")


def die_with_parent():
    """preexec_fn: the child gets SIGTERM when the test process dies, so a
    killed test run leaves no server behind."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, 15)  # PR_SET_PDEATHSIG, SIGTERM
    except (OSError, AttributeError):
        pass


def end_process(proc, grace=10):
    """Stops a server process: SIGTERM, SIGKILL when it is still there after
    grace seconds; waits for it either way."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@functools.lru_cache(maxsize=None)
def _nginx_build_options():
    try:
        out = subprocess.run(["nginx", "-V"], capture_output=True, text=True, timeout=10)
        return out.stderr + out.stdout
    except (OSError, subprocess.SubprocessError):
        return ""


class NginxServer:
    """A private nginx on 127.0.0.1.

    docroot      directory to serve (default: a fresh one inside the prefix)
    server_conf  extra directives for the server block (e.g. "limit_rate 200k;")
    http_conf    extra directives for the http block
    """

    def __init__(self, docroot=None, server_conf="", http_conf=""):
        self.prefix = tempfile.mkdtemp(prefix="vld-nginx-")
        self.docroot = docroot or os.path.join(self.prefix, "www")
        os.makedirs(self.docroot, exist_ok=True)
        self.server_conf = server_conf
        self.http_conf = http_conf
        self.port = None
        self.proc = None
        self.access_log = os.path.join(self.prefix, "access.log")
        self.error_output = os.path.join(self.prefix, "stderr.log")
        self._token = os.urandom(8).hex()

    # -- lifecycle ---------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self, attempts=20):
        last = ""
        for _ in range(attempts):
            self.port = free_port()
            self._write_conf()
            err = open(self.error_output, "wb")
            self.proc = subprocess.Popen(
                ["nginx", "-p", self.prefix, "-e", "stderr", "-c", self.conf_path,
                 "-g", "daemon off; error_log stderr;"],
                stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                preexec_fn=die_with_parent)
            err.close()
            if self._wait_ready():
                return self
            last = self._stop_process()
        raise RuntimeError("nginx did not start:\n" + last)

    def stop(self):
        self._stop_process()
        shutil.rmtree(self.prefix, ignore_errors=True)

    def _stop_process(self):
        if self.proc is None:
            return ""
        end_process(self.proc)
        self.proc = None
        with contextlib.suppress(OSError), open(self.error_output, errors="replace") as f:
            return f.read()
        return ""

    def _wait_ready(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(self.url("__vld_ping"), timeout=2) as r:
                    # Someone else may have taken the port in the meantime.
                    if r.headers.get("X-Vld-Token") == self._token:
                        self._truncate_log()
                        return True
                    return False
            except OSError:
                time.sleep(0.05)
        return False

    def _truncate_log(self):
        with open(self.access_log, "w"):
            pass

    @property
    def conf_path(self):
        return os.path.join(self.prefix, "nginx.conf")

    def _write_conf(self):
        build = _nginx_build_options()
        temp_paths = "".join(
            "    %s_temp_path %s;\n" % (m, os.path.join(self.prefix, "tmp-" + m))
            for m in _TEMP_MODULES
            if m == "client_body" or "--without-http_%s_module" % m not in build)
        log_format = json.dumps({k: v for k, v in _LOG_FIELDS.items()})
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf = (
            "%(user)sworker_processes 1;\n"
            "pid %(prefix)s/nginx.pid;\n"
            "events { worker_connections 128; }\n"
            "http {\n"
            "    default_type application/octet-stream;\n"
            "    types { text/xml xml; }\n"
            "    log_format vld escape=json '%(log_format)s';\n"
            "    access_log %(log)s vld;\n"
            "%(temp_paths)s"
            "    sendfile on;\n"
            "    keepalive_timeout 65;\n"
            "%(http_conf)s\n"
            "    server {\n"
            "        listen %(host)s:%(port)d;\n"
            "        server_name localhost;\n"
            "        root %(root)s;\n"
            "        location = /__vld_ping {\n"
            "            access_log off;\n"
            "            add_header X-Vld-Token %(token)s;\n"
            "            return 204;\n"
            "        }\n"
            "%(server_conf)s\n"
            "    }\n"
            "}\n") % dict(user=user, prefix=self.prefix, log_format=log_format,
                          log=self.access_log, temp_paths=temp_paths,
                          http_conf=self.http_conf, host=LOCALHOST, port=self.port,
                          root=self.docroot, token=self._token,
                          server_conf=self.server_conf)
        with open(self.conf_path, "w") as f:
            f.write(conf)

    # -- content -----------------------------------------------------------
    def url(self, path=""):
        return "http://%s:%d/%s" % (LOCALHOST, self.port, path.lstrip("/"))

    def path(self, rel):
        return os.path.join(self.docroot, rel.lstrip("/"))

    def put(self, rel, data):
        """Writes data (bytes or str) at rel under the document root."""
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return p

    # -- access log --------------------------------------------------------
    def requests(self):
        """Logged requests in order: dicts with the keys of _LOG_FIELDS;
        'status' and 'bytes' as int, 'msec' as float seconds."""
        out = []
        with contextlib.suppress(FileNotFoundError), open(self.access_log) as f:
            for line in f:
                if not line.strip():
                    continue
                rec = json.loads(line)
                rec["status"] = int(rec["status"])
                rec["bytes"] = int(rec["bytes"] or 0)
                rec["msec"] = float(rec["msec"])
                out.append(rec)
        return out

    def clear_log(self):
        self._truncate_log()


# --------------------------------------------------------------------------
# fault-injecting server
# --------------------------------------------------------------------------

@dataclasses.dataclass
class Route:
    """What FaultServer answers for one path.

    data         the resource's bytes
    ranges       GET: 'honour' (206 with the right Content-Range, 416 past the
                 end), 'ignore' (always 200 with the whole body), 'wrong_start'
                 (206 whose Content-Range and body start at byte 0 whatever was
                 asked), 'wrong_total' (206, right start, total announced 1000
                 bytes too large), 'long_end' / 'short_end' (206 whose
                 Content-Range and body end 1000 bytes after / before the asked
                 end, within the file)
    head_ranges  the same for HEAD; None = as for GET
    status       answer every request with this status and a small body
                 (an error page), e.g. 404, 416, 500
    get_status   the same for GET only (HEAD is answered normally)
    location     answer with 302 and this Location
    head_length  Content-Length announced by HEAD instead of the real size
    extra_body   bytes sent after the data on GET (the body grows past the
                 announced size; Content-Length covers them unless
                 close_delimited)
    close_delimited  GET without Content-Length; the body ends when the
                 connection closes
    cut_after    GET: send the headers and this many body bytes, then close
                 the connection abruptly
    stall_after  GET: send the headers and this many body bytes, then send
                 nothing more until the server stops
    stall_head   HEAD: stall before answering
    fail_first   the first N GETs are cut right after their headers
                 (later ones are served normally)
    last_modified  Last-Modified header value for 200/206 answers
    content_encoding  Content-Encoding header value for 200/206 answers to
                 GET (the body itself is sent as it is)
    trickle      GET: after the headers (and trickle_after bytes at once), one
                 body byte every this many seconds, until the body, the client
                 or the server ends
    body_bytes   GET: only the first this many bytes of the body are sent, and
                 Content-Length says so (Content-Range still names the asked
                 range)
    """

    data: bytes = b""
    ranges: str = "honour"
    head_ranges: str = None
    status: int = None
    get_status: int = None
    location: str = None
    head_length: int = None
    extra_body: bytes = b""
    close_delimited: bool = False
    cut_after: int = None
    stall_after: int = None
    stall_head: bool = False
    last_modified: str = None
    fail_first: int = 0
    content_encoding: str = None
    trickle: float = None
    trickle_after: int = 0
    body_bytes: int = None


@dataclasses.dataclass
class Request:
    method: str
    path: str
    headers: list      # [(name, value), ...] as sent
    time: float        # time.monotonic() when the request line arrived

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def header_names(self):
        return [k for k, _ in self.headers]


_RANGE_RE = re.compile(r"^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vldfault/1"

    def log_message(self, *args):  # quiet
        pass

    def do_HEAD(self):
        self._serve(head=True)

    def do_GET(self):
        self._serve(head=False)

    def _serve(self, head):
        srv = self.server.owner
        path = self.path.split("?", 1)[0]
        srv._record(Request(self.command, self.path, list(self.headers.items()),
                            time.monotonic()))
        route = srv._routes.get(path)
        if route is None:
            return self._simple(404, b"not found\n", head)
        status = route.get_status if (route.get_status is not None and not head) else route.status
        if status is not None:
            return self._simple(status, b"<html>error %d</html>\n" % status, head)
        if route.location is not None:
            return self._simple(302, b"moved\n", head, [("Location", route.location)])
        if head and route.stall_head:
            return srv._stall.wait()

        data = route.data
        mode = route.head_ranges if (head and route.head_ranges) else route.ranges
        status, start, end, total = 200, 0, len(data), len(data)
        asked = _RANGE_RE.match(self.headers.get("Range", "")) if "Range" in self.headers else None
        if asked and mode != "ignore":
            first = int(asked.group(1)) if asked.group(1) else 0
            last = int(asked.group(2)) if asked.group(2) else len(data) - 1
            if mode == "wrong_start":
                first = 0
            if first >= len(data):
                return self._simple(416, b"", head, [("Content-Range", "bytes */%d" % len(data))])
            status, start, end = 206, first, min(last, len(data) - 1) + 1
            if mode == "wrong_total":
                total += 1000
            elif mode == "long_end":
                end = min(end + 1000, len(data))
            elif mode == "short_end":
                end = max(start + 1, end - 1000)

        body = data[start:end]
        headers = []
        if status == 206:
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end - 1, total)))
        headers.append(("Accept-Ranges", "bytes"))
        if route.last_modified:
            headers.append(("Last-Modified", route.last_modified))
        if head:
            length = route.head_length if route.head_length is not None else len(body)
            return self._respond(status, headers + [("Content-Length", str(length))], b"")

        body += route.extra_body
        if route.body_bytes is not None:
            body = body[:route.body_bytes]
        if route.content_encoding is not None:
            headers.append(("Content-Encoding", route.content_encoding))
        if route.close_delimited:
            headers.append(("Connection", "close"))
            self.close_connection = True
        else:
            headers.append(("Content-Length", str(len(body))))
        cut_after = route.cut_after
        if srv._take_failure(path, route):
            cut_after = 0
        if route.trickle is not None:
            self._respond(status, headers, body[:route.trickle_after])
            for i in range(route.trickle_after, len(body)):
                if srv._stall.wait(route.trickle):
                    break
                try:
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                except OSError:
                    break  # the client has gone
            self.close_connection = True
            return
        limit = cut_after if cut_after is not None else route.stall_after
        if limit is None:
            return self._respond(status, headers, body)
        self._respond(status, headers, body[:limit])
        if cut_after is not None:
            self._cut()
        else:
            srv._stall.wait()
            self.close_connection = True

    def _simple(self, status, body, head, extra=()):
        if status == 304:
            body = b""  # never has one: the bytes would be read as the next answer
        headers = list(extra) + [("Content-Type", "text/html"),
                                 ("Content-Length", str(len(body)))]
        self._respond(status, headers, b"" if head else body)

    def _respond(self, status, headers, body):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if body:
            with contextlib.suppress(OSError):
                self.wfile.write(body)
        with contextlib.suppress(OSError):
            self.wfile.flush()

    def _cut(self):
        # A reset, as a dropped connection looks to the client: closing with
        # a zero linger time sends RST instead of FIN.
        with contextlib.suppress(OSError):
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        self.close_connection = True


class _TCPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that hang up (after a cut, a stall, an abort) are expected.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class FaultServer:
    """Fault-injecting HTTP server on 127.0.0.1, served from a thread."""

    def __init__(self):
        self._routes = {}
        self._requests = []
        self._failures = {}
        self._lock = threading.Lock()
        self._stall = threading.Event()
        self._server = None
        self._thread = None
        self.port = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._server = _TCPServer((LOCALHOST, 0), _Handler)
        self._server.owner = self
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stall.set()  # releases stalled handlers
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def route(self, path, route):
        """Sets (or replaces) what path answers; path starts with '/'."""
        with self._lock:
            self._routes[path] = route
            self._failures.pop(path, None)

    def url(self, path=""):
        return "http://%s:%d/%s" % (LOCALHOST, self.port, path.lstrip("/"))

    def _take_failure(self, path, route):
        with self._lock:
            used = self._failures.get(path, 0)
            if used >= route.fail_first:
                return False
            self._failures[path] = used + 1
            return True

    def _record(self, req):
        with self._lock:
            self._requests.append(req)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def clear(self):
        with self._lock:
            self._requests.clear()
