#!/usr/bin/env python3
"""A broker that breaks the protocol, on 127.0.0.1, for measuring the host
against it (run_hostile_broker_bench.sh). It answers each CONNECT with a
CONNACK and then, by MODE:

  qos2  sends QoS 2 PUBLISHes of 1 KiB as fast as they are taken, and never
        the PUBREL that would release them;
  drop  closes the connection at once.

It prints "port N" once listening, and "connects N" once a second; it ends
after SECONDS.

usage: hostile_broker.py MODE SECONDS
"""
import socket
import struct
import sys
import threading
import time

mode, seconds = sys.argv[1], float(sys.argv[2])
end = time.monotonic() + seconds
connects = 0
lock = threading.Lock()


def read_packet(conn):
    header = conn.recv(1)
    if not header:
        return None
    length, scale = 0, 1
    while True:
        byte = conn.recv(1)[0]
        length += (byte & 0x7F) * scale
        scale *= 128
        if not byte & 0x80:
            break
    body = b""
    while len(body) < length:
        part = conn.recv(length - len(body))
        if not part:
            return None
        body += part
    return header + body


def publish(mid, payload):
    topic = b"quarn/flood"
    body = struct.pack("!H", len(topic)) + topic + struct.pack("!H", mid) + payload
    length, encoded = len(body), b""
    while True:
        byte = length % 128
        length //= 128
        encoded += bytes([byte | (0x80 if length else 0)])
        if not length:
            break
    return bytes([0x34]) + encoded + body


def serve(conn):
    global connects
    try:
        conn.settimeout(5)
        if not read_packet(conn):
            return
        conn.sendall(b"\x20\x02\x00\x00")
        with lock:
            connects += 1
        if mode == "drop":
            return
        payload = b"x" * 1024
        mid = 0
        while time.monotonic() < end:
            chunk = b""
            for _ in range(64):
                mid = mid % 65535 + 1
                chunk += publish(mid, payload)
            conn.sendall(chunk)
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
listener.settimeout(0.1)
print("port", listener.getsockname()[1], flush=True)
last = time.monotonic()
while time.monotonic() < end:
    try:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
    except socket.timeout:
        pass
    if time.monotonic() - last >= 1:
        last = time.monotonic()
        with lock:
            print("connects", connects, flush=True)
with lock:
    print("connects", connects, flush=True)
