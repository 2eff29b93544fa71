"""Starts fake_model_server.py for Python tests and talks to its control endpoints.

    with FakeModelServer({"responses": [{"openai": {"text": "hi"}}]}) as fake:
        base_url = fake.url("/v1")          # give this to the library under test
        ...
        fake.requests()                    # what it received, in order

Standard library only.
"""

import json
import os
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


class FakeModelServer:
    def __init__(self, scenario=None, tls_cert=None, tls_key=None, python=None):
        args = [python or os.environ.get("VEY_PYTHON3") or sys.executable,
                os.path.join(HERE, "fake_model_server.py"), "--watch-stdin"]
        if tls_cert:
            args += ["--tls-cert", tls_cert, "--tls-key", tls_key]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode("ascii")
        if not line.startswith("PORT "):
            self.close()
            raise RuntimeError("fake model server did not start: %r" % line)
        self.port = int(line.split()[1])
        if scenario is not None:
            self.script(scenario)

    def url(self, path="", scheme="http", host="127.0.0.1"):
        return "%s://%s:%d%s" % (scheme, host, self.port, path)

    def _control(self, action, payload=None):
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        request = urllib.request.Request(self.url("/_fake/" + action), data=data,
                                         method="GET" if data is None else "POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read().decode("utf-8"))

    def script(self, scenario):
        """Replaces the scenario: {"responses": [...], "default": ..., "validate": bool}."""
        self._control("script", scenario)

    def append(self, *responses):
        self._control("append", list(responses))

    def reset(self):
        self._control("reset", {})

    def requests(self):
        """Every recorded request: method, target, request_line, headers, head, body, tls_server_name."""
        return self._control("requests")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
