import importlib


def test_native_module_imports_as_submodule():
    native = importlib.import_module("quorix_rs._native")
    assert native.__name__ == "quorix_rs._native"
    assert native.__doc__ == ""
