"""The helpers under common/ sit below every other folder of the library: none of their units includes a
header from another folder of the library, so each layer builds on the ones below it only. The reading of the
request's files (files/) sits below the request API (api/), on common/ alone, and takes what it reads with from its
caller: it looks up no module of the package at run time. Outside files/, only its entry (files/files.h) is included,
and the entry includes none of its internals."""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src" / "quarvo_xai"
FOLDERS = sorted(p.name for p in SRC.iterdir() if p.is_dir())
COMMON_UNITS = sorted((SRC / "common").glob("*.[ch]*"))
FILES_UNITS = sorted((SRC / "files").glob("*.[ch]*"))
# the folder an include names first, after any "./" or "../", in quotes or in angle brackets
INCLUDED_FOLDER = re.compile(r'^\s*#\s*include\s*["<](?:\.{1,2}/)*([^">/]+)/', flags=re.M)


# every header of files/ that an include names, after any "./" or "../", in quotes or in angle brackets
FILES_HEADER = re.compile(r'^\s*#\s*include\s*["<](?:\.{1,2}/)*(files/[^">]+)[">]', flags=re.M)
OTHER_UNITS = sorted(p for p in SRC.glob("*/*.[ch]*") if p.parent.name != "files")


@pytest.mark.parametrize("line, found", [
    ('#include "files/files.h"', ["files/files.h"]),
    ('#include "../files/reading.h"', ["files/reading.h"]),
    ("  #  include <files/reading.h>", ["files/reading.h"]),
    ('#include "common/pyops.h"', []),
    ('// #include "files/reading.h"', []),
])
def test_every_way_of_including_a_header_of_files_is_seen(line, found):
    assert FILES_HEADER.findall(line) == found


@pytest.mark.parametrize("unit", OTHER_UNITS, ids=lambda p: "%s/%s" % (p.parent.name, p.name))
def test_the_reading_of_files_is_seen_through_its_entry_alone(unit):
    # files/reading.h is the internal header of files/: outside it, only the entry is included
    assert set(FILES_HEADER.findall(unit.read_text())) <= {"files/files.h"}


def test_the_entry_of_the_reading_of_files_includes_none_of_its_internals():
    assert FILES_HEADER.findall((SRC / "files" / "files.h").read_text()) == []


# a look-up of a module of the package: by its name, or through a helper that finds a loaded module or the public one
MODULE_LOOKUP = re.compile(r'\bimport\s*\(\s*"quarvo_xai\b|\bquarvo_module\b|\bloaded_module\b')


def folders_above_common(text):
    return [f for f in INCLUDED_FOLDER.findall(text) if f in FOLDERS and f != "common"]


def folders_above_files(text):
    return [f for f in folders_above_common(text) if f != "files"]


def test_the_common_folder_is_found():
    assert "common" in FOLDERS and "frame" in FOLDERS and COMMON_UNITS and FILES_UNITS


@pytest.mark.parametrize("line, found", [
    ('#include "frame/module.h"', ["frame"]),
    ('#include "../frame/module.h"', ["frame"]),
    ('#include "./../frame/module.h"', ["frame"]),
    ("#include <frame/module.h>", ["frame"]),
    ('  #  include"api/api.h"', ["api"]),
    ('#include "common/pyops.h"', []),
    ('#include "../common/pyops.h"', []),
    ("#include <pybind11/pybind11.h>", []),
    ('#include "pyops.h"', []),
    ('// #include "frame/module.h"', []),
])
def test_every_way_of_writing_an_include_is_seen(line, found):
    assert folders_above_common(line) == found


@pytest.mark.parametrize("unit", COMMON_UNITS, ids=lambda p: p.name)
def test_common_includes_nothing_from_the_folders_above_it(unit):
    assert folders_above_common(unit.read_text()) == []


@pytest.mark.parametrize("unit", FILES_UNITS, ids=lambda p: p.name)
def test_the_reading_of_files_includes_nothing_of_the_request_api(unit):
    assert folders_above_files(unit.read_text()) == []


@pytest.mark.parametrize("line, found", [
    ('py::module_ quarvo_module() { return loaded_module("quarvo_xai.quarvo"); }', True),
    ('quarvo_module().attr("pd")', True),
    ('py::module_::import("quarvo_xai.quarvo").attr("g")', True),
    ('py::module_::import("quarvo_xai").attr("quarvo")', True),
    ('py::module_::import("pandas")', False),
    ('readers.setting("ALLOWED_DELIMITERS")', False),
    ('const char* const KEY = "quarvo_xai.key";', False),
])
def test_every_way_of_looking_up_a_module_of_the_package_is_seen(line, found):
    assert bool(MODULE_LOOKUP.search(line)) == found


@pytest.mark.parametrize("unit", FILES_UNITS, ids=lambda p: p.name)
def test_the_reading_of_files_looks_up_no_module_of_the_package(unit):
    assert MODULE_LOOKUP.findall(unit.read_text()) == []
