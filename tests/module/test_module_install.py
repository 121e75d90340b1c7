"""The module imports when OpenBLAS is installed in another site-packages."""
import os
import pathlib
import re
import subprocess
import sys

import quorix_rs
import quorix_rs._native as native


def test_imports_with_openblas_outside_its_own_site_packages(tmp_path):
    # A copy of the package whose library search path names neither a sibling
    # OpenBLAS nor the build's own: only the loaded OpenBLAS package can serve.
    package = tmp_path / "quorix_rs"
    package.mkdir()
    extension = pathlib.Path(native.__file__)
    data = extension.read_bytes()
    found = re.search(rb"\$ORIGIN/\.\./scipy_openblas32/lib(:[^\x00]*)?\x00", data)
    assert found is not None
    if found.group(1):
        start, end = found.span(1)
        data = data[:start] + b":/" + b"x" * (end - start - 2) + data[end:]
    (package / extension.name).write_bytes(data)
    (package / "__init__.py").write_bytes(pathlib.Path(quorix_rs.__file__).read_bytes())
    code = "import quorix_rs._native as n; print(n.__file__)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(package / extension.name)
