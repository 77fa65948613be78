"""A local SMTP server for the mail tests, on aiosmtpd.

Listens on 127.0.0.1 on a free port (or where --host and --port say), prints
the port on one line, and runs until
its standard input closes. Every AUTH, MAIL FROM, RCPT TO and message is
appended as one JSON line to events.jsonl in the record folder; each message's
raw bytes go to msg-N.eml there.

Modes: "plain" (no TLS, AUTH offered in the clear), "starttls" (STARTTLS
required before anything else, AUTH only afterwards and required for mail),
"tls" (TLS from the first byte), "stalled" (plain, but a message's data is
never answered, as a mail server that hangs). Recipients whose local part
starts with "refuse" are refused.
"""

import argparse
import asyncio
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def over_tls(server):
    return server.transport.get_extra_info("ssl_object") is not None


class Recorder:
    def __init__(self, folder, stalled=False):
        self.folder = folder
        self.count = 0
        self.stalled = stalled

    def event(self, **fields):
        with open(os.path.join(self.folder, "events.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(fields) + "\n")

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.event(ev="mail", address=address, options=mail_options, tls=over_tls(server))
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@")[0].startswith("refuse"):
            self.event(ev="rcpt-refused", address=address)
            return "550 5.1.1 mailbox unavailable"
        self.event(ev="rcpt", address=address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.stalled:
            self.event(ev="stalled")
            await asyncio.sleep(3600)
        self.count += 1
        name = "msg-%d.eml" % self.count
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(envelope.original_content)
        self.event(ev="data", file=name, rcpt=envelope.rcpt_tos)
        return "250 OK queued"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["plain", "starttls", "tls", "stalled"], required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()

    recorder = Recorder(args.dir, stalled=args.mode == "stalled")
    if args.mode == "stalled":
        args.mode = "plain"
    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        recorder.event(ev="auth", mechanism=mechanism, ok=ok, tls=over_tls(server))
        return AuthResult(success=ok, handled=False)

    def factory():
        kwargs = dict(enable_SMTPUTF8=True, hostname="sink.test", authenticator=authenticate)
        if args.mode == "plain":
            kwargs.update(auth_require_tls=False)
        elif args.mode == "starttls":
            kwargs.update(tls_context=context, require_starttls=True, auth_required=True)
        else:
            kwargs.update(auth_require_tls=False)
        return SMTP(recorder, **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host=args.host, port=args.port, ssl=context if args.mode == "tls" else None))
    print(server.sockets[0].getsockname()[1], flush=True)

    stdin_closed = loop.create_future()
    fd = sys.stdin.fileno()

    def on_stdin():
        if not os.read(fd, 1024):
            loop.remove_reader(fd)
            stdin_closed.set_result(None)

    loop.add_reader(fd, on_stdin)
    loop.run_until_complete(stdin_closed)
    server.close()


if __name__ == "__main__":
    main()
