"""A real HTTP proxy for the end-to-end tests: Debian's tinyproxy, started in
the foreground with a generated configuration in a private temporary
directory, bound to 127.0.0.1 on a free port (or on a port the test asks for):

    with TinyProxy(auth=("joe", "secret")) as proxy:
        run_program(["--proxy-server", "127.0.0.1", "--proxy-port", str(proxy.port)])
        proxy.requests()      # [("HEAD", "http://127.0.0.1:8080/f.bin"), ...]

With auth the proxy answers 407 until a request carries those Basic
credentials. requests() lists every request line the proxy read, including
the ones it refused with 407.

tinyproxy answers *wrong* credentials with 401 and WWW-Authenticate, as if
it were the origin server, where proxies such as squid answer 407 again. For
the paths that need a proxy to refuse credentials, RefusingProxy is a small
forwarding proxy of our own that answers 407 to missing and wrong
credentials alike:

    with RefusingProxy(("joe", "secret")) as proxy:
        ...
        proxy.requests()      # [("HEAD", url, authorized), ...]
"""

import base64
import http.client
import http.server
import os
import re
import shutil
import socket
import socketserver
import subprocess
import tempfile
import threading
import time
import urllib.parse

from .servers import LOCALHOST, die_with_parent, end_process, free_port

__all__ = ["TinyProxy", "RefusingProxy", "TINYPROXY", "port_is_free"]

TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"

_REQUEST = re.compile(r"Request \(file descriptor \d+\): (\S+) (\S+) HTTP/")


def port_is_free(port):
    """Nobody listens on 127.0.0.1:port and it can be bound right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind((LOCALHOST, port))
        except OSError:
            return False
    return True


class TinyProxy:
    """A private tinyproxy on 127.0.0.1.

    auth  (user, password) for BasicAuth, or None for an open proxy
    port  a fixed port (start() fails when it is taken), or None for a free one
    """

    def __init__(self, auth=None, port=None):
        self.auth = auth
        self.fixed_port = port
        self.prefix = tempfile.mkdtemp(prefix="vld-tinyproxy-")
        self.log_path = os.path.join(self.prefix, "tinyproxy.log")
        self.output_path = os.path.join(self.prefix, "output.log")
        self.port = None
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return "http://%s:%d" % (LOCALHOST, self.port)

    def start(self, attempts=10):
        if not os.access(TINYPROXY, os.X_OK):
            raise RuntimeError("tinyproxy is not installed")
        last = ""
        for _ in range(1 if self.fixed_port else attempts):
            self.port = self.fixed_port or free_port()
            self._write_conf()
            with open(self.output_path, "wb") as out:
                self.proc = subprocess.Popen(
                    [TINYPROXY, "-d", "-c", self.conf_path],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                    preexec_fn=die_with_parent)
            if self._wait_ready():
                self.clear_log()
                return self
            last = self._stop_process()
        raise RuntimeError("tinyproxy did not start:\n" + last)

    def stop(self):
        self._stop_process()
        shutil.rmtree(self.prefix, ignore_errors=True)

    def _stop_process(self):
        if self.proc is None:
            return ""
        end_process(self.proc)
        self.proc = None
        text = ""
        for path in (self.output_path, self.log_path):
            try:
                with open(path, errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def _wait_ready(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            # Our own process says it listens: a connect alone could reach
            # whoever took the port in the meantime.
            try:
                with open(self.log_path, errors="replace") as f:
                    if "Accepting connections" in f.read():
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    @property
    def conf_path(self):
        return os.path.join(self.prefix, "tinyproxy.conf")

    def _write_conf(self):
        lines = [
            "Port %d" % self.port,
            "Listen %s" % LOCALHOST,
            "Timeout 60",
            'LogFile "%s"' % self.log_path,
            "LogLevel Info",
            'PidFile "%s"' % os.path.join(self.prefix, "tinyproxy.pid"),
            "MaxClients 20",
            "Allow %s" % LOCALHOST,
        ]
        if self.auth:
            lines.append("BasicAuth %s %s" % self.auth)
        with open(self.conf_path, "w") as f:
            f.write("\n".join(lines) + "\n")

    # -- what went through ---------------------------------------------------
    def requests(self):
        """(method, absolute URL) of every request the proxy read, in order."""
        try:
            with open(self.log_path, errors="replace") as f:
                return [(m.group(1), m.group(2)) for m in _REQUEST.finditer(f.read())]
        except FileNotFoundError:
            return []

    def clear_log(self):
        # tinyproxy appends with O_APPEND: truncating in place keeps it writing
        # at the (new) end.
        with open(self.log_path, "r+") as f:
            f.truncate(0)


# --------------------------------------------------------------------------
# our own proxy that refuses wrong credentials with 407
# --------------------------------------------------------------------------

_HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
               "proxy-connection", "te", "trailers", "transfer-encoding", "upgrade"}


class _ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one request per connection keeps it simple

    def log_message(self, *args):  # quiet
        pass

    def do_HEAD(self):
        self._handle()

    def do_GET(self):
        self._handle()

    def _handle(self):
        proxy = self.server.owner
        authorized = self.headers.get("Proxy-Authorization") == proxy.expected
        with proxy.lock:
            proxy.log.append((self.command, self.path, authorized))
        if not authorized:
            self.send_response(407, "Proxy Authentication Required")
            self.send_header("Proxy-Authenticate", 'Basic realm="vld"')
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        target = urllib.parse.urlsplit(self.path)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in _HOP_BY_HOP}
        conn = http.client.HTTPConnection(target.hostname, target.port or 80, timeout=30)
        try:
            path = target.path + ("?" + target.query if target.query else "")
            conn.request(self.command, path or "/", headers=headers)
            reply = conn.getresponse()
            body = reply.read()
            self.send_response(reply.status, reply.reason)
            for name, value in reply.getheaders():
                if name.lower() not in _HOP_BY_HOP and name.lower() != "content-length":
                    self.send_header(name, value)
            length = reply.getheader("Content-Length")
            self.send_header("Content-Length", length if self.command == "HEAD" and length else str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
        finally:
            conn.close()


class _ProxyServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class RefusingProxy:
    """A forwarding HTTP proxy on 127.0.0.1 that wants Basic credentials."""

    def __init__(self, auth):
        token = base64.b64encode(("%s:%s" % auth).encode()).decode()
        self.expected = "Basic " + token
        self.lock = threading.Lock()
        self.log = []
        self.server = None
        self.thread = None
        self.port = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return "http://%s:%d" % (LOCALHOST, self.port)

    def start(self):
        self.server = _ProxyServer((LOCALHOST, 0), _ProxyHandler)
        self.server.owner = self
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join(10)
            self.server = None

    def requests(self):
        """(method, absolute URL, authorized) of every request, in order."""
        with self.lock:
            return list(self.log)
