"""A board on 127.0.0.1 for node tests that stop the board: it records every byte it receives."""
import socket
import threading

from wire_constants import MCS_STOP  # noqa: F401  the frame the tests expect, board_wire's


class BoardPeer:
    """A board on 127.0.0.1 that records every byte it receives and answers each read with one byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.received = []  # bytes of each connection
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            data = b""
            with conn:
                while True:
                    chunk = conn.recv(64)
                    if not chunk:
                        break
                    data += chunk
                    conn.sendall(b"K")
            with self.lock:
                self.received.append(data)

    def connections(self):
        with self.lock:
            return list(self.received)

    def close(self):
        self.sock.close()
