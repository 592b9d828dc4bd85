"""The helpers under common/ sit below every other folder of the library: none of their units includes a
header from another folder of the library, so each layer builds on the ones below it only."""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src" / "quarvo_xai"
FOLDERS = sorted(p.name for p in SRC.iterdir() if p.is_dir())
COMMON_UNITS = sorted((SRC / "common").glob("*.[ch]*"))


def test_the_common_folder_is_found():
    assert "common" in FOLDERS and len(FOLDERS) > 1 and COMMON_UNITS


@pytest.mark.parametrize("unit", COMMON_UNITS, ids=lambda p: p.name)
def test_common_includes_nothing_from_the_folders_above_it(unit):
    included = re.findall(r'^\s*#\s*include\s+"([^"/]+)/', unit.read_text(), flags=re.M)
    assert [f for f in included if f in FOLDERS and f != "common"] == []
