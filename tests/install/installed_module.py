"""The qobonkel module from an installed prefix: it must load the prefix's copy and its plug-in."""
import os
import sys

import numpy

prefix = os.path.realpath(sys.argv[1])
version = sys.argv[2]
os.environ.pop("QOBONKEL_PLUGIN", None)
import qobonkel  # noqa: E402  (after the environment is set)

module_file = os.path.realpath(qobonkel.__file__)
plugin = os.path.realpath(qobonkel.default_plugin())
assert module_file.startswith(prefix + os.sep), f"imported {module_file}, not the installed module"
assert plugin.startswith(prefix + os.sep), f"the module uses {plugin}, not the installed plug-in"
assert os.path.exists(plugin), plugin
assert qobonkel.__version__ == version, qobonkel.__version__

media = os.path.join(prefix, "share", "QoBonkel", "media", "wood-1.bonk")
samples = qobonkel.Sound([media]).render()
assert samples.dtype == numpy.float32 and samples.size > 4800
assert numpy.all(numpy.isfinite(samples)) and numpy.abs(samples).max() > 0.01
print(f"installed module {module_file} with {plugin}: {samples.size} frames")
