#!/usr/bin/env python3
# Writes tools/palettes.cpp, the colour tables of ffc_inspect, from matplotlib's own tables:
# Debian's python3-matplotlib (apt-get install python3-matplotlib), then
#   python3 tools/palettes_from_matplotlib.py | clang-format --assume-filename=tools/palettes.cpp \
#       >tools/palettes.cpp
# Each map is matplotlib's 256-entry lookup table as 8-bit RGB (cmap(i, bytes=True)).
import sys

import matplotlib
import numpy as np
from matplotlib import colormaps

MAPS = [
    ("INFERNO", "inferno",
     "inferno: Nathaniel J. Smith and Stefan van der Walt's perceptually uniform sequential map\n"
     "// (matplotlib's _cm_listed.py; its authors released the map under CC0)."),
    ("COOLWARM", "coolwarm",
     "coolwarm: Kenneth Moreland's diverging map, \"Diverging Color Maps for Scientific\n"
     "// Visualization\" (2009), from CoolWarmFloat33.csv as matplotlib's _cm.py holds it; its\n"
     "// middle entries (127, 128) are the neutral gray between blue (colder) and red (warmer)."),
]


def main():
    out = sys.stdout
    out.write("// Colour tables of ffc_inspect, written by tools/palettes_from_matplotlib.py from\n")
    out.write(f"// matplotlib {matplotlib.__version__} (Debian's python3-matplotlib); do not edit by hand.\n")
    out.write("// matplotlib: Copyright (c) 2012- the Matplotlib Development Team, under the Matplotlib\n")
    out.write("// License (PSF-based, BSD-compatible; /usr/share/doc/python3-matplotlib/copyright). The\n")
    out.write("// tables are matplotlib's, converted to 8 bits per channel and nothing else.\n")
    out.write('#include "palettes.h"\n\nnamespace inspect {\n')
    for name, mpl_name, about in MAPS:
        lut = colormaps[mpl_name](np.arange(256), bytes=True)
        out.write(f"\n// {about}\nconst Rgb {name}[256] = {{\n")
        for i in range(0, 256, 4):
            row = ", ".join("{%d, %d, %d}" % tuple(int(c) for c in lut[j][:3])
                            for j in range(i, i + 4))
            out.write(f"    {row},\n")
        out.write("};\n")
    out.write("\n}  // namespace inspect\n")


main()
