#!/usr/bin/env python3
"""Memory of idle keep-alive connections: starts the server, opens N
connections that each made one request and then wait, and prints what the
server's resident memory grew by, per connection. Usage: idle.py BINARY [N]"""
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
count = min(count, hard // 2 - 100)

data = tempfile.mkdtemp()
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
server = subprocess.Popen([binary, "-addr", f"127.0.0.1:{port}", "-data", data],
                          stderr=subprocess.DEVNULL)


def status():
    fields = {}
    with open(f"/proc/{server.pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return int(fields["VmRSS"]), int(fields["Threads"])


def ask(keep):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.recv(4096)
    if keep:
        return s
    s.close()
    return None


try:
    for _ in range(100):
        try:
            ask(False)
            break
        except OSError:
            time.sleep(0.05)
    for _ in range(50):
        ask(False)
    time.sleep(0.5)
    before, threads = status()
    held = [ask(True) for _ in range(count)]
    time.sleep(1)
    after, threads_after = status()
    grown = (after - before) * 1024
    print(f"{count} idle connections: +{grown / 2**20:.1f} MiB resident "
          f"({grown / count:,.0f} bytes each; goal: 5,000 add at most 10 MB), "
          f"threads {threads} -> {threads_after}")
    for s in held:
        s.close()
finally:
    server.terminate()
    server.wait()
    shutil.rmtree(data, ignore_errors=True)
