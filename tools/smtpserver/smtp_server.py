#!/usr/bin/python3
"""An SMTP server with implicit TLS for the mail tests.

A real aiosmtpd server on a loopback port, TLS from the first byte, AUTH PLAIN
and LOGIN. Faults are switched on per conversation step:

  --at STEP=ACTION   STEP: greeting ehlo auth mail rcpt data message
                     ACTION: stall | close | reply:TEXT
                     (TEXT lines separated by "|"; "{arg}" stands for the
                     argument of the command being answered, "{decoded}" for
                     its Base64 part decoded, as a server that quotes the
                     credentials it refuses would show them)
  --delay STEP=SECONDS  the answer to that step (a fault's included) waits
  --split            every reply line is written in two pieces with a pause
                     between them, so that the client gets it in parts
  --faulty-sessions N   the --at faults hit only the first N sessions; the
                     later ones are served as usual
  --refuse-for SECONDS  the port is bound but refuses connections for that
                     long after "ready"
  --stall-for SECONDS   after that, every session opened within SECONDS
                     never gets its greeting; later sessions are served

Every accepted message is written to DIR/mail-NNNN.eml (the content after
DATA, un-stuffed) with DIR/mail-NNNN.json (envelope and login), the json last.
DIR/stats.json holds the commands of every session and the largest number of
sessions open at once. "ready" is printed on stdout once the port listens.
"""

import argparse
import asyncio
import base64
import json
import os
import signal
import socket
import ssl
import sys
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

STEPS = ("greeting", "ehlo", "auth", "mail", "rcpt", "data", "message")
SPLIT_PAUSE = 0.05


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


class Recorder:
    """What the tests read back: messages, sessions and their commands."""

    def __init__(self, directory):
        self.directory = directory
        self.sessions = []
        self.open = 0
        self.max_open = 0
        self.mails = 0
        self.stall_until = 0.0

    def session_opened(self):
        self.sessions.append([])
        self.open += 1
        self.max_open = max(self.max_open, self.open)
        self.save()
        return len(self.sessions) - 1

    def session_closed(self):
        self.open -= 1
        self.save()

    def command(self, session, text):
        self.sessions[session].append(text)
        self.save()

    def save(self):
        stats = {"sessions": self.sessions, "open": self.open, "max_open": self.max_open}
        write_atomically(os.path.join(self.directory, "stats.json"),
                         json.dumps(stats).encode())

    async def handle_DATA(self, server, session, envelope):
        self.mails += 1
        base = os.path.join(self.directory, "mail-%04d" % self.mails)
        write_atomically(base + ".eml", envelope.original_content)
        auth = session.auth_data
        login = auth.login.decode("utf-8", "replace") if isinstance(auth, LoginPassword) else ""
        meta = {"from": envelope.mail_from, "to": envelope.rcpt_tos, "login": login}
        write_atomically(base + ".json", json.dumps(meta).encode())
        return "250 OK"


class FaultySmtp(SMTP):
    """aiosmtpd's server with the faults of the command line."""

    def __init__(self, handler, options, **kwargs):
        super().__init__(handler, **kwargs)
        self.recorder = handler
        self.options = options
        self.step = "greeting"
        self.argument = ""
        self.answered_steps = set()
        self.answered_data = False
        self.session_index = None
        self.stalled = False

    def connection_made(self, transport):
        super().connection_made(transport)
        self.session_index = self.recorder.session_opened()
        self.stalled = time.monotonic() < self.recorder.stall_until

    def connection_lost(self, error):
        if self.session_index is not None:
            self.recorder.session_closed()
            self.session_index = None
        super().connection_lost(error)

    async def enter(self, step, command, argument):
        self.step = step
        self.argument = argument or ""
        shown = command if command != "AUTH" else "AUTH " + self.argument.split(" ")[0]
        if command in ("MAIL", "RCPT"):
            shown = command + " " + self.argument
        self.recorder.command(self.session_index, shown)

    async def smtp_EHLO(self, arg):
        await self.enter("ehlo", "EHLO", arg)
        await super().smtp_EHLO(arg)

    async def smtp_AUTH(self, arg):
        await self.enter("auth", "AUTH", arg)
        await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        await self.enter("mail", "MAIL", arg)
        await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        await self.enter("rcpt", "RCPT", arg)
        await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        await self.enter("data", "DATA", arg)
        self.answered_data = False
        await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        await self.enter("quit", "QUIT", arg)
        await super().smtp_QUIT(arg)

    def current_step(self):
        if self.step == "data":
            if self.answered_data:
                self.step = "message"
            self.answered_data = True
        return self.step

    def fault(self, step):
        if self.stalled:
            return "stall"
        limit = self.options.faulty_sessions
        if limit is not None and self.session_index >= limit:
            return None
        return self.options.faults.get(step)

    async def push(self, status):
        step = self.current_step()
        first = step not in self.answered_steps
        self.answered_steps.add(step)
        if first and step in self.options.delays:
            await asyncio.sleep(self.options.delays[step])
        line = status.encode("utf-8") if isinstance(status, str) else status
        action = self.fault(step)
        if action is None:
            await self.send(line)
        elif action == "stall":
            await asyncio.sleep(3600)
        elif action == "close":
            self.transport.close()
        elif action.startswith("reply:") and first:
            text = action[len("reply:"):].replace("{arg}", self.argument)
            text = text.replace("{decoded}", decoded(self.argument))
            for reply_line in text.split("|"):
                await self.send(reply_line.encode("utf-8"))

    async def send(self, line):
        data = line + b"\r\n"
        if not self.options.split:
            self._writer.write(data)
            await self._writer.drain()
            return
        half = max(1, len(data) // 2)
        for piece in (data[:half], data[half:]):
            self._writer.write(piece)
            await self._writer.drain()
            await asyncio.sleep(SPLIT_PAUSE)


def decoded(argument):
    try:
        plain = base64.b64decode(argument.split(" ")[-1], validate=True)
    except ValueError:
        return ""
    return plain.replace(b"\0", b" ").decode("utf-8", "replace")


def authenticator(options):
    def check(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        accepted = options.user is None or (login == options.user and
                                            password == options.password)
        return AuthResult(success=accepted, handled=False, auth_data=auth_data)
    return check


def parse_steps(pairs, value):
    parsed = {}
    for pair in pairs:
        step, _, text = pair.partition("=")
        if step not in STEPS or not text:
            sys.exit("bad step setting " + pair)
        parsed[step] = value(text)
    return parsed


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--split", action="store_true")
    parser.add_argument("--at", action="append", default=[])
    parser.add_argument("--delay", action="append", default=[])
    parser.add_argument("--faulty-sessions", type=int)
    parser.add_argument("--refuse-for", type=float, default=0.0)
    parser.add_argument("--stall-for", type=float, default=0.0)
    options = parser.parse_args()
    options.faults = parse_steps(options.at, str)
    options.delays = parse_steps(options.delay, float)
    return options


async def serve(options):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(options.cert, options.key)
    recorder = Recorder(options.dir)
    recorder.save()
    loop = asyncio.get_running_loop()

    def factory():
        return FaultySmtp(recorder, options, hostname="localhost",
                          authenticator=authenticator(options),
                          auth_require_tls=False, loop=loop)

    # Bound at once, so the port stays ours; a bound port that does not
    # listen refuses connections.
    bound = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    bound.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    bound.bind((options.host, options.port))
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    # "ready" once the port behaves as asked: refusing, or listening.
    if options.refuse_for > 0:
        print("ready", flush=True)
        try:
            await asyncio.wait_for(stop.wait(), options.refuse_for)
            return
        except asyncio.TimeoutError:
            pass
    recorder.stall_until = time.monotonic() + options.stall_for
    server = await loop.create_server(factory, sock=bound, ssl=context)
    if options.refuse_for <= 0:
        print("ready", flush=True)
    await stop.wait()
    server.close()


def main():
    # aiosmtpd itself still fills the field it deprecates.
    warnings.filterwarnings("ignore", message="Session.login_data is deprecated")
    options = parse_arguments()
    try:
        asyncio.run(serve(options))
    except OSError as error:
        print("error " + str(error), flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
