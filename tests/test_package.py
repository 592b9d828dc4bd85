"""Package import: the entry, the submodule finder, the module guards."""
import ctypes
import importlib
import importlib.machinery
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import quarvo_xai
from quarvo_xai import libquarvoxai

MODULES = ["globals", "global_var", "transparency_api", "sylo_dtree_utils", "sylo_data_insights",
           "lumo_utils_explain", "lumo_explain", "lumo_main", "lumo", "quarvo"]


def run_python(code, *args, cwd=None, env=None):
    return subprocess.run([sys.executable, *args, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, cwd=cwd, env=env)


def test_package_namespace():
    public = {k for k in vars(quarvo_xai) if not k.startswith("__")}
    # the submodules imported on the way are bound to the package by the import system
    assert {"libquarvoxai", "qv_explain"} <= public
    assert public - {"libquarvoxai", "qv_explain"} <= set(MODULES)
    assert not hasattr(quarvo_xai, "__all__")
    assert quarvo_xai.qv_explain is quarvo_xai.quarvo.qv_explain
    assert quarvo_xai.__path__ == [os.path.dirname(quarvo_xai.__file__)]
    assert os.path.basename(quarvo_xai.__file__).startswith("__init__")


def test_loader_module_namespace():
    names = {k for k in vars(libquarvoxai) if not k.startswith("__")}
    assert names == {"sys", "importlib", "abc", "SubmoduleMetaPathFinder", "register_submodule_finder", "_model_files"}
    assert type(libquarvoxai._model_files) is dict
    assert libquarvoxai.abc is importlib.import_module("importlib.abc")
    assert issubclass(libquarvoxai.SubmoduleMetaPathFinder, importlib.abc.MetaPathFinder)


@pytest.mark.parametrize("name", MODULES)
def test_every_module_is_served_from_the_library(name):
    mod = importlib.import_module("quarvo_xai." + name)
    assert mod.__file__ == libquarvoxai.__file__
    assert mod.__package__ == "quarvo_xai"
    assert isinstance(mod.__loader__, importlib.machinery.ExtensionFileLoader)
    assert not hasattr(mod, "__path__")


def test_exactly_one_finder_after_import():
    finders = [f for f in sys.meta_path if isinstance(f, libquarvoxai.SubmoduleMetaPathFinder)]
    assert len(finders) == 1
    # appended: the interpreter's own finders are asked first
    assert sys.meta_path.index(finders[0]) > sys.meta_path.index(importlib.machinery.PathFinder)
    assert finders[0].name_filter == "quarvo_xai."


@pytest.mark.parametrize("fullname, served", [
    ("quarvo_xai", False),                       # the package itself is the standard finders' job
    ("quarvo_xai.quarvo", True),
    ("quarvo_xai.not_in_the_library", True),     # no check that an init function exists
    ("quarvo_xai.a.b.c", True),
    ("Quarvo_xai.quarvo", False),
    ("QUARVO_XAI.quarvo", False),
    ("quarvo_xaix", False),
    ("quarvo_xai2.quarvo", False),
    ("numpy", False),
    ("", False),
])
def test_finder_name_table(fullname, served):
    finder = libquarvoxai.SubmoduleMetaPathFinder("quarvo_xai.")
    loader = finder.find_module(fullname, None)
    spec = finder.find_spec(fullname, None)
    if not served:
        assert loader is None and spec is None
        return
    assert isinstance(loader, importlib.machinery.ExtensionFileLoader)
    assert (loader.name, loader.path) == (fullname, libquarvoxai.__file__)
    assert isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)
    assert (spec.name, spec.origin, spec.loader.path) == (fullname, libquarvoxai.__file__, libquarvoxai.__file__)
    assert spec.submodule_search_locations is None


def test_finder_reads_the_loader_modules_file_at_call_time(monkeypatch):
    monkeypatch.setattr(libquarvoxai, "__file__", "/elsewhere/lib.so")
    loader = libquarvoxai.SubmoduleMetaPathFinder("quarvo_xai.").find_module("quarvo_xai.x", None)
    assert loader.path == "/elsewhere/lib.so"


def test_register_twice_appends_two_finders_that_answer_alike():
    before = list(sys.meta_path)
    try:
        assert libquarvoxai.register_submodule_finder() is None
        libquarvoxai.register_submodule_finder()
        added = sys.meta_path[len(before):]
        assert len(added) == 2 and all(type(f) is libquarvoxai.SubmoduleMetaPathFinder for f in added)
        a, b = (f.find_module("quarvo_xai.lumo", None) for f in added)
        assert (a.name, a.path) == (b.name, b.path)
    finally:
        sys.meta_path[:] = before


def test_name_without_init_function_fails_with_import_error():
    with pytest.raises(ImportError, match="PyInit_no_such_module"):
        importlib.import_module("quarvo_xai.no_such_module")
    assert "quarvo_xai.no_such_module" not in sys.modules


def test_reimport_and_reload_give_the_same_module_without_rerunning_its_body(monkeypatch):
    mod = importlib.import_module("quarvo_xai.sylo_dtree_utils")
    # a marker the body would not set again: if the body ran twice it would be overwritten or lost
    monkeypatch.setattr(libquarvoxai, "register_submodule_finder", "marker")
    assert importlib.reload(libquarvoxai) is libquarvoxai
    assert libquarvoxai.register_submodule_finder == "marker"
    monkeypatch.delitem(sys.modules, "quarvo_xai.sylo_dtree_utils")
    again = importlib.import_module("quarvo_xai.sylo_dtree_utils")
    assert again is mod
    assert importlib.reload(quarvo_xai) is quarvo_xai


def test_init_functions_are_exported():
    lib = ctypes.CDLL(libquarvoxai.__file__)
    for name in ["quarvo_xai", "libquarvoxai", "__init__"] + MODULES:
        assert hasattr(lib, "PyInit_" + name), name
    address = lambda f: ctypes.cast(f, ctypes.c_void_p).value
    assert address(lib.PyInit___init__) == address(lib.PyInit_quarvo_xai)


def test_import_emits_no_import_warning():
    done = run_python("import quarvo_xai, quarvo_xai.sylo_data_insights", "-W", "error::ImportWarning")
    assert done.returncode == 0, done.stderr


INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded into one interpreter "
                      "per process.")

# Loads each module of the library straight from its file in a sub-interpreter (so that every module's own
# guard answers, not only the package entry's), after a plain import of the package; each line reports one.
SUB_INTERPRETER_CODE = """
import glob, importlib.machinery, importlib.util, os
def report(name, outcome):
    print("%s: %s" % (name, outcome), flush=True)
try:
    import quarvo_xai
    report("import quarvo_xai", "loaded")
except ImportError as e:
    report("import quarvo_xai", "ImportError: %s" % e)
pkg_dir = os.path.dirname(importlib.util.find_spec("quarvo_xai").origin)
lib = glob.glob(os.path.join(pkg_dir, "libquarvoxai.*"))[0]
for name in NAMES:
    loader = importlib.machinery.ExtensionFileLoader(name, lib)
    try:
        module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
        loader.exec_module(module)
        report(name, "loaded")
    except ImportError as e:
        report(name, "ImportError: %s" % e)
"""


@pytest.mark.parametrize("config", ["shared GIL", "default"])
@pytest.mark.parametrize("main_first", [True, False], ids=["main interpreter first", "sub-interpreter first"])
def test_only_the_main_interpreter_loads_the_library(main_first, config):
    names = ["quarvo_xai", "quarvo_xai.libquarvoxai"] + ["quarvo_xai." + m for m in MODULES]
    code = """
        import sys
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        if MAIN_FIRST:
            import quarvo_xai, quarvo_xai.sylo_dtree_utils
        if CONFIG == "default":
            interp = interpreters.create()
        elif sys.version_info >= (3, 13):
            interp = interpreters.create("legacy")
        elif sys.version_info >= (3, 12):
            interp = interpreters.create(isolated=False)
        else:
            interp = interpreters.create()
        sys.stdout.flush()
        interpreters.run_string(interp, "NAMES = %r\\n" % (NAMES,) + SUB)
        interpreters.destroy(interp)
        # the refusals leave nothing behind: the main interpreter still loads every module
        import importlib
        for name in NAMES[1:]:
            importlib.import_module(name)
        print("main interpreter: loaded", flush=True)
        """
    code = "MAIN_FIRST, CONFIG, NAMES, SUB = %r, %r, %r, %r\n" % (main_first, config, names, SUB_INTERPRETER_CODE) \
        + textwrap.dedent(code)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired as e:
        pytest.fail("the process hung (killed after %s s)" % e.timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    if config == "default" and sys.version_info >= (3, 12):
        # an interpreter with its own GIL: the import system refuses the library before it is asked
        expected = {n: "ImportError: module %s does not support loading in subinterpreters" % n for n in names}
        expected["import quarvo_xai"] = expected["quarvo_xai"]
    else:
        expected = {n: "ImportError: " + INTERPRETER_CHANGE for n in ["import quarvo_xai"] + names}
    expected["main interpreter"] = "loaded"
    lines = done.stdout.splitlines()
    assert dict(line.split(": ", 1) for line in lines) == expected, done.stdout + done.stderr
    assert len(lines) == len(expected)


def test_a_file_in_the_package_directory_takes_precedence(tmp_path):
    pkg = tmp_path / "quarvo_xai"
    shutil.copytree(os.path.dirname(quarvo_xai.__file__), pkg, symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__"))
    # a module that the package's own import chain reads no names from at import time
    (pkg / "transparency_api.py").write_text("FROM_FILE = True\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    done = run_python("""
        import quarvo_xai.transparency_api as m, quarvo_xai.lumo as l
        print(m.FROM_FILE, m.__file__.endswith('.py'), l.__file__.endswith('.py'))
        """, cwd=str(tmp_path), env=env)
    assert done.stdout.split() == ["True", "True", "False"], done.stderr


def test_a_failed_module_body_leaves_nothing_behind():
    done = run_python("""
        import sys
        sys.modules['unidecode'] = None          # makes the body of quarvo_xai.globals fail
        try:
            import quarvo_xai.globals
        except ImportError:
            print('failed')
        print('quarvo_xai.globals' in sys.modules)
        del sys.modules['unidecode']
        import quarvo_xai.globals
        print(type(quarvo_xai.globals.g).__name__)
        """)
    assert done.stdout.split() == ["failed", "False", "config_global_var"], done.stderr
