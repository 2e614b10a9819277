#!/usr/bin/python3
"""A mail server for the mail tests, on loopback: SMTP through aiosmtpd and a small
POP3 responder, each on a port the system picks.

Usage: mail_sink.py FOLDER SMTP_USER:SMTP_PASSWORD POP3_USER:POP3_PASSWORD

Once both listen, FOLDER/ports holds "<smtp port> <pop3 port>". Every accepted mail N
leaves FOLDER/mailN.body (the decoded body), FOLDER/mailN.att.<file name> for each
attachment, and last FOLDER/mailN.txt with one "key=value" per line. FOLDER/events.log
gets one line per POP3 login, SMTP login and accepted mail, in the order they happen.
SMTP authentication is optional, but a wrong password is refused; recipients at
reject.example are refused with 550. Runs until it is killed.
"""
import asyncio
import email
import email.policy
import os
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# aiosmtpd warns about its own use of a deprecated session field on every login.
warnings.filterwarnings("ignore", category=DeprecationWarning)

FOLDER = sys.argv[1]
SMTP_ACCOUNT = tuple(sys.argv[2].split(":", 1))
POP3_ACCOUNT = tuple(sys.argv[3].split(":", 1))


def event(text):
    with open(os.path.join(FOLDER, "events.log"), "a") as f:
        f.write(text + "\n")


def write_atomic(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


def authenticator(server, session, envelope, mechanism, auth_data):
    if not isinstance(auth_data, LoginPassword):
        return AuthResult(success=False, handled=False)
    account = (auth_data.login.decode(), auth_data.password.decode())
    if account != SMTP_ACCOUNT:
        return AuthResult(success=False, handled=False)
    event("auth " + account[0])
    return AuthResult(success=True)


class Sink:
    def __init__(self):
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().endswith("@reject.example"):
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(FOLDER, "mail%d" % self.count)
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        lines = ["mail_from=" + envelope.mail_from]
        lines += ["rcpt=" + r for r in envelope.rcpt_tos]
        for key in ("From", "To", "Subject"):
            lines.append("header_%s=%s" % (key.lower(), msg[key]))
        lines.append("has_date=%s" % (msg["Date"] is not None))
        body = msg.get_body(preferencelist=("html", "plain"))
        lines.append("body_type=" + body.get_content_type())
        write_atomic(base + ".body", body.get_content().encode("utf-8"))
        for part in msg.iter_attachments():
            name = part.get_filename()
            lines.append("attachment=" + name)
            write_atomic(base + ".att." + name, part.get_content())
        write_atomic(base + ".txt", ("\n".join(lines) + "\n").encode("utf-8"))
        event("smtp " + envelope.mail_from)
        return "250 Message accepted"


async def pop3(reader, writer):
    writer.write(b"+OK POP3 ready\r\n")
    user = None
    while True:
        line = await reader.readline()
        if not line:
            break
        command, _, argument = line.decode().rstrip("\r\n").partition(" ")
        command = command.upper()
        if command == "CAPA":
            writer.write(b"+OK\r\nUSER\r\n.\r\n")
        elif command == "USER":
            user = argument
            writer.write(b"+OK\r\n")
        elif command == "PASS":
            if (user, argument) == POP3_ACCOUNT:
                event("pop3 " + user)
                writer.write(b"+OK logged in\r\n")
            else:
                writer.write(b"-ERR invalid login\r\n")
        elif command == "LIST":
            writer.write(b"+OK 0 messages\r\n.\r\n")
        elif command == "QUIT":
            writer.write(b"+OK bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"-ERR unknown command\r\n")
        await writer.drain()
    writer.close()


async def main():
    loop = asyncio.get_running_loop()
    sink = Sink()
    smtp = await loop.create_server(
        lambda: SMTP(sink, hostname="sink.test", authenticator=authenticator, auth_require_tls=False),
        "127.0.0.1", 0)
    pop = await asyncio.start_server(pop3, "127.0.0.1", 0)
    ports = "%d %d\n" % (smtp.sockets[0].getsockname()[1], pop.sockets[0].getsockname()[1])
    write_atomic(os.path.join(FOLDER, "ports"), ports.encode())
    await asyncio.Event().wait()


asyncio.run(main())
