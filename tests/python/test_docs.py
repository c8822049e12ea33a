"""What a user reads: the README's Python example runs, help() and the type stub cover the module."""
import ast
import os
import pydoc
import re
import subprocess
import sys

import qobonkel


def readme_block(source_dir, heading, language):
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("## " + heading, 1)[1].split("\n## ", 1)[0]
    return re.search(r"```" + language + r"\n(.*?)```", section, re.S).group(1)


def test_readme_python_example_runs(source_dir):
    code = readme_block(source_dir, "Use it from Python", "python")
    run = subprocess.run([sys.executable, "-c", code], cwd=source_dir, capture_output=True, text=True,
                         env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    # It prints the shape and four hits.
    shape, hits = re.match(r"\((\d+),\) (\[.*\])", run.stdout.strip()).groups()
    assert int(shape) > 48000 * 0.9 and len(ast.literal_eval(hits)) == 4
    # The example varies what can vary: its hits play different Forces, none clamped at 1.
    forces = [force for _, force in ast.literal_eval(hits)]
    assert len(set(forces)) > 1 and max(forces) < 1.0, forces


def test_help_names_every_parameter_and_entry_point():
    text = pydoc.render_doc(qobonkel, renderer=pydoc.plaintext)
    for name in qobonkel.parameter_names() + ["render_score", "analyze", "make", "AnalysisFile", "body_filter"]:
        assert name in text, name
    sound_doc = qobonkel.Sound.__doc__
    assert all(name in sound_doc for name in qobonkel.parameter_names())


def test_stub_matches_the_module():
    stub_path = os.path.join(os.path.dirname(qobonkel.__file__), "__init__.pyi")
    tree = ast.parse(open(stub_path, encoding="utf-8").read())
    names = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    names |= {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    public = set(qobonkel.__all__)
    assert public <= names, public - names
    sound = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Sound")
    init = next(n for n in sound.body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
    keywords = {a.arg for a in init.args.kwonlyargs}
    assert keywords == set(qobonkel.parameter_names()) | {"plugin", "strict"}
    attributes = {n.target.id for n in sound.body if isinstance(n, ast.AnnAssign)}
    assert set(qobonkel.parameter_names()) <= attributes
    # Every attribute the stub promises exists on a real sound.
    for name in attributes:
        assert hasattr(qobonkel.Sound, name), name
