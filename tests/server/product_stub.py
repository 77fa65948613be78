"""The shared half of the two product stubs of the connection tests.

A stub listens on 127.0.0.1 (a free port, printed on its first output line),
records every request (method, path, Authorization, User-Agent, Content-Type
and the names of multipart parts in order) and ends when its input closes.
POST /_control sets how the next answers go wrong: {"status": 401,
"message": "bad", "path": "/api/v1/folders", "delay": 2, "big": true,
"redirect": "http://elsewhere/"}, where "contains" instead of "path" picks
every path holding that text; {} puts it right again. GET /_requests lists
what was recorded, with a JSON body read back ("json") and the file parts'
names, types and sizes ("files").
"""

import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BIG = 10 * 1024 * 1024 + 4096


def part_names(ctype, body):
    m = re.search(r'boundary="?([^";]+)"?', ctype or "")
    if not m:
        return []
    names = []
    for part in body.split(b"--" + m.group(1).encode())[1:]:
        n = re.search(rb'name="([^"]*)"', part)
        if n:
            names.append(n.group(1).decode())
    return names


def file_parts(ctype, body):
    m = re.search(r'boundary="?([^";]+)"?', ctype or "")
    if not m:
        return []
    files = []
    for part in body.split(b"--" + m.group(1).encode())[1:]:
        head, _, data = part.partition(b"\r\n\r\n")
        f = re.search(rb'filename="([^"]*)"', head)
        if not f:
            continue
        t = re.search(rb'Content-Type: ([^\r\n]*)', head)
        files.append({"filename": f.group(1).decode(),
                      "type": t.group(1).decode() if t else "",
                      "size": len(data) - 2})
    return files


def json_body(ctype, body):
    if not ctype.startswith("application/json"):
        return None
    try:
        return json.loads(body)
    except ValueError:
        return None


def serve(routes):
    """Runs the stub; `routes(method, path, body, state)` gives (status, value)."""
    state = {"control": {}, "requests": [], "next": 1}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, value, extra=None):
            data = value if isinstance(value, bytes) else json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path = self.path.split("?")[0]
            if path == "/_control":
                with lock:
                    state["control"] = json.loads(body or b"{}")
                return self.answer(200, {})
            if path == "/_requests":
                with lock:
                    return self.answer(200, state["requests"])
            ctype = self.headers.get("Content-Type") or ""
            with lock:
                state["requests"].append({
                    "method": self.command,
                    "path": path,
                    "authorization": self.headers.get("Authorization") or "",
                    "user_agent": self.headers.get("User-Agent") or "",
                    "content_type": ctype,
                    "parts": part_names(ctype, body),
                    "files": file_parts(ctype, body),
                    "json": json_body(ctype, body),
                })
                ctl = dict(state["control"])
            if ctl.get("path") and ctl["path"] != path:
                ctl = {}
            if ctl.get("contains") and ctl["contains"] not in path:
                ctl = {}
            if ctl.get("delay"):
                time.sleep(float(ctl["delay"]))
            if ctl.get("redirect"):
                return self.answer(302, b"", {"Location": ctl["redirect"]})
            if ctl.get("big"):
                return self.answer(200, b" " * BIG)
            if ctl.get("status"):
                return self.answer(int(ctl["status"]), {"error": ctl.get("message", "")})
            with lock:
                status, value = routes(self.command, path, body, state)
            self.answer(status, value)

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()
