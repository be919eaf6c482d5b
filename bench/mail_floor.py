#!/usr/bin/python3
"""The mail benchmark's floor: Python's smtplib delivers the given messages one after another
to the SMTP server on 127.0.0.1, one connection per mail (EHLO, MAIL, RCPT, DATA, QUIT), and
prints "deliver_ms=<total>"."""
import smtplib
import sys
import time


def main():
    port = int(sys.argv[1])
    paths = sys.argv[2:]
    messages = []
    for path in paths:
        with open(path, "rb") as f:
            messages.append(f.read())
    start = time.perf_counter()
    for data in messages:
        with smtplib.SMTP("127.0.0.1", port, local_hostname="mail.corvella.com") as client:
            client.sendmail("alarm@home.test", ["owner@mail.test"], data)
    print("deliver_ms=%.1f" % ((time.perf_counter() - start) * 1000))


if __name__ == "__main__":
    main()
