#!/usr/bin/python3
"""A real SMTP server for the mail tests and the benchmark (Debian's aiosmtpd) on 127.0.0.1.

Each --server NAME:PORT[:USER:PASSWORD] listens on its own port (0: any free one) and saves each
message's bytes, as the server holds them after its own dot-unstuffing, to DIR/NAME/NNNNNN.eml,
with the envelope in NNNNNN.json and the Subject as a mail reader reads it (unfolded, its encoded
words decoded; UTF-8) in NNNNNN.subject written first. A server given a user name requires AUTH LOGIN
(no TLS: loopback only). The ready file gets NAME=PORT lines once every server listens.
"""
import argparse
import asyncio
import email
import email.policy
import json
import os
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Saver:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        os.makedirs(folder, exist_ok=True)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%06d" % self.count)
        auth = getattr(session, "auth_data", None)
        login = auth.login.decode("latin-1") if isinstance(auth, LoginPassword) else None
        with open(base + ".json", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos, "login": login}, f)
        subject = email.message_from_bytes(envelope.original_content, policy=email.policy.default)["subject"]
        with open(base + ".subject", "w", encoding="utf-8") as f:
            f.write("" if subject is None else str(subject))
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.replace(base + ".tmp", base + ".eml")
        return "250 2.0.0 Message accepted for delivery"


class LoginPromptSMTP(SMTP):
    # The prompts most servers send; the library's own differ.
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"


def authenticator_for(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode("latin-1") and auth_data.password == password.encode("latin-1"))
        return AuthResult(success=ok, handled=False, auth_data=auth_data)
    return authenticate


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", action="append", required=True, help="NAME:PORT[:USER:PASSWORD]")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--stop-file", help="end once this file exists (for starters that cannot signal)")
    args = parser.parse_args()
    if args.host != "127.0.0.1":
        sys.exit("loopback only")
    loop = asyncio.get_running_loop()
    ready = []
    servers = []
    for entry in args.server:
        parts = entry.split(":", 3)
        name, port = parts[0], int(parts[1])
        options = {"hostname": "server.test", "auth_require_tls": False}
        if len(parts) == 4:
            options.update(authenticator=authenticator_for(parts[2], parts[3]), auth_required=True)
        else:
            options.update(auth_exclude_mechanism=["LOGIN", "PLAIN"])
        handler = Saver(os.path.join(args.dir, name))
        server = await loop.create_server(lambda h=handler, o=options: LoginPromptSMTP(h, **o), args.host, port)
        servers.append(server)
        ready.append("%s=%d\n" % (name, server.sockets[0].getsockname()[1]))
    with open(args.ready_file + ".tmp", "w") as f:
        f.writelines(ready)
    os.replace(args.ready_file + ".tmp", args.ready_file)
    tasks = [s.serve_forever() for s in servers]
    if args.stop_file:
        async def watch():
            while not os.path.exists(args.stop_file):
                await asyncio.sleep(0.2)
            os.remove(args.ready_file)
            os._exit(0)
        tasks.append(watch())
    await asyncio.gather(*tasks)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
