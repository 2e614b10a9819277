#!/usr/bin/python3
"""A support server for the maintenance tests, on loopback, on a port the system picks.

Usage: support_sink.py FOLDER LIMIT_ANSWER

Once it listens, FOLDER/port holds the port. A GET of a path ending in "/getsize.php"
is answered with LIMIT_ANSWER and logged in FOLDER/events.log as "GET <path>". Every
POST N (from 1) leaves FOLDER/postN.data (the bytes of the file field) and then
FOLDER/postN.txt with one "key=value" per line: path, content_type, content_length,
user_agent, filename, file_type, and "field.<name>" for each other form field. It
answers "ok-<itemIndex>", or "error: refused" when the form field "refuseAt" equals
the part's itemIndex; it fails with status 500 when "failAt" equals it, and never
answers when "stallAt" equals it. Runs until it is killed.
"""
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

FOLDER = sys.argv[1]
LIMIT = sys.argv[2]
posts = 0


def write_atomic(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


def parse_multipart(body, content_type):
    boundary = content_type.split("boundary=", 1)[1].encode()
    fields, file_info = {}, {}
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk.lstrip(b"\r\n").partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = head.decode("latin-1")
        name = headers.split('name="', 1)[1].split('"', 1)[0]
        if 'filename="' in headers:
            file_info["filename"] = headers.split('filename="', 1)[1].split('"', 1)[0]
            file_info["file_type"] = headers.split("Content-Type: ", 1)[1].strip()
            file_info["data"] = data
        else:
            fields[name] = data.decode("latin-1")
    return fields, file_info


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, text):
        data = text.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with open(os.path.join(FOLDER, "events.log"), "a") as f:
            f.write("GET " + self.path + "\n")
        if self.path.endswith("/getsize.php"):
            self.reply(LIMIT)
        else:
            self.send_error(404)

    def do_POST(self):
        global posts
        posts += 1
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        content_type = self.headers.get("Content-Type", "")
        fields, file_info = parse_multipart(body, content_type)
        base = os.path.join(FOLDER, "post%d" % posts)
        write_atomic(base + ".data", file_info.get("data", b""))
        lines = ["path=" + self.path, "content_type=" + content_type, "content_length=%d" % length,
                 "user_agent=" + self.headers.get("User-Agent", ""),
                 "filename=" + file_info.get("filename", ""), "file_type=" + file_info.get("file_type", "")]
        lines += ["field.%s=%s" % (k, v) for k, v in fields.items()]
        write_atomic(base + ".txt", ("\n".join(lines) + "\n").encode("latin-1"))
        index = fields.get("itemIndex", "")
        if fields.get("stallAt") == index:
            threading.Event().wait()  # holds the connection, answers nothing
        if fields.get("failAt") == index:
            self.send_error(500)
            return
        self.reply("error: refused" if fields.get("refuseAt") == index else "ok-" + index)


server = HTTPServer(("127.0.0.1", 0), Handler)
write_atomic(os.path.join(FOLDER, "port"), str(server.server_address[1]).encode())
server.serve_forever()
