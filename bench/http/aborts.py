#!/usr/bin/env python3
"""Clients that abort their bodies, against the real server.

A crowd of clients (1,500 by default) each sends a sign-in body of 1 MiB
without its last byte, as far as the server takes it, for a few seconds, and
then closes. The server's resident size is sampled every 100 ms from before
the crowd until 10 s after it left, and /healthz is asked on a fresh
connection every 100 ms throughout. Prints the growth over the resident size
before the crowd at its largest while the crowd sends, at its largest after
it left, and 5 s after it left, with the slowest /healthz and the most
threads. Goals: under 160 MiB at every sample, under 80 MiB 5 s after,
/healthz under 1 s. Exits 1 when a goal is missed.

Usage: bench/http/aborts.py BINARY [CLIENTS]
  BENCH_PUSH     seconds the crowd sends before it closes (default 6)
  BENCH_SNDBUF   each client's send buffer in bytes (default 65536; 0 leaves
                 the system's, which lets far more of each body reach the
                 server's side after the client closed)
"""

import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

binary = sys.argv[1]
clients = int(sys.argv[2]) if len(sys.argv) > 2 else 1500
push_seconds = float(os.environ.get("BENCH_PUSH", "6"))
send_buffer = int(os.environ.get("BENCH_SNDBUF", str(64 * 1024)))
body_size = 1 << 20

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def healthz(port):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            ok = got.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return ok, time.monotonic() - start


tmp = tempfile.mkdtemp(prefix="vl-aborts-")
port = free_port()
log = open(os.path.join(tmp, "velmora.log"), "w")
server = subprocess.Popen(
    [binary, "-addr", f"127.0.0.1:{port}", "-data", os.path.join(tmp, "data")],
    stderr=log,
    env={k: v for k, v in os.environ.items() if not k.startswith("VL_")},
)
try:
    for _ in range(300):
        if healthz(port)[0]:
            break
        time.sleep(0.1)
    else:
        sys.exit("bench/http/aborts: the server did not answer")
    time.sleep(1)

    samples = []  # (seconds since the crowd began, resident KiB, threads)
    probes = []  # (seconds since the crowd began, ok, seconds taken)
    stop = threading.Event()
    began = time.monotonic()

    def sample():
        while not stop.is_set():
            samples.append(
                (
                    time.monotonic() - began,
                    status_field(server.pid, "VmRSS"),
                    status_field(server.pid, "Threads"),
                )
            )
            time.sleep(0.1)

    def probe():
        while not stop.is_set():
            at = time.monotonic() - began
            ok, took = healthz(port)
            probes.append((at, ok, took))
            time.sleep(0.1)

    before = status_field(server.pid, "VmRSS")
    threads = [threading.Thread(target=sample), threading.Thread(target=probe)]
    for t in threads:
        t.start()

    body = b'{"username":"' + b"a" * (body_size - 21) + b'","x":1}'
    request = (
        b"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Content-Type: application/json\r\nContent-Length: "
        + str(len(body)).encode()
        + b"\r\n\r\n"
        + body[:-1]
    )
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(clients):
        s = socket.socket()
        # A small send buffer: what the server does not read stays with the
        # client instead of filling the kernel.
        if send_buffer > 0:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, send_buffer)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE, [0])
    end = time.monotonic() + push_seconds
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.1):
            sent = key.data
            try:
                n = key.fileobj.send(memoryview(request)[sent[0] :])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                sel.unregister(key.fileobj)
                continue
            sent[0] += n
            if sent[0] == len(request):
                sel.unregister(key.fileobj)
    sel.close()
    for s in socks:
        s.close()
    left = time.monotonic() - began
    time.sleep(10)
    stop.set()
    for t in threads:
        t.join()
finally:
    server.terminate()
    server.wait()
    log.close()


def mib(kib):
    return kib / 1024


during = [s for s in samples if s[0] < left]
after = [s for s in samples if s[0] >= left]
at5 = [s for s in after if s[0] >= left + 5]
grow_during = mib(max(s[1] for s in during) - before)
grow_after = mib(max(s[1] for s in after) - before)
grow_5 = mib(max(s[1] for s in at5) - before) if at5 else float("nan")
worst = max(p[2] for p in probes)
failed = sum(1 for p in probes if not p[1])
most_threads = max(s[2] for s in samples)
print(
    f"{clients} clients aborting 1 MiB bodies: resident {mib(before):.0f} MiB before; growth "
    f"at most +{grow_during:.0f} MiB while they send, at most +{grow_after:.0f} MiB after "
    f"they left, at most +{grow_5:.0f} MiB from 5 s after; /healthz worst {worst:.3f} s over "
    f"{len(probes)} probes ({failed} failed); at most {most_threads} threads"
)
ok = max(grow_during, grow_after) < 160 and grow_5 < 80 and worst < 1 and failed == 0
print("goals (growth < 160 MiB at every sample, < 80 MiB 5 s after, /healthz < 1 s):",
      "met" if ok else "MISSED")
sys.exit(0 if ok else 1)
