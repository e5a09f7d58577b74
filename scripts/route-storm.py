#!/usr/bin/env python3
"""Frame rate and answers of tesmo_demo while its HTTP routes that change views are stormed.

Runs the demo on the bundled sample with its HTTP server on a free loopback port (a fresh demo
per scenario), storms it and prints what came of it: the images each view published meanwhile
(its PNG sequence), the answers of every route by status, and the latency of POST /get_app
probed every quarter second (milliseconds).

  python3 scripts/route-storm.py [--build build] [--seconds 20] [scenario ...]

Scenarios (default: all):
  mixed      30 clients re-configure both views, 2 turn a camera back and forth, 4 MJPEG
             viewers watch
  configure  80 clients re-configure both views at once

Uses scripts/http-load.py's helpers and the standard library.
"""

import argparse
import glob
import importlib.util
import json
import os
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("http_load", os.path.join(HERE, "http-load.py"))
load = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(load)

VIEWS = ("top_view", "virtual_camera")


def post(route, body):
    data = json.dumps(body).encode()
    return (("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: %d\r\nConnection: close\r\n\r\n" % (route, len(data))).encode()
            + data)


def published(demo, view):
    """Images of `view` that `demo` has published so far (its PNG sequence)."""
    return len(glob.glob(os.path.join(demo.tmp.name, view + "-*.png")))


class Clients:
    """`count` clients, each sending requests made by `make(i, n)` one after another; the
    answers by route and status."""

    def __init__(self, port, count, make):
        self.answers = {}
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(port, i, make), daemon=True)
                        for i in range(count)]
        for t in self.threads:
            t.start()

    def _run(self, port, i, make):
        n = 0
        while not self.stopped.is_set():
            route, request = make(i, n)
            status, _ = load.exchange(port, request, 120.0)
            with self.lock:
                key = "%s %s" % (route, status)
                self.answers[key] = self.answers.get(key, 0) + 1
            n += 1
            if status == 503:
                self.stopped.wait(0.05)

    def stop(self):
        self.stopped.set()
        for t in self.threads:
            t.join()
        return self.answers


def configure(i, n):
    view = VIEWS[(i + n) % 2]
    return "/configure", post("/configure", {"name": view, "num_bands_blend": n % 2})


def rotate(i, n):
    return "/add_camera_rotation", post("/add_camera_rotation",
                                        {"name": "right", "d_yaw": 1 if n % 2 else -1})


def storm(build, seconds, name, configurers, rotators, viewers):
    demo = load.Demo(build)
    try:
        watching = [load.Viewer(demo.port, VIEWS[k % 2]) for k in range(viewers)]
        time.sleep(1.0)
        before = [published(demo, v) for v in VIEWS]
        seen0 = [v.frames for v in watching]
        clients = [Clients(demo.port, configurers, configure)] if configurers else []
        if rotators:
            clients.append(Clients(demo.port, rotators, rotate))
        times, failed = load.sample_latency(demo.port, seconds)
        frames = [published(demo, v) - b for v, b in zip(VIEWS, before)]
        seen = [v.frames - s for v, s in zip(watching, seen0)]
        answers = {}  # those still running when the storm ends included
        for c in clients:
            answers.update(c.stop())
        for v in watching:
            v.stop()
    finally:
        demo.stop()
    lines = ["%-10s %.0f s: published %s; answers %s" % (
        name, seconds, ", ".join("%s %d" % (v, f) for v, f in zip(VIEWS, frames)),
        dict(sorted(answers.items())))]
    lines.append("%-10s " % "" + load.latency_line("", times, failed).strip())
    if viewers:
        lines.append("%-10s viewers' frames %s" % ("", seen))
    return "\n".join(lines)


SCENARIOS = {
    "mixed": lambda build, s: storm(build, s, "mixed", 30, 2, 4),
    "configure": lambda build, s: storm(build, s, "configure", 80, 0, 0),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="the build folder (default: build)")
    ap.add_argument("--seconds", type=float, default=20.0, help="length of each storm")
    ap.add_argument("scenarios", nargs="*", metavar="scenario")
    args = ap.parse_args()
    unknown = sorted(set(args.scenarios) - set(SCENARIOS))
    if unknown:
        ap.error("unknown scenario %s" % ", ".join(unknown))
    for name in args.scenarios or SCENARIOS:
        print(SCENARIOS[name](args.build, args.seconds), flush=True)


if __name__ == "__main__":
    main()
