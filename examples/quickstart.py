"""Quick start: train decision trees on the breast cancer data set shipped with scikit-learn.

`make demo` builds the module and runs this file. Once it (or `make deps` and `make build`) has
put scikit-learn into the checkout's virtual environment and built the module, run it again from
the repository root with that environment's interpreter (a fresh machine's own python3 lacks
scikit-learn):

    PYTHONPATH=build .venv/bin/python examples/quickstart.py
"""
import time

import numpy as np
from sklearn.datasets import load_breast_cancer

import wendlemoor


def main():
    data = load_breast_cancer()
    x, y = data.data, data.target  # 569 rows, 30 numeric features, classes 0 and 1

    # A fixed split keeps the example deterministic.
    order = np.random.default_rng(7).permutation(len(y))
    train_rows, test_rows = order[:450], order[450:]
    x_train, y_train = x[train_rows], y[train_rows]
    x_test, y_test = x[test_rows], y[test_rows]

    # Convert and bin the training data once; every train call below reuses it.
    table = wendlemoor.Table(x_train, y_train, canaries=2)
    print(f"Table: {table.kind}, {table.n_rows} rows, {table.n_features} features, "
          f"{table.canaries} canary rounds")

    runs = [
        ("single CART tree", dict(algorithm="dt", tree_type="cart", max_depth=6)),
        ("single oblivious tree", dict(algorithm="dt", tree_type="oblivious", max_depth=6)),
        ("random forest", dict(algorithm="rf", n_trees=100, seed=1)),
        # Canaries would end boosting at the first round whose root split falls on one; the
        # table above has them, so boosting trains on the raw arrays without canaries.
        ("gradient boosting", dict(algorithm="gbm", n_trees=100, learning_rate=0.1)),
    ]
    majority = max(np.mean(y_test), 1 - np.mean(y_test))
    print(f"majority class share of the held-out rows: {majority:.3f}")
    for name, options in runs:
        start = time.perf_counter()
        data = (x_train, y_train) if options["algorithm"] == "gbm" else (table,)
        if options["algorithm"] == "gbm":
            options = dict(options, canaries=0)
        model = wendlemoor.train(*data, **options)
        elapsed = time.perf_counter() - start
        line = f"{name:>22}: trained in {elapsed * 1000:7.1f} ms"
        if hasattr(model, "predict"):
            predicted = np.asarray(model.predict(x_test))
            accuracy = float(np.mean(predicted == y_test))
            line += f", test accuracy {accuracy:.3f}"
        if options["algorithm"] != "dt":
            line += f", {model.n_trees} trees"
        print(line)

    # String class labels are kept by the model (they are not allowed in a Table).
    labels = np.where(y_train == 1, "benign", "malignant")
    model = wendlemoor.train(x_train, labels, max_depth=4)
    if hasattr(model, "predict"):
        predicted = model.predict(x_test)  # an array of the label strings
        expected = np.where(y_test == 1, "benign", "malignant")
        print("first predicted labels:", [str(label) for label in predicted[:5]])
        print(f"held-out accuracy on string labels: {np.mean(predicted == expected):.3f}")
        # Probability columns follow the labels' first appearance in the training targets.
        classes = list(dict.fromkeys(labels))
        proba = model.predict_proba(x_test[:3])
        for row in proba:
            print("  " + ", ".join(f"{c}={p:.2f}" for c, p in zip(classes, row)))
    else:
        print("trained a classifier on string labels:", type(model).__name__)


if __name__ == "__main__":
    main()
