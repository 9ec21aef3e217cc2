"""The message catalogue as a whole: every identifier has one text, in one file,
and every identifier the package raises (native modules included) has a text.

The catalogue merges the area files (``<area>_texts.py``) into messages.py's
own table with ``dict.update``, so an identifier defined twice would silently
keep the last text: the files are read as source here, where a repeated key
is still visible."""
import ast
import re
import string
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "src" / "korvex_ts_libs"
MESSAGES = PACKAGE / "utils" / "messages"
IDENTIFIER = re.compile(r"KORVEXTS(?:LIBS)?\d{4}[EW]")


def assigned_names(statement):
    if isinstance(statement, ast.Assign):
        targets = statement.targets
    elif isinstance(statement, ast.AnnAssign):
        targets = [statement.target]
    else:
        return []
    return [target.id for target in targets if isinstance(target, ast.Name)]


def catalogue_entries(folder):
    """(identifier, text, where) of every entry of messages.py's _CATALOGUE,
    then of each <area>_texts.py's TEXTS: the order in which they are merged."""
    entries = []
    tables = [(folder / "messages.py", "_CATALOGUE")]
    tables += [(path, "TEXTS") for path in sorted(folder.glob("*_texts.py"))]
    for path, table in tables:
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        literals = [node.value for node in tree.body if table in assigned_names(node)]
        assert len(literals) == 1 and isinstance(literals[0], ast.Dict), (
            f"{path.name}: {table} must be assigned once, as a dict literal")
        for key, value in zip(literals[0].keys, literals[0].values):
            entries.append((ast.literal_eval(key), ast.literal_eval(value),
                            f"{path.name}:{key.lineno}"))
    return entries


def duplicates(entries):
    """Identifiers defined more than once, with both places."""
    first = {}
    found = []
    for identifier, _, where in entries:
        if identifier in first:
            found.append(f"{identifier}: {first[identifier]} and {where}")
        else:
            first[identifier] = where
    return found


def raised_identifiers(roots, skip):
    """identifier -> first place that names it, over the C++ and Python
    sources under the roots (the catalogue folder `skip` left out)."""
    named = {}
    for root in roots:
        for path in sorted(root.rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".py") or skip in path.parents:
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                for identifier in IDENTIFIER.findall(line):
                    named.setdefault(identifier, f"{path.relative_to(root.parent)}:{number}")
    return named


def test_each_identifier_has_one_text_in_one_file():
    entries = catalogue_entries(MESSAGES)
    assert entries
    assert duplicates(entries) == []


def test_every_identifier_the_package_raises_has_a_text():
    known = {identifier for identifier, _, _ in catalogue_entries(MESSAGES)}
    raised = raised_identifiers([PACKAGE, ROOT / "native"], MESSAGES)
    assert raised
    missing = [f"{identifier} ({where})" for identifier, where in sorted(raised.items())
               if identifier not in known]
    assert missing == []


def test_identifiers_and_fill_ins_are_well_formed():
    # A text takes its fill-ins as {0}, {1}, ... with no gap, so that callers
    # pass exactly as many as it shows.
    for identifier, text, where in catalogue_entries(MESSAGES):
        assert IDENTIFIER.fullmatch(identifier), where
        fields = [field for _, field, _, _ in string.Formatter().parse(text) if field is not None]
        assert all(field.isdigit() for field in fields), where
        assert sorted({int(field) for field in fields}) == list(range(len(set(fields)))), where


def test_the_loaded_catalogue_holds_each_text_as_written():
    from korvex_ts_libs.utils.messages import messages

    for identifier, text, where in catalogue_entries(MESSAGES):
        assert messages._CATALOGUE.get(identifier) == text, where


def test_the_checks_see_repeats_and_unknown_identifiers(tmp_path):
    catalogue = tmp_path / "messages"
    catalogue.mkdir()
    (catalogue / "messages.py").write_text(
        '_CATALOGUE = {"KORVEXTSLIBS0001E": "a", "KORVEXTSLIBS0002E": "b"}\n')
    (catalogue / "alpha_texts.py").write_text(
        'TEXTS = {\n    "KORVEXTSLIBS0003E": "c",\n    "KORVEXTSLIBS0003E": "c again",\n}\n')
    (catalogue / "beta_texts.py").write_text('TEXTS = {"KORVEXTSLIBS0002E": "b again"}\n')
    (catalogue / "notes.py").write_text('TEXTS = {"KORVEXTSLIBS0001E": "not a catalogue file"}\n')
    assert duplicates(catalogue_entries(catalogue)) == [
        "KORVEXTSLIBS0003E: alpha_texts.py:2 and alpha_texts.py:3",
        "KORVEXTSLIBS0002E: messages.py:1 and beta_texts.py:1",
    ]
    module = tmp_path / "pkg" / "module.cpp"
    module.parent.mkdir()
    module.write_text('raise_message(g, ValueError(), "KORVEXTSLIBS0009E");\n'
                      '// KORVEXTS0072W in a comment counts as well\n')
    assert raised_identifiers([tmp_path / "pkg"], catalogue) == {
        "KORVEXTSLIBS0009E": "pkg/module.cpp:1", "KORVEXTS0072W": "pkg/module.cpp:2"}
