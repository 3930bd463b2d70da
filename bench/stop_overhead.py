#!/usr/bin/env python3
"""The cost of the module's Ctrl-C check (the interpreter lock taken back and
PyErr_CheckSignals, at most every 50 ms) in one session: the check runs only on the main
thread, so the same training on the main thread (check on) and on a worker thread (no check),
alternated; medians of 7 runs. bench/stop_overhead.cpp bounds the cost of the asks themselves.

    PYTHONPATH=build .venv/bin/python bench/stop_overhead.py
"""
import statistics
import threading
import time

import numpy as np

import wendlemoor

rng = np.random.default_rng(1)
x = rng.normal(size=(100000, 20))
y = (x[:, :4].sum(axis=1) + rng.normal(size=len(x)) > 0).astype(np.int64)
table = wendlemoor.Table(x, y, canaries=0)


def run(kw):
    t = time.perf_counter()
    wendlemoor.train(table, **kw)
    return time.perf_counter() - t


def on_worker(kw):
    out = []
    th = threading.Thread(target=lambda: out.append(run(kw)))
    th.start()
    th.join()
    return out[0]


for name, kw in [("boosting 100 rounds, 1 thread", dict(algorithm="gbm", n_trees=100, physical_cores=1)),
                 ("forest 100 trees, 1 thread", dict(algorithm="rf", n_trees=100, physical_cores=1)),
                 ("boosting 100 rounds, all cores", dict(algorithm="gbm", n_trees=100)),
                 ("forest 100 trees, all cores", dict(algorithm="rf", n_trees=100))]:
    main, worker = [], []
    for _ in range(7):
        main.append(run(kw))
        worker.append(on_worker(kw))
    a, b = statistics.median(worker), statistics.median(main)
    print(f"{name:32s} median without check {a:.3f} s, with {b:.3f} s: {100*(b-a)/a:+.2f} %", flush=True)
