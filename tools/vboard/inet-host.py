#!/usr/bin/python3
"""The internet host of a virtual board: answers every HTTP request with one known text.

inet-host.py ADDR4 ADDR6 PORT TEXT PIDFILE

Binds both addresses first, then forks: when the command returns, the host answers.
"""
import http.server
import os
import socket
import sys
import threading

addr4, addr6, port, text, pidfile = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
body = (text + "\n").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.client_address[0], fmt % args))
        sys.stderr.flush()


class Server6(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


servers = [http.server.ThreadingHTTPServer((addr4, port), Handler), Server6((addr6, port), Handler)]
pid = os.fork()
if pid:
    with open(pidfile, "w") as f:
        f.write("%d\n" % pid)
    os._exit(0)
os.setsid()
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
servers[0].serve_forever()
