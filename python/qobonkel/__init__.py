"""qobonkel: percussive sounds from analysis files, rendered by the QoBonkel plug-in.

Mono float32 numpy arrays at 48000 Hz, from the real plug-in through the same
host kit the ``bonkel`` program uses, so a render here equals ``bonkel render``
with the same settings, sample for sample.

    import qobonkel
    sound = qobonkel.Sound(["wood-1.bonk", "wood-2.bonk"], weight=0.8, loop_count=4,
                           loop_interval=0.25, force_random=0.2, seed=7)
    samples = sound.render()          # numpy.float32, 48000 Hz
    for hit in sound.hits: print(hit.time, hit.exciter, hit.resonator, hit.force)

Sound           a sound of analysis files and its parameters; render() and hits
render_score    many sounds started at given times, mixed
analyze         an AnalysisFile from a recording of one hit (path or array)
make            an AnalysisFile from its JSON description
AnalysisFile    load/save/info and numpy views of excitation, body filter, modes
Error           a refusal by the plug-in or the analyzer (a RuntimeError)
parameter_table the plug-in's parameters: ids, ranges, defaults, units, help
reset_selection_memory  forget the last file choice of every selection key
batch           (import qobonkel.batch) a whole library of recordings to analysis files,
                resuming, on local processes or a Dask cluster; python3 -m qobonkel.batch

A value the plug-in will not use as given (Weight beyond 0.01 to 2, say) gives
a UserWarning in the words of ``bonkel render``; ``Sound(..., strict=True)``
raises ValueError instead. Renders repeat exactly with
``render(fresh_selection=True)``; by default the file choice remembers the
last pick per selection key across renders, as a host engine does.

Bad input raises: FileNotFoundError for a missing path, ValueError for a
malformed file or a value out of range (NaN included), TypeError for a wrong
type or dtype. The plug-in is the one installed with this package; set
QOBONKEL_PLUGIN or pass ``plugin=`` to a Sound to use another build.
"""
import json as _json
import os as _os
import tempfile as _tempfile

from . import _location
from ._qobonkel import (
    SAMPLE_RATE,
    AnalysisFile,
    Error,
    Hit,
    Sound,
    __version__,
    analyze,
    default_plugin,
    parameter_names,
    parameter_table,
    render_score,
    reset_selection_memory,
    set_default_plugin,
)
from ._qobonkel import make as _make

__all__ = [
    "SAMPLE_RATE", "AnalysisFile", "Error", "Hit", "Sound", "__version__", "analyze", "default_plugin",
    "make", "parameter_names", "parameter_table", "render_score", "reset_selection_memory", "set_default_plugin",
]


def _plugin_path():
    chosen = _os.environ.get("QOBONKEL_PLUGIN")
    if chosen:
        return chosen
    if _location.RELATIVE:
        return _os.path.normpath(_os.path.join(_os.path.dirname(__file__), _location.PLUGIN))
    return _location.PLUGIN


set_default_plugin(_plugin_path())


def make(description):
    """make(description) -> AnalysisFile

    Builds an analysis file from its JSON description: a path to a JSON file
    (relative paths inside it are taken from its folder), or the description
    itself as a dict (paths inside it must then be absolute). ValueError names
    the faulty field.
    """
    if isinstance(description, dict):
        with _tempfile.TemporaryDirectory(prefix="qobonkel-") as folder:
            path = _os.path.join(folder, "description.json")
            with open(path, "w", encoding="utf-8") as out:
                _json.dump(description, out)
            return _make(path)
    return _make(description)
