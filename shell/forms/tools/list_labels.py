#!/usr/bin/env python3
"""Lists every form window that carries a label, as a Markdown table
(form name, window name, English label), for checking the language files.
The language files relabel a loaded form by window name, so these names are
the keys of their "strings" section.

Usage: list_labels.py [xrc directory]   (default: ../xrc next to this file)
"""

import glob
import os
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.wxwidgets.org/wxxrc}"


def xrc_text(s):
    # Label escapes of resource version 2.3.0.1: "\n" is a line break and a
    # single "_" marks a mnemonic ("__" is one underscore).
    return (s or "").replace("\\n", "\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    xrc_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "xrc")
    print("| Form | Window name | Class | English label |")
    print("|---|---|---|---|")
    for path in sorted(glob.glob(os.path.join(xrc_dir, "*.xrc"))):
        root = ET.parse(path).getroot()
        for top in root.findall(NS + "object"):
            form = top.get("name")
            for obj in top.iter(NS + "object"):
                name = obj.get("name")
                if not name:
                    continue
                text = obj.find(NS + "title") if obj is top else obj.find(NS + "label")
                if text is None or not (text.text or ""):
                    continue
                label = xrc_text(text.text).replace("\n", "\\n")
                print("| %s | %s | %s | `%s` |" % (form, name, obj.get("class"), label))
    return 0


if __name__ == "__main__":
    sys.exit(main())
