"""An RTSP camera on 127.0.0.1 for the tests: ffmpeg packs a clip into RTP (H.264) and sends it to a
UDP port here, and this server hands the packets to one RTSP client over its TCP connection
(interleaved, as cameras do behind firewalls). `cut()` breaks the connection off and refuses any
later one, as a camera that lost its network would."""
import os
import re
import socket
import subprocess
import tempfile
import threading
import time

import clips


class RtspCamera:
    def __init__(self, clip):
        self.dir = tempfile.mkdtemp(prefix="rtsp-")
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(0.2)
        udp_port = self.udp.getsockname()[1]
        sdp = os.path.join(self.dir, "clip.sdp")
        self.ffmpeg = subprocess.Popen(
            [clips.FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
             str(clip), "-an", "-c:v", "copy", "-f", "rtp", "-sdp_file", sdp, "rtp://127.0.0.1:%d" % udp_port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.isfile(sdp) and os.path.getsize(sdp) > 0:
                break
            time.sleep(0.05)
        with open(sdp, encoding="ascii") as f:
            text = f.read()
        text = re.sub(r"c=IN IP4 \S+", "c=IN IP4 0.0.0.0", text)
        text = re.sub(r"m=video \d+", "m=video 0", text)
        self.sdp = text.rstrip("\r\n").replace("\n", "\r\n") + "\r\na=control:streamid=0\r\n"
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.client = None
        self.cut_off = threading.Event()
        self.playing = threading.Event()
        self.requests = []
        threading.Thread(target=self._accept, daemon=True).start()
        threading.Thread(target=self._forward, daemon=True).start()

    def url(self, userinfo=""):
        return "rtsp://%s127.0.0.1:%d/live" % (userinfo + "@" if userinfo else "", self.port)

    def _accept(self):
        while not self.cut_off.is_set():
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            if self.cut_off.is_set() or self.client is not None:
                conn.close()
                continue
            self.client = conn
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
                while buf:
                    if buf[:1] == b"$":  # the client's own RTCP, interleaved
                        if len(buf) < 4 or len(buf) < 4 + int.from_bytes(buf[2:4], "big"):
                            break
                        buf = buf[4 + int.from_bytes(buf[2:4], "big"):]
                        continue
                    if b"\r\n\r\n" not in buf:
                        break
                    head, buf = buf.split(b"\r\n\r\n", 1)
                    self._answer(conn, head.decode("latin-1").split("\r\n"))
        except OSError:
            return

    def _answer(self, conn, lines):
        method = lines[0].split(" ", 1)[0]
        self.requests.append(lines[0])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        cseq = headers.get("cseq", "0")
        extra, body = "", ""
        status = "200 OK"
        if method == "OPTIONS":
            extra = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n"
        elif method == "DESCRIBE":
            body = self.sdp
            extra = "Content-Type: application/sdp\r\nContent-Base: %s/\r\n" % self.url()
        elif method == "SETUP":
            if "interleaved" not in headers.get("transport", "") and "TCP" not in headers.get("transport", ""):
                status = "461 Unsupported Transport"
            else:
                extra = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 12345678\r\n"
        elif method == "PLAY":
            extra = "Session: 12345678\r\n"
        reply = "RTSP/1.0 %s\r\nCSeq: %s\r\n%s" % (status, cseq, extra)
        if body:
            reply += "Content-Length: %d\r\n" % len(body)
        conn.sendall((reply + "\r\n" + body).encode("latin-1"))
        if method == "PLAY":
            self.playing.set()

    def _forward(self):
        while not self.cut_off.is_set():
            try:
                packet = self.udp.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if self.playing.is_set() and self.client is not None:
                try:
                    self.client.sendall(b"$\x00" + len(packet).to_bytes(2, "big") + packet)
                except OSError:
                    pass

    def cut(self):
        """The camera goes off the network: the client's connection breaks, new ones are refused."""
        self.cut_off.set()
        for s in (self.client, self.server):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def close(self):
        self.cut()
        self.ffmpeg.kill()
        self.ffmpeg.wait()
        self.udp.close()
