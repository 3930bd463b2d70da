"""The module frame: attributes, classes, the panic class and the one-interpreter rule."""
import ctypes
import importlib
import inspect
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import wendlemoor


def test_all_names_in_order():
    assert wendlemoor.__all__ == ["Model", "OptimizedModel", "Table", "train"]
    for name in wendlemoor.__all__:
        assert hasattr(wendlemoor, name)


def test_import_again_gives_the_same_module():
    assert importlib.import_module("wendlemoor") is wendlemoor
    # A fresh import of the extension (after removing it from sys.modules) also returns the
    # module object made the first time.
    saved = sys.modules.pop("wendlemoor")
    try:
        again = importlib.import_module("wendlemoor")
        assert again is saved
    finally:
        sys.modules["wendlemoor"] = saved


@pytest.mark.parametrize("cls", [wendlemoor.Model, wendlemoor.OptimizedModel])
def test_models_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


def test_classes():
    for cls in (wendlemoor.Model, wendlemoor.OptimizedModel, wendlemoor.Table):
        assert cls.__bases__ == (object,)
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            cls.extra = 1  # immutable classes
    assert wendlemoor.Model.__doc__ is None
    assert not wendlemoor.Table.__doc__  # only the text signature
    assert wendlemoor.Table.__text_signature__ == "(x, y=None, canaries=2, bins=None)"
    assert str(inspect.signature(wendlemoor.Table)) == "(x, y=None, canaries=2, bins=None)"


def test_train_signature():
    signature = inspect.signature(wendlemoor.train)
    assert list(signature.parameters) == [
        "x", "y", "algorithm", "task", "tree_type", "criterion", "canaries", "bins",
        "physical_cores", "max_depth", "min_samples_split", "min_samples_leaf", "n_trees",
        "max_features", "seed", "compute_oob", "learning_rate", "bootstrap",
        "top_gradient_fraction", "other_gradient_fraction",
    ]
    defaults = {k: p.default for k, p in signature.parameters.items()}
    assert defaults["algorithm"] == "dt" and defaults["canaries"] == 2
    assert defaults["compute_oob"] is False and defaults["bins"] is None
    assert wendlemoor.train.__doc__ is None


def test_wrong_receiver_is_a_type_error():
    table = wendlemoor.Table(np.array([[1.0, 2.0]]))
    model = wendlemoor.train(np.array([[1.0], [2.0]]), np.array([0, 1]))
    for name in ("kind", "n_rows", "n_features", "canaries"):
        with pytest.raises(TypeError):
            getattr(wendlemoor.Table, name).__get__(model)
        assert getattr(wendlemoor.Table, name).__get__(table) is not None


def raise_test_panic(text):
    function = ctypes.PyDLL(wendlemoor.__file__).wendlemoor_raise_test_panic
    function.restype = ctypes.py_object
    function.argtypes = [ctypes.c_char_p]
    function(text)


def test_panic_exception_is_not_an_exception():
    with pytest.raises(BaseException) as raised:
        try:
            raise_test_panic(b"internal error: entered unreachable code: test")
        except Exception:  # must not catch it
            pytest.fail("PanicException was caught as an Exception")
    panic = raised.value
    assert type(panic).__name__ == "PanicException"
    assert type(panic).__bases__ == (BaseException,)
    assert str(panic) == "internal error: entered unreachable code: test"
    with pytest.raises(type(panic)):
        raise_test_panic(b"")


def test_sub_interpreter_is_refused():
    code = textwrap.dedent(
        """
        import sys
        import wendlemoor
        try:
            import _interpreters as interpreters
        except ImportError:  # its name before Python 3.13
            import _xxsubinterpreters as interpreters

        interp = interpreters.create()
        # The module's own refusal or the interpreter's (a module without multi-phase
        # initialisation in an isolated interpreter): both are ImportError.
        failure = interpreters.run_string(interp, '''if True:
            import sys
            sys.path[:0] = %r
            try:
                import wendlemoor
            except ImportError:
                pass
            else:
                raise SystemError("a sub-interpreter imported wendlemoor")
            ''' % (sys.path,))
        interpreters.destroy(interp)
        # Since Python 3.13 the script's exception comes back instead of being raised.
        if failure is not None:
            raise SystemError(failure)
        print("refused")
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=None, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "refused"
