#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: one small IR document (corpus/ir_json) and one
compiled artifact (corpus/artifact) per model kind the module trains, and the dictionaries of
the formats' keys, texts and tokens (ir_json.dict, artifact.dict). Run with the module on the
path: PYTHONPATH=build python3 fuzz/make_corpus.py. Seeds are named by kind; crafted inputs
kept from fuzzing (named otherwise) are left alone."""
import json
import pathlib
import struct

import numpy as np

import wendlemoor

HERE = pathlib.Path(__file__).resolve().parent
TREE_TYPES = ("id3", "c45", "cart", "randomized", "oblivious")


def kinds():
    for algorithm in ("dt", "rf", "gbm"):
        for tree_type in TREE_TYPES:
            for task in ("classification", "regression"):
                if tree_type in ("id3", "c45") and (task == "regression" or algorithm == "gbm"):
                    continue
                # Two classes and three: the runtime keeps binary classifiers apart.
                for n_classes in ((2,) if algorithm == "gbm" else (2, 3)) if task == "classification" else (0,):
                    yield algorithm, tree_type, task, n_classes


def data(task, n_classes):
    rng = np.random.default_rng(7)
    n = 24
    # A numeric feature of few values, a binary one and a numeric one with ties and -0.0.
    x = np.column_stack([rng.integers(0, 6, size=n).astype(float), rng.integers(0, 2, size=n).astype(float),
                         np.round(rng.normal(size=n), 1)])
    x[0, 2] = -0.0
    if task == "regression":
        return x, x[:, 0] * 0.5 - x[:, 1] + x[:, 2]
    return x, ((x[:, 0] + 2 * x[:, 1]) % n_classes).astype(float)


def json_texts(value, out):
    """Every key and text of a JSON document."""
    if isinstance(value, dict):
        for key, item in value.items():
            out.add(key)
            json_texts(item, out)
    elif isinstance(value, list):
        for item in value:
            json_texts(item, out)
    elif isinstance(value, str):
        out.add(value)


def cbor_texts(data, pos, out):
    """Walks one CBOR item from pos (definite lengths, as the module writes them), gathering
    every text string with its head; returns the position after the item."""
    start = pos
    major, info = data[pos] >> 5, data[pos] & 31
    pos += 1
    arg = info
    if info >= 24:
        size = {24: 1, 25: 2, 26: 4, 27: 8}[info]
        arg = int.from_bytes(data[pos:pos + size], "big")
        pos += size
    if major == 3:
        out.add(data[start:pos + arg])
    if major in (2, 3):
        return pos + arg
    if major in (4, 5):
        for _ in range(arg * (major - 3)):
            pos = cbor_texts(data, pos, out)
    elif major == 6:
        pos = cbor_texts(data, pos, out)
    elif major == 7 and info >= 24:
        pass  # a float or simple value: its bytes were skipped with the head
    return pos


def dict_entry(data):
    return '"' + "".join(chr(b) if 32 <= b < 127 and chr(b) not in '"\\' else f"\\x{b:02x}" for b in data) + '"'


# Tokens beyond the documents' own texts: the literals and extreme numbers of JSON, and the
# heads of CBOR (floats of each width, simple values, indefinite lengths and break, tags, the
# largest arguments) and the artifact header.
JSON_TOKENS = ["null", "true", "false", "[]", "{}", "-0.0", "1e308", "1e309", "-1e400", "4.9e-324", "2.5e-324",
               "18446744073709551615", "18446744073709551616", "-1", "0.5", "65535", "65536", r"\u0000", r"\ud800",
               r'\"', "[[", "]]", '{"', ": ", ","]
CBOR_TOKENS = [b"WMCA\x01\x00\x01\x00", b"\xf9\x7e\x00", b"\xf9\x80\x00", b"\xf9\x7c\x00",
               b"\xfa\x7f\xc0\x00\x00", b"\xfb\x7f\xf8\x00\x00\x00\x00\x00\x00",
               b"\xfb\xff\xf0\x00\x00\x00\x00\x00\x00", b"\xf4", b"\xf5", b"\xf6", b"\xf7", b"\xff",
               b"\x9f", b"\xbf", b"\x7f", b"\x5f", b"\xc0", b"\xd9\xd9\xf7", b"\x1b\xff\xff\xff\xff\xff\xff\xff\xff",
               b"\x3b\xff\xff\xff\xff\xff\xff\xff\xff", b"\x9b\x00\x00\x00\x01\x00\x00\x00\x00",
               b"\x19\xff\xff", b"\x19\x01\x00", b"\x80", b"\xa0", b"\x60"]


def write_dictionaries(documents, artifacts):
    texts = set()
    for document in documents:
        json_texts(json.loads(document), texts)
    lines = [f"{dict_entry(json.dumps(t).encode())}" for t in sorted(texts)]
    lines += [dict_entry(t.encode()) for t in JSON_TOKENS]
    (HERE / "ir_json.dict").write_text("# Keys and texts of the model IR, and JSON tokens (written by make_corpus.py).\n"
                                       + "\n".join(lines) + "\n")
    heads = set()
    for artifact in artifacts:
        cbor_texts(artifact, 8, heads)
    lines = [dict_entry(h) for h in sorted(heads)] + [dict_entry(t) for t in CBOR_TOKENS]
    (HERE / "artifact.dict").write_text("# Keys and texts of the compiled artifact with their CBOR heads, and CBOR tokens "
                                        "(written by make_corpus.py).\n" + "\n".join(lines) + "\n")


def main():
    (HERE / "corpus" / "ir_json").mkdir(parents=True, exist_ok=True)
    (HERE / "corpus" / "artifact").mkdir(parents=True, exist_ok=True)
    documents, artifacts = [], []
    for algorithm, tree_type, task, n_classes in kinds():
        x, y = data(task, n_classes)
        model = wendlemoor.train(x, y, algorithm=algorithm, tree_type=tree_type, task=task, max_depth=3,
                                 n_trees=2, canaries=0, seed=1, physical_cores=1)
        name = f"{algorithm}_{tree_type}_{task}" + (f"_{n_classes}" if n_classes else "")
        documents.append(model.to_ir_json())
        (HERE / "corpus" / "ir_json" / f"{name}.json").write_text(documents[-1])
        artifacts.append(model.optimize_inference(physical_cores=1).serialize_compiled())
        (HERE / "corpus" / "artifact" / f"{name}.wmca").write_bytes(artifacts[-1])
    # Columns with missing values (NaN of either sign) and infinities: their bin bounds stand as
    # null in the text, at both ends of a list and in a list without a finite bound.
    x, y = data("classification", 3)
    x[::5, 0] = np.nan
    x[1::6, 0] = -np.inf
    x[::4, 2] = np.array([0xFFF8000000000000], dtype=np.uint64).view(np.float64)[0]
    x[2::7, 2] = np.inf
    x = np.column_stack([x, np.where(np.arange(len(x)) % 2 == 0, -np.inf, np.inf)])
    for algorithm, tree_type in (("dt", "cart"), ("rf", "oblivious")):
        model = wendlemoor.train(x, y, algorithm=algorithm, tree_type=tree_type, max_depth=3, n_trees=2,
                                 canaries=0, seed=1, physical_cores=1)
        name = f"{algorithm}_{tree_type}_classification_nonfinite_bounds"
        documents.append(model.to_ir_json())
        (HERE / "corpus" / "ir_json" / f"{name}.json").write_text(documents[-1])
        artifacts.append(model.optimize_inference(physical_cores=1).serialize_compiled())
        (HERE / "corpus" / "artifact" / f"{name}.wmca").write_bytes(artifacts[-1])
    # Artifacts whose bin bounds were overwritten between finite bounds (training never puts a
    # non-finite bound there): they load, and their IR text is refused.
    for value_name, value in (("nan", float("nan")), ("negative_nan", -float("nan")), ("inf", float("inf")),
                              ("negative_inf", float("-inf"))):
        for name in ("dt_cart_classification_2", "gbm_oblivious_regression"):
            artifact = (HERE / "corpus" / "artifact" / f"{name}.wmca").read_bytes()
            (HERE / "corpus" / "artifact" / f"{name}_inner_bound_{value_name}.wmca").write_bytes(
                with_inner_bound(artifact, value))
    write_dictionaries(documents, artifacts)


BOUND_KEY = b"\x6bupper_bound"  # the CBOR text "upper_bound"; a split's bound has a longer key


def with_inner_bound(data, value):
    """The artifact with the second bin bound of its first list written as the f64 value."""
    at = data.index(BOUND_KEY, data.index(BOUND_KEY) + 1) + len(BOUND_KEY)
    size = {0xF9: 3, 0xFA: 5, 0xFB: 9}[data[at]]
    return data[:at] + b"\xfb" + struct.pack(">d", value) + data[at + size:]


if __name__ == "__main__":
    main()
